"""The box's model folder: each release in a folder of its own, `current`
and `previous` links, and the sync's state file.

    ROOT/releases/<sha256>/model.kx     a checked release
    ROOT/current -> releases/<sha256>   swapped in one rename
    ROOT/previous -> releases/<sha256>  the one before, kept for a swap back
    ROOT/downloads/<sha256>.part        a download in progress (resumed)
    ROOT/state.json                     what the box accepted and why
    ROOT/sync.lock                      held while a sync runs

A reader that opens ROOT/current/model.kx gets a whole, checked model at any
moment: the link names a complete folder or the one before.
"""
import fcntl
import json
import os
import shutil

MODEL_FILE = "model.kx"


class SyncBusy(RuntimeError):
    pass


def _fsync_dir(path):
    fd = os.open(path, os.O_RDONLY)
    try:
        os.fsync(fd)
    finally:
        os.close(fd)


def write_atomically(path, data):
    """Write a new file beside `path` and rename it over: the old content
    stays whole until the new one is."""
    tmp = path + ".tmp"
    with open(tmp, "wb") as f:
        f.write(data)
        f.flush()
        os.fsync(f.fileno())
    os.replace(tmp, path)
    _fsync_dir(os.path.dirname(path) or ".")


class ModelDir(object):
    def __init__(self, root):
        self.root = os.path.abspath(root)
        self.releases = os.path.join(self.root, "releases")
        self.downloads = os.path.join(self.root, "downloads")
        self.state_path = os.path.join(self.root, "state.json")

    def prepare(self):
        for path in (self.root, self.releases, self.downloads):
            os.makedirs(path, exist_ok=True)

    def lock(self):
        """An exclusive lock on the folder, or SyncBusy: two syncs never
        run at once. Released when the returned file is closed."""
        self.prepare()
        f = open(os.path.join(self.root, "sync.lock"), "a")
        try:
            fcntl.flock(f.fileno(), fcntl.LOCK_EX | fcntl.LOCK_NB)
        except OSError:
            f.close()
            raise SyncBusy("another sync of %s is running" % self.root)
        return f

    def load_state(self):
        try:
            with open(self.state_path, "rb") as f:
                state = json.loads(f.read().decode("utf-8"))
            return state if isinstance(state, dict) else {}
        except (OSError, ValueError):
            return {}

    def save_state(self, state):
        write_atomically(self.state_path, json.dumps(state, indent=1, sort_keys=True).encode("utf-8"))

    def part_path(self, sha256):
        return os.path.join(self.downloads, sha256 + ".part")

    def release_dir(self, sha256):
        return os.path.join(self.releases, sha256)

    def linked(self, name):
        """The sha256 that link `name` names, or None."""
        try:
            target = os.readlink(os.path.join(self.root, name))
        except OSError:
            return None
        return os.path.basename(target.rstrip("/"))

    def model_path(self, name="current"):
        return os.path.join(self.root, name, MODEL_FILE)

    def set_link(self, name, sha256):
        """Points `name` at a release by one rename (or removes it for None)."""
        path = os.path.join(self.root, name)
        if sha256 is None:
            if os.path.lexists(path):
                os.remove(path)
        else:
            tmp = path + ".new"
            if os.path.lexists(tmp):
                os.remove(tmp)
            os.symlink(os.path.join("releases", sha256), tmp)
            os.replace(tmp, path)
        _fsync_dir(self.root)

    def adopt(self, part, sha256, record):
        """Moves a checked download into its own release folder, whole or not at all."""
        final = self.release_dir(sha256)
        if os.path.isdir(final):
            os.remove(part)
            return final
        building = final + ".partial"
        shutil.rmtree(building, ignore_errors=True)
        os.makedirs(building)
        os.replace(part, os.path.join(building, MODEL_FILE))
        write_atomically(os.path.join(building, "release.json"),
                         json.dumps(record, indent=1, sort_keys=True).encode("utf-8"))
        os.replace(building, final)
        _fsync_dir(self.releases)
        return final

    def prune(self):
        """Every release folder but the current and previous ones, and
        leftovers of an interrupted adopt."""
        keep = {self.linked("current"), self.linked("previous")}
        for name in os.listdir(self.releases):
            if name not in keep:
                shutil.rmtree(os.path.join(self.releases, name), ignore_errors=True)
