"""Recordings home: closed files of a recording folder to the store, at
boxes/<box id>/<recording>/<file>, each with its SHA-256 in the object's
metadata and a catalogue entry beside it (<file>.cat.json).

A file goes up as a multipart upload, one part at a time, and a small
journal beside the recording (.kx-upload.json) is rewritten after each
part: after a dropped link or a reboot the upload goes on from the parts
the store already holds, and only the part that was in flight is sent
again. A file already in the store with the same SHA-256 is skipped.
"""
import hashlib
import json
import logging
import os
import threading
import time

from libs.kx_fleet import catalogue
from libs.kx_fleet.keys import check_name, join
from libs.kx_fleet.store import NotFound, StoreError

JOURNAL = ".kx-upload.json"
PART_BYTES = 8 * 1024 * 1024
SHA_KEY = "sha256"
log = logging.getLogger("kx_fleet.upload")


def sha256_of(path, block=1024 * 1024):
    digest = hashlib.sha256()
    with open(path, "rb") as f:
        for chunk in iter(lambda: f.read(block), b""):
            digest.update(chunk)
    return digest.hexdigest()


def file_key(box_id, recording, name):
    return join("boxes", check_name(box_id), check_name(recording), check_name(name))


def entry_key(key):
    return key + catalogue.SUFFIX


class Journal(object):
    """The uploads under way, by file name: {name: {key, upload_id, sha256,
    size, mtime_ns, part_bytes, parts: [[number, etag], ...]}}, the files
    already home: {"home": {name: {sha256, size, mtime_ns}}}, and the marks
    they held ("marks": [ns, ...]). Written whole, through a temporary file
    and a rename, so a power cut leaves the old or the new."""

    def __init__(self, folder):
        self.path = os.path.join(folder, JOURNAL)
        self.data = {"uploads": {}, "home": {}}
        try:
            with open(self.path) as f:
                data = json.load(f)
            if isinstance(data, dict) and isinstance(data.get("uploads"), dict) and \
                    isinstance(data.get("home"), dict):
                self.data = data
        except (OSError, ValueError):
            pass

    def save(self):
        temp = self.path + ".tmp"
        with open(temp, "w") as f:
            json.dump(self.data, f)
            f.flush()
            os.fsync(f.fileno())
        os.replace(temp, self.path)


class RateLimit(object):
    """At most `rate` bytes a second on average, by waiting before a send."""

    def __init__(self, rate):
        self.rate = None if not rate else float(rate)
        self.start = time.monotonic()
        self.sent = 0

    def wait(self, size):
        if self.rate is not None:
            due = self.start + self.sent / self.rate
            delay = due - time.monotonic()
            if delay > 0:
                time.sleep(delay)
        self.sent += size


