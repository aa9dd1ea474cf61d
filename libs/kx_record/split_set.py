"""The files of one recording: their names, when the open one is due to
close, and a new one published under its name atomically.

A split recording named NAME.mcap goes to NAME_000.mcap, NAME_001.mcap, ...;
one without splits is the single file NAME.mcap. A file appears under its
name only once its header, schemas and channels are on the disk: a power
cut never leaves an empty file as the newest, and a failure leaves none.
"""
import errno
import os
import re
import time

from libs.kx_record.ring import RingFile, remove_if_ours

# Split files: NAME_000.mcap, NAME_001.mcap, ...
SPLIT_DIGITS = 3
# Files that cannot be hard-linked (FAT on a USB stick) are renamed into place instead.
NO_LINKS = (errno.EPERM, errno.EOPNOTSUPP, errno.ENOTSUP, errno.EMLINK, errno.ENOSYS)


def split_path(path, index):
    """The name of the index-th file of a split recording named `path`."""
    root, ext = os.path.splitext(str(path))
    return "%s_%0*d%s" % (root, SPLIT_DIGITS, index, ext or ".mcap")


def split_set(path):
    """The files of a split recording named `path` that exist, in order."""
    root, ext = os.path.splitext(os.path.abspath(str(path)))
    directory, stem = os.path.split(root)
    pattern = re.compile(re.escape(stem) + r"_(\d{%d,})" % SPLIT_DIGITS + re.escape(ext or ".mcap") + "$")
    try:
        names = os.listdir(directory)
    except OSError:
        return []
    found = sorted((int(m.group(1)), name) for m, name in ((pattern.match(n), n) for n in names) if m)
    return [os.path.join(os.path.dirname(str(path)), name) for _, name in found]


def sync_directory(directory):
    try:
        fd = os.open(directory or ".", os.O_RDONLY)
    except OSError:
        return
    try:
        os.fsync(fd)
    except OSError:
        pass
    finally:
        os.close(fd)


def publish(temp, path, overwrite):
    """The finished temporary file under its name: never over a file that is
    there unless overwrite."""
    if overwrite:
        os.replace(temp, path)
        return
    try:
        os.link(temp, path)
    except OSError as error:
        if error.errno not in NO_LINKS or os.path.lexists(path):
            raise
        os.rename(temp, path)
        return
    os.remove(temp)


class SplitSet(object):
    """The recording `path`'s files: split by split_seconds and/or split_bytes, or one."""

    def __init__(self, path, split_seconds=None, split_bytes=None, overwrite=False):
        self.path = str(path)
        self.split_seconds = split_seconds
        self.split_bytes = split_bytes
        self.overwrite = overwrite
        self.split = split_seconds is not None or split_bytes is not None
        self.opened = 0.0  # monotonic time the open file was opened

    def file_path(self, index=0):
        """The name of the recording's index-th file."""
        return split_path(self.path, index) if self.split else self.path

    def check_new(self):
        """Refuses to start a split recording over an existing set (unless overwrite)."""
        if self.split and not self.overwrite:
            existing = split_set(self.path)
            if existing:
                raise FileExistsError(errno.EEXIST, "a split recording of that name exists already", existing[0])

    def rollover_due(self, mcap):
        """Whether the open file, written by `mcap`, has been open or grown long enough."""
        if not mcap.chunk_indexes:
            return False  # nothing in it yet: never a file of headers alone, however small the split
        if self.split_seconds is not None and time.monotonic() - self.opened >= self.split_seconds:
            return True
        return self.split_bytes is not None and mcap.offset >= self.split_bytes

    def open(self, index, write_header, publish_file, now_ns):
        """The index-th file: write_header(fd) writes its start into a
        temporary file and returns the writer, publish_file(temp, path) gives
        it its name. Returns (fd, writer, RingFile); on failure nothing is left."""
        path = self.file_path(index)
        directory, name = os.path.split(os.path.abspath(path))
        temp = os.path.join(directory, ".%s.%s.part" % (name, os.urandom(4).hex()))
        fd = os.open(temp, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o644)
        st = os.fstat(fd)
        published = RingFile(path, index, None, (st.st_dev, st.st_ino))
        try:
            writer = write_header(fd)
            os.fsync(fd)
            publish_file(temp, path)
            published.opened_ns = now_ns()
            sync_directory(directory)
        except BaseException:
            os.close(fd)
            try:
                os.remove(temp)
            except OSError:
                pass
            remove_if_ours(published)  # if it got its name already
            raise
        self.opened = time.monotonic()
        return fd, writer, published
