"""Where createContainer writes, and how: nodes that are not regular files are
written in place, hard-linked files stay one file, a replaced file keeps its
owner, group and mode, the replace is synced, and a container that could
never be read back is refused before anything is touched."""
import os
import select
import shutil
import stat
import subprocess
import sys
import tempfile
import threading
import time

import pytest

import libs.kx_container as kxc
from tests import reference_container as ref
from tests.container_helpers import make_file, model, run_python  # noqa: F401  (fixtures)


class Drain(threading.Thread):
    """Reads a FIFO (by path) or a pipe (by descriptor) to its end, never blocking in open."""

    def __init__(self, source):
        super().__init__(daemon=True)
        # Opened here, so the node read is the one there now.
        self.fd = os.open(source, os.O_RDONLY | os.O_NONBLOCK) if isinstance(source, str) else source
        self.data = b""
        self.start()

    def run(self):
        fd = self.fd
        deadline = time.monotonic() + 30
        try:
            while time.monotonic() < deadline:
                if select.select([fd], [], [], 0.1)[0]:
                    chunk = os.read(fd, 1 << 16)
                    if not chunk:
                        break
                    self.data += chunk
        finally:
            os.close(fd)


def snapshot(directory):
    """Every entry of `directory` with its inode, type, size and times, and the directory's own."""
    entries = {name: os.lstat(os.path.join(directory, name)) for name in os.listdir(directory)}
    entries[""] = os.lstat(directory)
    return {name: (st.st_ino, st.st_mode, st.st_size, st.st_mtime_ns) for name, st in entries.items()}


@pytest.mark.parametrize("kind", ["character device", "fifo", "link to a fifo", "link to a pipe's descriptor"])
def test_nodes_that_are_not_regular_files_are_written_in_place(model, tmp_path, kind):
    c_path = str(tmp_path / "c.kx")
    drain = pipe_end = None
    if kind == "character device":
        try:
            os.mknod(c_path, stat.S_IFCHR | 0o666, os.makedev(1, 3))  # a copy of /dev/null
        except PermissionError:
            pytest.skip("making device nodes is not permitted here")
    elif kind == "fifo":
        os.mkfifo(c_path)
        drain = Drain(c_path)
    elif kind == "link to a fifo":
        os.mkfifo(str(tmp_path / "fifo"))
        os.symlink("fifo", c_path)
        drain = Drain(str(tmp_path / "fifo"))
    else:
        read_end, pipe_end = os.pipe()
        os.symlink("/proc/self/fd/%d" % pipe_end, c_path)
        drain = Drain(read_end)
    before = snapshot(str(tmp_path))

    kxc.kx_container().createContainer(*model.paths, c_path)

    if pipe_end is not None:
        os.close(pipe_end)
    after = snapshot(str(tmp_path))
    # No temporary file left, and every node the same, of the same type.
    assert {name: entry[:2] for name, entry in after.items()} == {name: entry[:2] for name, entry in before.items()}
    if drain:
        drain.join()
        assert drain.data == ref.container_bytes(*model.contents)


def test_hard_linked_container_stays_one_file(model, tmp_path):
    c_path = tmp_path / "c.kx"
    c_path.write_bytes(b"old container")
    os.link(str(c_path), str(tmp_path / "released.kx"))
    inode = os.stat(str(c_path)).st_ino

    kxc.kx_container().createContainer(*model.paths, str(c_path))

    st = os.stat(str(c_path))
    assert (st.st_ino, st.st_nlink) == (inode, 2)
    assert (tmp_path / "released.kx").read_bytes() == ref.container_bytes(*model.contents)
    assert sorted(os.listdir(str(tmp_path))) == ["c.kx", "net.cfg", "net.names", "net.weights", "released.kx"]


@pytest.mark.skipif(os.geteuid() != 0, reason="giving a file to another owner needs root")
def test_replaced_container_keeps_owner_group_and_mode(model, tmp_path):
    c_path = tmp_path / "c.kx"
    c_path.write_bytes(b"old container")
    os.chown(str(c_path), 4321, 8765)
    os.chmod(str(c_path), 0o640)
    inode = os.stat(str(c_path)).st_ino

    kxc.kx_container().createContainer(*model.paths, str(c_path))

    st = os.stat(str(c_path))
    assert st.st_ino != inode  # replaced, not written over
    assert (st.st_uid, st.st_gid, stat.S_IMODE(st.st_mode)) == (4321, 8765, 0o640)
    assert c_path.read_bytes() == ref.container_bytes(*model.contents)


