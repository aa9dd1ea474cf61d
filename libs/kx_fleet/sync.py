"""The box's side: one pass of a model sync (or a loop of them).

A pass takes the channel's manifest only when it checks against the box's
trust policy, is not expired by the box's clock and is not older than the
last one the box accepted; it then downloads the release (resuming after a
drop), checks its SHA-256 and the container's seal and signature, installs
it by swapping the `current` link, and runs the health check, swapping back
when that fails. At no point is the running model removed or replaced by
one that failed a check.

The box's clock: expiry is judged on it. A clock that runs ahead makes a
fresh manifest look expired, so the box keeps its current model and reports
"refused" until the clock is right or the operator republishes; a clock
that runs behind may take a manifest a little after it expired, but never
one older than the last it accepted (the sequence number is independent of
the clock). Either way the current model stays.
"""
import errno
import hashlib
import json
import os
import shlex
import subprocess
import time

from libs.kx_fleet import layout
from libs.kx_fleet.install import ModelDir, SyncBusy
from libs.kx_fleet.keys import check_name
from libs.kx_fleet.manifest import MAX_MANIFEST_BYTES, ManifestError, check_channel, verify
from libs.kx_fleet.store import StoreError

CHUNK = 256 * 1024
DOWNLOAD_ATTEMPTS = 6
HEALTH_CHECK_SECONDS = 300.0
# The status object is written when it changes, else at least this often.
STATUS_SECONDS = 600.0

# Results of a pass; the first three are not failures.
INSTALLED, UP_TO_DATE, NOT_IN_STAGE = "installed", "up to date", "not in stage"
REFUSED, FAILED, HEALTH_FAILED, SKIPPED, BUSY = "refused", "failed", "health check failed", "skipped", "busy"
GOOD = (INSTALLED, UP_TO_DATE, NOT_IN_STAGE)


class SyncFailure(Exception):
    def __init__(self, result, message):
        Exception.__init__(self, message)
        self.result = result


def stage_slot(box_id, channel, sha256):
    """The box's place from 0 to 99.99 in a release's rollout: stable for a
    box and release, so a raised stage only adds boxes, and different for
    each release, so the same boxes are not always the first."""
    digest = hashlib.sha256(("%s\n%s\n%s" % (box_id, channel, sha256)).encode("utf-8")).digest()
    return int.from_bytes(digest[:8], "big") % 10000 / 100.0


def in_stage(box_id, channel, sha256, stage):
    return stage >= 100 or stage_slot(box_id, channel, sha256) < stage


def download(store, key, part, size, sha256, attempts=DOWNLOAD_ATTEMPTS, on_resume=None):
    """The object into `part`, resumed by ranged reads from what is already
    there; SyncFailure unless its size and SHA-256 match the manifest."""
    digest = hashlib.sha256()
    if os.path.exists(part):
        if os.path.getsize(part) > size:
            os.remove(part)
        else:
            with open(part, "rb") as f:
                for block in iter(lambda: f.read(1 << 20), b""):
                    digest.update(block)
    with open(part, "ab") as out:
        done = out.tell()
        failures = 0
        while done < size:
            if done and on_resume is not None and failures:
                on_resume(done)
            try:
                body = store.open_range(key, done)
                try:
                    while done < size:
                        block = body.read(min(CHUNK, size - done))
                        if not block:
                            break
                        try:
                            out.write(block)
                            out.flush()
                        except OSError as error:
                            raise SyncFailure(FAILED, "cannot write the download %s: %s" % (
                                part, os.strerror(error.errno or errno.EIO)))
                        digest.update(block)
                        done += len(block)
                    if done == size and body.read(1):
                        raise SyncFailure(FAILED, "%s is larger than the manifest's %d bytes: refused" % (key, size))
                finally:
                    body.close()
                if done < size:
                    raise StoreError("GET %s: ended at %d of %d bytes" % (key, done, size))
            except SyncFailure:
                raise
            except Exception as error:  # a dropped link: read again from where it stopped
                failures += 1
                if failures >= attempts:
                    raise SyncFailure(FAILED, "download of %s stopped at %d of %d bytes after %d attempts: %s"
                                      % (key, done, size, attempts, error))
        os.fsync(out.fileno())
    if digest.hexdigest() != sha256:
        os.remove(part)
        raise SyncFailure(FAILED, "%s does not match the manifest's SHA-256 (tampered or damaged): refused"
                          % key)


