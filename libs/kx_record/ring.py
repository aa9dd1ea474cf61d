"""The disk ring: which file of the folder's kx recordings may be removed, and when.

A disk budget (keep_bytes for the folder's kx files together, min_free_bytes
of free space on its file system) makes a split recording a ring: over it,
the oldest file goes. Never the open one, never one that holds a mark or
lies within keep_around of one, never one that closed less than keep_around
ago (a mark made now still claims it), never a file another program wrote
or put in the place of ours. Earlier kx recordings' files in the folder
count, known by their header and kx.box metadata, their marks read back.

The choice is pure: next() and may_remove() ask only the files, the marks,
the budget and the time given, so they are tested without threads or devices.
"""
import os
import stat
import time

from libs.kx_record import file_scan, provenance
from libs.kx_record.schemas import MARK_TOPIC

# An earlier recording's file without its summary that changed less than this
# long ago may be another running recorder's open file.
STILL_WRITTEN_SECONDS = 60.0


class RingFile(object):
    """One file of the folder's kx recordings, as the ring sees it."""

    def __init__(self, path, index, opened_ns, identity, ours=True):
        self.path = path
        self.index = index
        self.opened_ns = opened_ns
        self.closed_ns = None  # None while it is open
        self.size = 0
        self.identity = identity  # (st_dev, st_ino): a file put in its place later is not ours to remove
        self.has_data = False  # a message has reached the disk
        self.removed = False
        self.ours = ours  # of this recording; else of an earlier one in the same folder
        self.marks = []  # times (ns) of the marks the file holds
        self.busy_until_ns = 0  # another recorder may still write to it until then
        self.home = None  # with uploads on: whether the file is in the fleet's store


def ring_protected(f, marks, keep_around_ns, now_ns):
    """Whether the ring must keep the file: it is open, holds a mark, lies
    within keep_around of a mark, or closed less than keep_around ago (a mark
    made now still claims it)."""
    if f.closed_ns is None or f.marks or now_ns < f.busy_until_ns:
        return True
    if now_ns - f.closed_ns < keep_around_ns:
        return True
    opened = f.opened_ns if f.opened_ns is not None else f.closed_ns
    return any(opened - keep_around_ns <= ns <= f.closed_ns + keep_around_ns for ns in marks)


def ring_next(files, marks, keep_around_ns, now_ns):
    """The file the ring removes next: the oldest that is not protected, or
    None. files: those of this recording and of the earlier kx recordings in
    its folder, not yet removed; marks: every mark's time (ns)."""
    candidates = [f for f in files if not f.removed and not ring_protected(f, marks, keep_around_ns, now_ns)]
    if not candidates:
        return None
    # A file already home goes before one that is not: its loss costs nothing.
    return min(candidates, key=lambda f: (f.home is False, f.opened_ns if f.opened_ns is not None else f.closed_ns,
                                          f.ours, f.index or 0))


def earlier_file(path, st):
    """A file of an earlier kx recording, as the ring sees it; None for a file
    another program wrote, or one that cannot be read (those stay). What
    wrote it is told by the file's own header and metadata, not its name."""
    try:
        found = file_scan.contents(path)
    except (OSError, ValueError):
        return None
    library = found.library or ""
    if not library.startswith(provenance.LIBRARY + " ") or provenance.BOX not in [n for n, _ in found.metadata]:
        return None
    mtime_ns = st.st_mtime_ns
    f = RingFile(path, None, found.first_ns if found.first_ns is not None else mtime_ns, (st.st_dev, st.st_ino),
                 ours=False)
    f.closed_ns = found.last_ns if found.last_ns is not None else mtime_ns
    if not found.complete:
        # Without its summary it may be the open file of another recorder: kept while it changes.
        f.busy_until_ns = mtime_ns + int(STILL_WRITTEN_SECONDS * 1e9)
    f.size = st.st_size
    f.has_data = True
    mark_ids = set(cid for cid, channel in found.channels.items() if channel.topic == MARK_TOPIC)
    if mark_ids and any(found.counts.get(cid) for cid in mark_ids):
        times = []
        try:
            with open(path, "rb") as opened:
                for ref in found.chunks:
                    if not ref.channels.isdisjoint(mark_ids):
                        times.extend(t for _, t, _ in file_scan.read_chunk(opened, ref, mark_ids))
        except (OSError, ValueError):
            pass
        # Marked even where its marks' times cannot be read back.
        f.marks = times or [f.closed_ns]
    return f