@pytest.mark.skipif(os.geteuid() != 0, reason="needs root to act as another user")
def test_a_user_keeps_the_group_where_only_that_is_permitted(model):
    """A user may give a file a group of their own, but not another owner."""
    work = tempfile.mkdtemp(prefix="kx-owner-")
    try:
        os.chmod(work, 0o777)
        for path in model.paths:
            shutil.copy(path, work)
        c_path = os.path.join(work, "c.kx")
        with open(c_path, "wb") as f:
            f.write(b"old container")
        os.chown(c_path, 0, 8765)
        os.chmod(c_path, 0o664)
        done = run_python(
            "import os, sys\n"
            "sys.path.insert(0, sys.argv[1]); import libs.kx_container as k\n"
            "os.setgroups([8765]); os.setgid(65534); os.setuid(65534)\n"
            "d = sys.argv[2]\n"
            "k.kx_container().createContainer(*[os.path.join(d, n) for n in ('net.cfg', 'net.weights', 'net.names', 'c.kx')])",
            work)
        assert done.returncode == 0, done.stderr
        st = os.stat(c_path)
        assert (st.st_uid, st.st_gid, stat.S_IMODE(st.st_mode)) == (65534, 8765, 0o664)
        assert sorted(os.listdir(work)) == ["c.kx", "net.cfg", "net.names", "net.weights"]
    finally:
        shutil.rmtree(work)


SYNC_LOG_SHIM = r"""
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

static void note(const char *line) {
    const char *path = getenv("KX_SYNC_LOG");
    int fd = path ? open(path, O_WRONLY | O_APPEND | O_CREAT, 0600) : -1;
    if (fd >= 0) { dprintf(fd, "%s\n", line); close(fd); }
}

int fsync(int fd) {
    static int (*real)(int);
    if (!real) real = (int (*)(int))dlsym(RTLD_NEXT, "fsync");
    char link[64], target[4096], line[4200];
    struct stat st;
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    ssize_t n = readlink(link, target, sizeof target - 1);
    target[n > 0 ? n : 0] = 0;
    fstat(fd, &st);
    snprintf(line, sizeof line, "fsync %s %s", S_ISDIR(st.st_mode) ? "directory" : "file", target);
    note(line);
    return real(fd);
}

int rename(const char *from, const char *to) {
    static int (*real)(const char *, const char *);
    if (!real) real = (int (*)(const char *, const char *))dlsym(RTLD_NEXT, "rename");
    char line[4200];
    snprintf(line, sizeof line, "rename %s", to);
    note(line);
    return real(from, to);
}
"""


@pytest.fixture(scope="module")
def sync_log_shim(tmp_path_factory):
    """A preloaded library that logs every fsync and rename of the process."""
    compiler = shutil.which("cc") or shutil.which("gcc")
    if not compiler:
        pytest.skip("no C compiler to build the sync log")
    work = tmp_path_factory.mktemp("shim")
    (work / "shim.c").write_text(SYNC_LOG_SHIM)
    subprocess.run([compiler, "-shared", "-fPIC", "-o", str(work / "shim.so"), str(work / "shim.c"), "-ldl"],
                   check=True)
    return str(work / "shim.so")


def test_replace_is_synced_before_the_rename_and_the_directory_after(model, tmp_path, sync_log_shim):
    c_path = tmp_path / "c.kx"
    c_path.write_bytes(b"old container")
    log = tmp_path / "sync.log"
    env = dict(os.environ, KX_SYNC_LOG=str(log),
               LD_PRELOAD=" ".join(filter(None, [os.environ.get("LD_PRELOAD"), sync_log_shim])))
    done = run_python("import sys; sys.path.insert(0, sys.argv[1]); import libs.kx_container as k\n"
                      "k.kx_container().createContainer(*sys.argv[2:])", *model.paths, c_path, env=env)
    assert done.returncode == 0, done.stderr
    events = [line.split(" ", 2) for line in log.read_text().splitlines()]
    assert [event[:2] for event in events] == [["fsync", "file"], ["rename", str(c_path)], ["fsync", "directory"]]
    assert events[2][2] == str(tmp_path)
    assert c_path.read_bytes() == ref.container_bytes(*model.contents)


@pytest.mark.parametrize("target", ["missing", "existing", "link to an existing file"])
def test_names_that_could_never_be_read_back_are_refused_before_the_container_is_touched(
        make_file, tmp_path, target):
    paths = [make_file("net.cfg", b"x" * 100), make_file("net.weights", b"y" * 5000),
             make_file("net.names", b"person\n\xff\xfe car\n")]
    c_path = tmp_path / "c.kx"
    if target == "existing":
        c_path.write_bytes(b"old container")
    elif target == "link to an existing file":
        (tmp_path / "v1.kx").write_bytes(b"old container")
        os.symlink("v1.kx", str(c_path))
    before = snapshot(str(tmp_path))
    time.sleep(0.01)  # so that a touched file or directory would show a new time

    with pytest.raises(UnicodeDecodeError):
        kxc.kx_container().createContainer(*paths, str(c_path))

    assert snapshot(str(tmp_path)) == before
