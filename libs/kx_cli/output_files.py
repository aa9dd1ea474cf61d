"""How kx writes files of its own: by the rules the container library keeps.

- A regular file (or a new name) is replaced whole: the new content is
  written beside it under a temporary name, synced, and renamed over it, so
  that a failure or Ctrl-C leaves the old file as it was.  The new file takes
  the old one's owner, group and mode; a new name gets the mode a plain
  open() gets under the process's umask.
- A file that may not be written is refused, as open() would refuse it.
- A symbolic link stays a link: the file it leads to is replaced.
- A regular file with other hard links is written in place, so the links
  stay one file.
- Anything else (a character device, a FIFO) is written in place, as
  open(path, "wb") would.

`kx pack` lets the library write its container; `kx grab` writes its image
with `write_file`; `kx unpack -o` replaces a model's three files together with
`replace_together`, all or none.

Before any of that, `refuse_replacing` keeps an output that exists already
unless the operator gave --force: a signed container, a released model or a
day's export is not lost to a repeated command line.
"""
import contextlib
import errno
import os
import stat

from libs.kx_cli.errors import PROBLEM, CommandError
from libs.kx_cli.interrupts import held_back

COPY_CHUNK = 1024 * 1024


def check_output_path(path, what):
    """One clear line for an output path that can never be written, before any work."""
    if path == "":
        raise CommandError("%s is empty: give the name of a file to write" % what)
    if path.endswith(os.sep) or os.path.isdir(path):
        raise CommandError("%s %r is a directory: give the name of a file to write" % (what, path))
    directory = os.path.dirname(os.path.abspath(path))
    if not os.path.isdir(directory):
        raise CommandError("directory %r of %s does not exist" % (directory, what))


def _replaceable(path):
    """Whether writing `path` would replace something: a regular file (also
    through a link) or a dangling link. A device or FIFO is written, not replaced."""
    try:
        st = os.stat(path)
    except FileNotFoundError:
        return os.path.islink(path)
    except OSError:
        return False  # the write itself will tell what is wrong
    return stat.S_ISREG(st.st_mode)


def refuse_replacing(paths, force):
    """One clear line (status 2), before any work, for an output that exists
    already, unless `force`; None in `paths` is skipped."""
    if force:
        return
    for path in paths:
        if path is not None and _replaceable(path):
            what = "is a link to nothing" if not os.path.exists(path) else "exists already"
            raise CommandError("%r %s; give --force to replace it" % (path, what))


def files_in(folder, endings):
    """The files in `folder` whose names end in one of `endings`, sorted; none
    when the folder is missing."""
    try:
        names = os.listdir(folder)
    except OSError:
        return []
    return [os.path.join(folder, name) for name in sorted(names) if name.endswith(tuple(endings))]


def add_force_option(parser, what):
    parser.add_argument("--force", action="store_true",
                        help="replace %s when it exists (without --force, an existing one is refused with "
                             "status 2)" % what)


@contextlib.contextmanager
def reader_gone_reported():
    """A FIFO whose reader left early is a failure of the write, not the quiet
    end that a closed standard output is."""
    try:
        yield
    except BrokenPipeError as error:
        if error.filename is None:
            raise
        raise CommandError("the reader of %r went away before the whole file was written" % (error.filename,),
                           PROBLEM)


def _stat_or_none(path):
    try:
        return os.stat(path)
    except FileNotFoundError:
        return None


def _refuse_unwritable(path, st):
    if st is not None and stat.S_ISDIR(st.st_mode):
        raise IsADirectoryError(errno.EISDIR, os.strerror(errno.EISDIR), path)
    if st is not None and not os.access(path, os.W_OK):
        raise PermissionError(errno.EACCES, os.strerror(errno.EACCES), path)


def _followed(path):
    """The file that replacing `path` replaces: a link's target (a dangling link itself)."""
    if os.path.islink(path) and os.path.exists(path):
        return os.path.realpath(path)
    return path


def _sync(fd):
    try:
        os.fsync(fd)
    except OSError as error:
        if error.errno not in (errno.EINVAL, errno.EROFS):  # a node that cannot be synced
            raise


def _sync_directory(directory):
    fd = os.open(directory, os.O_RDONLY)
    try:
        _sync(fd)
    finally:
        os.close(fd)


def _keep_owner_and_mode(fd, old):
    """Owner and group where this process may set them (the group alone, if only
    that), then the mode: a change of owner may clear the set-id bits."""
    try:
        os.fchown(fd, old.st_uid, old.st_gid)
    except PermissionError:
        try:
            os.fchown(fd, -1, old.st_gid)
        except PermissionError:
            pass
    os.fchmod(fd, stat.S_IMODE(old.st_mode))