def check_container(path, keys):
    """The container's seal and signature, as kx verify checks them."""
    import libs.kx_container as kx_container

    report = kx_container.kx_container(trusted_keys=keys).verifyContainer(path)
    if report["problem"] is not None or not (report["sealed"] and report["intact"] and report["signed"]
                                             and report["trusted"]):
        raise SyncFailure(REFUSED, "container %s refused: %s" % (
            os.path.basename(path), report["problem"] or "not sealed, signed and trusted"))


def run_health_check(health_check, model_path):
    """None when the model passed, else why not. A callable gets the model's
    path; a command (text) runs with it as its last argument and in KX_MODEL."""
    if health_check is None:
        return None
    if callable(health_check):
        try:
            if health_check(model_path) is False:
                return "the health check returned False"
            return None
        except Exception as error:
            return "the health check raised %s: %s" % (type(error).__name__, error)
    command = shlex.split(health_check) + [model_path]
    env = dict(os.environ, KX_MODEL=model_path)
    try:
        done = subprocess.run(command, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                              stderr=subprocess.STDOUT, timeout=HEALTH_CHECK_SECONDS)
    except subprocess.TimeoutExpired:
        return "the health check did not end within %d s" % HEALTH_CHECK_SECONDS
    except OSError as error:
        return "the health check could not run: %s" % (error.strerror or error)
    if done.returncode != 0:
        tail = done.stdout.decode("utf-8", "replace").strip().splitlines()[-1:] or [""]
        return "the health check ended with status %d%s" % (
            done.returncode, (": " + tail[0][:200]) if tail[0] else "")
    return None