class Uploader(object):
    """Sends closed files of one recording folder home.

    upload = Uploader(store, "box-a", "day/")
    upload.send("day/drive_000.mcap")     # "sent", "skipped" (already home)
    upload.pending(marked_only=True)     # closed files not yet home, marked first
    """

    def __init__(self, store, box_id, folder, part_bytes=PART_BYTES, max_rate=None):
        check_name(box_id)
        self.store, self.box_id, self.folder = store, box_id, str(folder)
        self.part_bytes = max(5 * 1024 * 1024, int(part_bytes))  # the S3 least for a part but the last
        self.rate = RateLimit(max_rate)
        self.journal = Journal(self.folder)
        self.parts_sent = 0
        self.lock = threading.Lock()

    # -- which files --

    def is_home(self, path):
        """Whether this very file (same name, size and time) went home."""
        home = self.journal.data["home"].get(os.path.basename(path))
        if not isinstance(home, dict):
            return False
        try:
            st = os.stat(path)
        except OSError:
            return False
        return home.get("size") == st.st_size and home.get("mtime_ns") == st.st_mtime_ns

    def pending(self, marked_only=False, keep_around_ns=60 * 10 ** 9, open_paths=()):
        """The closed files (complete, with their summary; never one in
        open_paths) not yet home: marked first, oldest first; with
        marked_only, the marked ones alone. (path, Entry) pairs."""
        found = []
        for name in sorted(os.listdir(self.folder)):
            path = os.path.join(self.folder, name)
            if not name.endswith(".mcap") or not os.path.isfile(path) or os.path.abspath(path) in \
                    [os.path.abspath(p) for p in open_paths] or self.is_home(path):
                continue
            try:
                entry = catalogue.describe_file(path, self.box_id)
            except catalogue.NotClosed:
                continue
            found.append((path, entry))
        # the marks of files already home still claim their neighbours
        marks = [ns for _, entry in found for ns, _ in entry["marks"]] + list(self.journal.data.get("marks", []))
        chosen = []
        for path, entry in found:
            marked = bool(entry["marks"]) or any(
                entry["start_ns"] - keep_around_ns <= ns <= entry["end_ns"] + keep_around_ns for ns in marks)
            if marked or not marked_only:
                chosen.append((not marked, entry["start_ns"], path, entry))
        return [(path, entry) for _, _, path, entry in sorted(chosen, key=lambda c: c[:3])]

    # -- one file --

    def send(self, path, entry=None):
        """Uploads one closed file and its catalogue entry: "sent" or "skipped"."""
        with self.lock:
            return self._send(path, entry)

    def _send(self, path, entry):
        if entry is None:
            entry = catalogue.describe_file(path, self.box_id)
        name = os.path.basename(path)
        key = file_key(self.box_id, entry["recording"], name)
        st = os.stat(path)
        uploads = self.journal.data["uploads"]
        state = uploads.get(name)
        if state is not None and (state.get("size") != st.st_size or state.get("mtime_ns") != st.st_mtime_ns
                                  or state.get("key") != key):
            self._abort(state)
            state = None
        sha = state["sha256"] if state is not None else sha256_of(path)
        entry["sha256"], entry["bytes"] = sha, st.st_size
        if state is None and self._already_there(key, sha):
            self._put_entry(key, entry)
            self._done(name, entry, st)
            return "skipped"
        if st.st_size <= self.part_bytes:
            self.rate.wait(st.st_size)
            with open(path, "rb") as f:
                self.store.put_bytes(key, f.read(), metadata={SHA_KEY: sha})
            self.parts_sent += 1
        else:
            self._multipart(path, name, key, sha, st, state)
        self._put_entry(key, entry)
        self._done(name, entry, st)
        return "sent"

    def _already_there(self, key, sha):
        try:
            _, metadata = self.store.head(key)
        except NotFound:
            return False
        return metadata.get(SHA_KEY) == sha

    def _put_entry(self, key, entry):
        """The file's entry beside it, and in its recording's index (the
        index read back and checked, so a lost journal loses no entry)."""
        self.store.put_bytes(entry_key(key), json.dumps(entry, sort_keys=True).encode("utf-8"),
                             content_type="application/json")
        try:
            entries = catalogue.read_index(self.store, self.box_id, entry["recording"],
                                           lambda key, why: log.warning("catalogue: left out %s: %s", key, why))
        except NotFound:
            entries = {}
        entries[entry["file"]] = entry
        index = {"box": self.box_id, "recording": entry["recording"],
                 "files": [entries[name] for name in sorted(entries)]}
        self.store.put_bytes(catalogue.index_key(self.box_id, entry["recording"]),
                             json.dumps(index, sort_keys=True).encode("utf-8"), content_type="application/json")

    def _done(self, name, entry, st):
        data = self.journal.data
        data["uploads"].pop(name, None)
        data["home"][name] = {"sha256": entry["sha256"], "size": st.st_size, "mtime_ns": st.st_mtime_ns}
        data["marks"] = sorted(set(data.get("marks", [])) | set(ns for ns, _ in entry["marks"]))
        self.journal.save()

    def _call(self, what, key, method, **kwargs):
        return self.store._call(what, key, method, Key=self.store._full(key), **kwargs)

    def _abort(self, state):
        try:
            self._call("ABORT", state["key"], self.store.client.abort_multipart_upload, UploadId=state["upload_id"])
        except (StoreError, KeyError):
            pass

    def _multipart(self, path, name, key, sha, st, state):
        client = self.store.client
        uploads = self.journal.data["uploads"]
        if state is not None:
            done = self._parts_in_store(key, state)
            if done is None:
                state = None
        if state is None:
            reply = self._call("PUT", key, client.create_multipart_upload, Metadata={SHA_KEY: sha},
                               ContentType="application/octet-stream")
            state = {"key": key, "upload_id": reply["UploadId"], "sha256": sha, "size": st.st_size,
                     "mtime_ns": st.st_mtime_ns, "part_bytes": self.part_bytes, "parts": []}
            uploads[name] = state
            self.journal.save()
            done = {}
        part_bytes = state["part_bytes"]
        count = (st.st_size + part_bytes - 1) // part_bytes
        with open(path, "rb") as f:
            for number in range(1, count + 1):
                if number in done:
                    continue
                f.seek((number - 1) * part_bytes)
                data = f.read(part_bytes)
                self.rate.wait(len(data))
                reply = self._call("PUT", key, client.upload_part, UploadId=state["upload_id"],
                                   PartNumber=number, Body=data)
                self.parts_sent += 1
                done[number] = reply["ETag"]
                state["parts"] = sorted([n, e] for n, e in done.items())
                self.journal.save()
        parts = [{"PartNumber": n, "ETag": done[n]} for n in range(1, count + 1)]
        self._call("PUT", key, client.complete_multipart_upload, UploadId=state["upload_id"],
                   MultipartUpload={"Parts": parts})

    def _parts_in_store(self, key, state):
        """{number: etag} of the journal's parts that the store holds too;
        None when the upload is gone (aborted, or expired in the store)."""
        try:
            reply = self._call("LIST", key, self.store.client.list_parts, UploadId=state["upload_id"])
        except StoreError:
            return None
        held = dict((p["PartNumber"], p["ETag"]) for p in reply.get("Parts") or [])
        journal = dict((int(n), e) for n, e in state.get("parts") or [])
        # a part counts when the store holds it with the ETag it gave us for it
        return dict((n, e) for n, e in journal.items() if held.get(n) == e)

    # -- all of them --

    def run_once(self, marked_only=True, open_paths=(), on_file=None, keep_around_ns=60 * 10 ** 9):
        """Every pending file, marked first; {path: outcome}."""
        outcomes = {}
        for path, entry in self.pending(marked_only, keep_around_ns, open_paths=open_paths):
            outcome = self.send(path, entry)
            outcomes[path] = outcome
            if on_file is not None:
                on_file(path, outcome)
        return outcomes