class _Staged(object):
    """A new file beside `target`, under a temporary name until it is renamed over it."""

    def __init__(self, target):
        # Nothing on disk yet: the caller keeps the object before create()
        # makes the file, so that a Ctrl-C at any point finds it to discard.
        self.target = target
        directory, self.name = os.path.split(target)
        self.directory = directory or "."
        self.path = None
        self.fd = None

    def create(self, old):
        for _ in range(100):
            self.path = os.path.join(self.directory, ".%s.%s" % (self.name, os.urandom(4).hex()))
            try:
                # 0666 under the umask: the mode a plain open() gives a new file.
                self.fd = os.open(self.path, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_CLOEXEC, 0o666)
                break
            except FileExistsError:
                self.path = None
                continue
        else:
            raise FileExistsError(errno.EEXIST, os.strerror(errno.EEXIST), self.target)
        if old is not None:
            _keep_owner_and_mode(self.fd, old)

    def finish(self):
        """Synced and closed, so that its name never leads to missing data."""
        fd, self.fd = self.fd, None
        try:
            _sync(fd)
        finally:
            os.close(fd)

    def discard(self):
        if self.fd is not None:
            os.close(self.fd)
            self.fd = None
        if self.path is not None:
            try:
                os.remove(self.path)
            except OSError:
                pass


def _write_all(fd, data):
    view = memoryview(data)
    while view:
        view = view[os.write(fd, view):]


def _naming(target, work, *args):
    """Runs `work`; an OSError names `target`, not a temporary file."""
    try:
        return work(*args)
    except OSError as error:
        raise type(error)(error.errno, error.strerror, target) from None


def write_file(path, data):
    """Writes the bytes `data` to `path` by the rules above."""
    st = _stat_or_none(path)
    _refuse_unwritable(path, st)
    if st is not None and (not stat.S_ISREG(st.st_mode) or st.st_nlink > 1):
        # A device or FIFO is written in place; so is a hard-linked file, whose
        # content is complete in memory already.
        with reader_gone_reported():
            _naming(path, _write_in_place, path, data)
        return
    target = _followed(path)
    staged = _Staged(target)
    try:
        _naming(path, staged.create, st)
        _naming(path, _write_all, staged.fd, data)
        _naming(path, staged.finish)
        os.rename(staged.path, target)
    except BaseException:
        staged.discard()
        raise
    _sync_directory(staged.directory)


def _write_in_place(path, data):
    with open(path, "wb") as f:
        f.write(data)
        f.flush()
        _sync(f.fileno())


def _copy(source, fd):
    with open(source, "rb") as f:
        while True:
            chunk = f.read(COPY_CHUNK)
            if not chunk:
                break
            _write_all(fd, chunk)


def replace_together(pairs):
    """Copies each (source, target) pair's source file to its target, all or none.

    Every new file is written and synced under a temporary name first; then,
    with Ctrl-C held back, each old file keeps a second name and the new ones
    are renamed into place.  Should a rename fail or Ctrl-C come meanwhile,
    the old files are put back: the targets are left exactly as they were.
    Targets that are neither regular files nor missing are refused, since a
    device or FIFO cannot be written all or none.  Errors name the target.
    """
    plans = []
    for source, target in pairs:
        st = _stat_or_none(target)
        _refuse_unwritable(target, st)
        if st is not None and not stat.S_ISREG(st.st_mode):
            raise CommandError("%r is not a regular file; it is left as it is" % target)
        plans.append((source, target, _followed(target), st))

    staged = []
    try:
        for source, target, real, st in plans:
            staged.append(_Staged(real))
            _naming(target, staged[-1].create, st)
            _naming(target, _copy, source, staged[-1].fd)
            _naming(target, staged[-1].finish)
        _commit(staged, [plan[1] for plan in plans])
    finally:
        for new in staged:
            new.discard()  # nothing left once renamed


def _commit(staged, targets):
    kept = []  # (a second name of the old file, or None where there was none; the file's path)
    hold = held_back()
    with hold:
        try:
            for new, target in zip(staged, targets):
                old = None
                if os.path.lexists(new.target):
                    old = new.path + ".old"
                    _naming(target, _link, new.target, old)
                kept.append((old, new.target))
                _naming(target, os.rename, new.path, new.target)
            if hold.pending:
                raise KeyboardInterrupt
        except BaseException:
            _put_back(kept)
            raise
        finally:
            for old, _ in kept:
                _remove(old)
        for directory in sorted({new.directory for new in staged}):
            _sync_directory(directory)


def _link(path, second_name):
    os.link(path, second_name, follow_symlinks=False)  # a dangling link is kept as it is


def _put_back(kept):
    """The old files under their names again, and no new file where there was none."""
    for old, path in reversed(kept):
        try:
            if old is None:
                os.remove(path)
            else:
                os.rename(old, path)
        except FileNotFoundError:  # the new file had not been renamed there yet
            pass


def _remove(path):
    if path is not None:
        try:
            os.remove(path)
        except OSError:
            pass