def remove_if_ours(f):
    """Removes the file if it is still the one that was written; it is forgotten either way."""
    if f is None or f.removed:
        return False
    f.removed = True
    try:
        st = os.lstat(f.path)
        if (st.st_dev, st.st_ino) != f.identity:
            return False
        os.remove(f.path)
    except OSError:
        return False
    return True


class Ring(object):
    """The ring of a recording in `directory`: `ours` are its files (oldest
    first, the last one open while recording), `marks` its marks' times (ns);
    both lists are the recording's own, shared. Without keep_bytes and
    min_free_bytes there is no budget and nothing is ever removed for it."""

    def __init__(self, directory, keep_bytes=None, min_free_bytes=None, keep_around=60.0, ours=None, marks=None):
        self.directory = directory
        self.keep_bytes = keep_bytes
        self.min_free_bytes = min_free_bytes
        self.keep_around = float(keep_around)
        self.ours = [] if ours is None else ours
        self.marks = [] if marks is None else marks
        self.warned = False  # the recording was told that only protected files are left
        self.upload = None  # with uploads on: tells which files are home (is_home(path))
        self._earlier = {}  # (path, dev, ino, size, mtime) -> RingFile of an earlier kx recording, or None

    @property
    def active(self):
        """Whether there is a budget to hold."""
        return self.keep_bytes is not None or self.min_free_bytes is not None

    # -- the choice --

    def all_marks(self, files):
        """The recording's marks and those the earlier recordings' files hold."""
        return list(self.marks) + [ns for f in files if not f.ours for ns in f.marks]

    def over_budget(self, files, open_file=None, open_bytes=0, free_bytes=None):
        """Whether the files (the open one counted at open_bytes) exceed
        keep_bytes, or the free space (asked of the file system unless given)
        is below min_free_bytes."""
        if self.keep_bytes is not None:
            kept = sum(f.size for f in files if f is not open_file) + open_bytes
            if kept > self.keep_bytes:
                return True
        if self.min_free_bytes is not None:
            if free_bytes is None:
                st = os.statvfs(self.directory)
                free_bytes = st.f_bavail * st.f_frsize
            if free_bytes < self.min_free_bytes:
                return True
        return False

    def next(self, files, now_ns):
        """The file that goes next, budget aside: the oldest unprotected one, or None."""
        return ring_next(files, self.all_marks(files), int(self.keep_around * 1e9), now_ns)

    def may_remove(self, path, now_ns=None, files=None):
        """Whether the file `path` may go at now_ns (the wall clock's now
        unless given): it is one of the ring's files (this recording's or an
        earlier kx recording's in the folder; the folder is looked at unless
        files are given), not gone, not open, and not protected by a mark or
        keep_around. The budget is not asked: this is whether, not when."""
        if now_ns is None:
            now_ns = int(round(time.time() * 1e9))
        if files is None:
            files = self.files()
        wanted = os.path.abspath(str(path))
        for f in files:
            if os.path.abspath(f.path) == wanted and not f.removed:
                return not ring_protected(f, self.all_marks(files), int(self.keep_around * 1e9), now_ns)
        return False

    # -- the folder --

    def files(self):
        """Every file the budget counts, not yet removed: the earlier kx
        recordings' in the folder, then this recording's."""
        files = [f for f in self._earlier_files() if not f.removed] + [f for f in self.ours if not f.removed]
        if self.upload is not None:
            for f in files:
                f.home = self.upload.is_home(f.path)
        return files

    def last_resort(self, files, open_file=None):
        """The disk really full and every file protected: with uploads on,
        the marked file that goes, the oldest closed one, one already home
        first; None without uploads (nothing marked is ever given up)."""
        if self.upload is None:
            return None
        closed = [f for f in files if not f.removed and f.closed_ns is not None and f is not open_file]
        return min(closed, key=lambda f: (f.home is False, f.closed_ns)) if closed else None

    def _earlier_files(self):
        """The files that earlier kx recordings left in the folder (read once
        each; a file another program wrote is never counted)."""
        try:
            names = os.listdir(self.directory)
        except OSError:
            return []
        ours = set(f.identity for f in self.ours)
        known, found = self._earlier, {}
        for name in names:
            if not name.endswith(".mcap"):
                continue
            path = os.path.join(self.directory, name)
            try:
                st = os.lstat(path)
            except OSError:
                continue
            if not stat.S_ISREG(st.st_mode) or (st.st_dev, st.st_ino) in ours:
                continue
            key = (path, st.st_dev, st.st_ino, st.st_size, st.st_mtime_ns)
            found[key] = known[key] if key in known else earlier_file(path, st)
        self._earlier = found
        return [f for f in found.values() if f is not None]