class Beside(object):
    """The Recorder's upload option: a thread that sends each file once
    the recorder has closed it (never the open one), marked ones first,
    retrying after a dropped link. closed(path) is the recorder's call."""

    def __init__(self, uploader, marked_only=True, retry_seconds=5.0):
        self.uploader = uploader
        self.marked_only = marked_only
        self.retry_seconds = retry_seconds
        self.keep_around_ns = 60 * 10 ** 9  # the recorder sets its own
        self.open_paths = set()
        self.wake = threading.Event()
        self.stopping = False
        self.idle = threading.Event()
        self.error = None
        self.thread = None

    def start(self):
        self.thread = threading.Thread(target=self._loop, name="kx-upload", daemon=True)
        self.thread.start()

    def opened(self, path):
        self.open_paths.add(os.path.abspath(path))

    def closed(self, path):
        self.open_paths.discard(os.path.abspath(path))
        self.idle.clear()
        self.wake.set()

    def is_home(self, path):
        return self.uploader.is_home(path)

    def _loop(self):
        while True:
            self.wake.clear()
            try:
                self.uploader.run_once(self.marked_only, open_paths=list(self.open_paths),
                                       keep_around_ns=self.keep_around_ns)
                self.error = None
                self.idle.set()
            except (StoreError, OSError) as error:
                self.error = str(error)
                if self.stopping:
                    return
                log.warning("upload: %s; trying again in %.0f s", error, self.retry_seconds)
                self.wake.wait(self.retry_seconds)
                continue
            if self.stopping:
                return
            self.wake.wait(1.0)

    def stop(self, timeout):
        """Sends what is closed and pending, for up to `timeout` seconds."""
        self.stopping = True
        self.idle.clear()
        self.wake.set()
        if self.thread is not None:
            self.thread.join(timeout)


def beside(url, folder, marked_only=True, box_id=None):
    """The Recorder's upload=URL: a Beside for `folder`, the box named by
    KX_BOX_ID or its host name."""
    import socket

    from libs.kx_fleet.store import Store

    box_id = box_id or os.environ.get("KX_BOX_ID") or socket.gethostname()
    return Beside(Uploader(Store(url), box_id, folder), marked_only=marked_only)