class Syncer(object):
    """One box's sync of one channel from one store."""

    def __init__(self, store, channel, root, box_id, trusted_keys, health_check=None, clock=time.time):
        self.store = store
        self.channel = check_channel(channel)
        self.models = ModelDir(root)
        self.box_id = check_name(box_id)
        self.keys = list(trusted_keys)
        self.health_check = health_check
        self.clock = clock

    def sync(self):
        """One pass: a dict with result, message and ok."""
        try:
            lock = self.models.lock()
        except SyncBusy as error:
            return {"result": BUSY, "message": str(error), "ok": False}
        try:
            state = self.models.load_state()
            try:
                result, message = self._pass(state)
            except SyncFailure as failure:
                result, message = failure.result, str(failure)
            except (StoreError, ManifestError, OSError) as error:
                result, message = FAILED, str(error)
            except Exception as error:  # anything else fails this pass, not a sync loop
                result, message = FAILED, "%s: %s" % (type(error).__name__, error)
            state["last_sync"] = {"time": self.clock(), "result": result, "message": message}
            self._report(state)
            self.models.save_state(state)
            return {"result": result, "message": message, "ok": result in GOOD}
        finally:
            lock.close()

    def _pass(self, state):
        now = self.clock()
        data = self.store.get_bytes(layout.manifest_key(self.channel), MAX_MANIFEST_BYTES)
        try:
            fields = verify(data, self.keys)
        except ManifestError as error:
            raise SyncFailure(REFUSED, "manifest of channel %s refused: %s" % (self.channel, error))
        if fields["channel"] != self.channel:
            raise SyncFailure(REFUSED, "manifest refused: it is for channel %s" % fields["channel"])
        accepted = int(state.get("accepted_sequence", 0))
        if fields["sequence"] < accepted:
            raise SyncFailure(REFUSED, "manifest refused: sequence %d is lower than the %d already accepted "
                                       "(a replayed or frozen manifest)" % (fields["sequence"], accepted))
        current = self.models.linked("current")
        sha = fields["sha256"]
        if now >= fields["expires"]:
            # Signed and new, but expired by this clock: the box stays on its
            # model and counts itself behind if the release is meant for it.
            if sha != current and sha not in state.get("failed", {}) and in_stage(
                    self.box_id, self.channel, sha, fields["stage"]):
                state.setdefault("behind_since", now)
            raise SyncFailure(REFUSED, "manifest refused: expired at %s by this box's clock (now %s); "
                                       "keeping the current model" % (_when(fields["expires"]), _when(now)))
        state["accepted_sequence"] = fields["sequence"]
        state["channel"] = {"name": self.channel, "sequence": fields["sequence"], "version": fields["version"],
                            "sha256": fields["sha256"], "stage": fields["stage"]}
        if sha == current:
            state.pop("behind_since", None)
            return UP_TO_DATE, "%s (%s)" % (fields["version"], sha[:12])
        if sha in state.get("failed", {}):
            state.pop("behind_since", None)
            raise SyncFailure(SKIPPED, "release %s (%s) failed here before (%s): not retried" % (
                fields["version"], sha[:12], state["failed"][sha]))
        if not in_stage(self.box_id, self.channel, sha, fields["stage"]):
            state.pop("behind_since", None)
            return NOT_IN_STAGE, "release %s is at stage %d%%, this box comes later" % (
                fields["version"], fields["stage"])
        state.setdefault("behind_since", now)
        return self._install(state, fields, current, now)

    def _install(self, state, fields, current, now):
        sha = fields["sha256"]
        folder = self.models.release_dir(sha)
        if not os.path.isdir(folder):
            part = self.models.part_path(sha)
            resumes = []
            try:
                download(self.store, layout.blob_key(sha), part, fields["size"], sha, on_resume=resumes.append)
            except SyncFailure:
                if os.path.exists(part) and not _disk_left(part):
                    os.remove(part)
                raise
            state["resumed_downloads"] = int(state.get("resumed_downloads", 0)) + len(resumes)
            try:
                check_container(part, self.keys)
            except SyncFailure:
                os.remove(part)
                raise
            folder = self.models.adopt(part, sha, fields)
        else:
            check_container(os.path.join(folder, "model.kx"), self.keys)
        previous = self.models.linked("previous")
        if current is not None and current != sha:
            self.models.set_link("previous", current)
        self.models.set_link("current", sha)
        problem = run_health_check(self.health_check, self.models.model_path("current"))
        if problem is not None:
            # Back to the model that ran before, and the one before that;
            # this release is not tried again.
            self.models.set_link("current", current)
            if previous != current:
                self.models.set_link("previous", previous)
            state.setdefault("failed", {})[sha] = problem
            state.pop("behind_since", None)
            self.models.prune()
            raise SyncFailure(HEALTH_FAILED, "release %s (%s) failed its health check and was swapped back: %s"
                              % (fields["version"], sha[:12], problem))
        state["current"] = {"version": fields["version"], "sha256": sha, "since": now,
                            "sequence": fields["sequence"]}
        state.pop("behind_since", None)
        self.models.prune()
        return INSTALLED, "release %s (%s) installed" % (fields["version"], sha[:12])

    def _report(self, state):
        """The box's status object in the store, when it changed or every
        STATUS_SECONDS (a heartbeat): an idle loop sends nothing else. A
        store that cannot be reached now gets it at the next pass."""
        last = state["last_sync"]
        document = {"box": self.box_id, "channel": self.channel, "current": state.get("current"),
                    "last_sync": last, "failed": sorted(state.get("failed", {}))}
        what = hashlib.sha256(json.dumps([document["current"], last["result"], last["message"],
                                          document["failed"]], sort_keys=True).encode()).hexdigest()
        written = state.get("status_written") or {}
        if written.get("what") == what and 0 <= last["time"] - written.get("time", 0) < STATUS_SECONDS:
            return
        try:
            self.store.put_bytes(layout.status_key(self.box_id), json.dumps(document, sort_keys=True).encode(),
                                 content_type="application/json")
            state["status_written"] = {"what": what, "time": last["time"]}
        except StoreError as error:
            last["message"] += " (status not written: %s)" % error

    def run(self, every, passes=None, on_pass=None, stop=None):
        """A pass every `every` seconds until `stop` (a threading.Event) is set."""
        count = 0
        while True:
            outcome = self.sync()
            if on_pass is not None:
                on_pass(outcome)
            count += 1
            if passes is not None and count >= passes:
                return outcome
            if stop is not None:
                if stop.wait(every):
                    return outcome
            else:
                time.sleep(every)


def _disk_left(path):
    try:
        st = os.statvfs(os.path.dirname(path))
        return st.f_bavail * st.f_frsize > CHUNK
    except OSError:
        return False


def _when(seconds):
    return time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(seconds))
