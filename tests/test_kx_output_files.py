"""Where kx pack, kx grab and kx unpack -o write, and what they leave behind
when they cannot: the container library's rules for what a write replaces."""
import ctypes
import errno
import os
import resource
import select
import shutil
import signal
import stat
import subprocess
import tempfile

import cv2
import numpy as np
import pytest

from libs.kx_cli import main as kx_main
from libs.kx_cli import output_files
from tests import reference_container as ref
from tests.kx_helpers import (
    SIMULATORS, assert_one_line_error, interrupt, kx_argv, kx_env, run_kx, start_kx, wait_for)
from tests.test_container_writing import Drain, snapshot

GRAB = ["grab", "0815-0000", "--maker", "basler", "-o"]
MiB = 1024 * 1024
# Weights of the new container: a length no other unpacked file in /tmp is likely to have.
NEW_WEIGHTS = 3 * MiB + 4091


@pytest.fixture
def model(tmp_path):
    """A model's three files; `contents` as they were written."""
    contents = (os.urandom(100), os.urandom(5000), b"cat\ndog\n")
    paths = []
    for name, data in zip(("net.cfg", "net.weights", "net.names"), contents):
        (tmp_path / name).write_bytes(data)
        paths.append(str(tmp_path / name))
    return paths, contents


def command(kind, model, out, *options):
    return (["pack"] + model[0] + [out] if kind == "pack" else GRAB + [out]) + list(options)


def output_name(kind):
    return "out.kx" if kind == "pack" else "out.png"


def check_written(kind, model, data):
    if kind == "pack":
        expected = ref.container_bytes(*model[1])  # kx pack seals: the sections, then the seal
        assert data[:len(expected)] == expected and data[len(expected):].startswith(b"\x89KX-SEAL")
    else:
        image = cv2.imdecode(np.frombuffer(data, np.uint8), cv2.IMREAD_COLOR)
        assert image is not None and image.ndim == 3


def run_as(args, root_path, cwd, preexec_fn=None):
    return subprocess.run(kx_argv(*args), cwd=str(cwd), env=kx_env(root_path, HOME=str(root_path)),
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, universal_newlines=True,
                          timeout=120, preexec_fn=preexec_fn)


@pytest.mark.parametrize("kind", ["pack", "grab"])
@pytest.mark.parametrize("node", ["character device", "fifo"])
def test_nodes_that_are_not_regular_files_are_written_in_place(model, tmp_path, kind, node):
    out = str(tmp_path / output_name(kind))
    drain = None
    if node == "character device":
        try:
            os.mknod(out, stat.S_IFCHR | 0o666, os.makedev(1, 3))  # a copy of /dev/null
        except PermissionError:
            pytest.skip("making device nodes is not permitted here")
    else:
        os.mkfifo(out)
        drain = Drain(out)
    before = snapshot(str(tmp_path))

    result = run_kx(*command(kind, model, out), root_path=tmp_path)

    assert result.returncode == 0, result.stderr
    after = snapshot(str(tmp_path))
    after.pop("logs", None), after.pop("genicam_xml_cache", None)  # the camera's own
    assert {name: entry[:2] for name, entry in after.items() if name} == \
        {name: entry[:2] for name, entry in before.items() if name}
    if drain:
        drain.join()
        check_written(kind, model, drain.data)


def test_a_fifo_whose_reader_leaves_early_is_a_failure_that_names_it(tmp_path):
    (tmp_path / "net.cfg").write_bytes(b"[net]\n")
    (tmp_path / "net.weights").write_bytes(os.urandom(4 * MiB))  # far more than a pipe holds
    (tmp_path / "net.names").write_bytes(b"cat\n")
    out = str(tmp_path / "out.kx")
    os.mkfifo(out)
    reader = os.open(out, os.O_RDONLY | os.O_NONBLOCK)

    process = subprocess.Popen(kx_argv("pack", "net.cfg", "net.weights", "net.names", out), cwd=str(tmp_path),
                               env=kx_env(tmp_path), stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                               universal_newlines=True)
    assert select.select([reader], [], [], 60)[0]  # the command has begun to write
    os.read(reader, 10)
    os.close(reader)
    out_text, err = process.communicate(timeout=120)

    assert process.returncode == 1 and out_text == "", err
    assert err == "kx: error: the reader of %r went away before the whole file was written\n" % out


@pytest.mark.skipif(os.geteuid() != 0, reason="giving a file to another owner needs root")
@pytest.mark.parametrize("kind", ["pack", "grab"])
def test_a_replaced_output_keeps_owner_group_and_mode(model, tmp_path, kind):
    out = tmp_path / output_name(kind)
    out.write_bytes(b"old")
    os.chown(str(out), 65534, 65534)
    os.chmod(str(out), 0o640)

    result = run_kx(*command(kind, model, out, "--force"), root_path=tmp_path)

    assert result.returncode == 0, result.stderr
    st = out.stat()
    assert (st.st_uid, st.st_gid, stat.S_IMODE(st.st_mode)) == (65534, 65534, 0o640)
    check_written(kind, model, out.read_bytes())


@pytest.mark.parametrize("kind", ["pack", "grab"])
def test_a_new_output_gets_the_mode_of_the_umask(model, tmp_path, kind):
    out = tmp_path / output_name(kind)
    result = run_as(command(kind, model, out), tmp_path, tmp_path, preexec_fn=lambda: os.umask(0o027))
    assert result.returncode == 0, result.stderr
    assert stat.S_IMODE(out.stat().st_mode) == 0o640


def without_permission_override():
    libc = ctypes.CDLL(None, use_errno=True)
    for capability in (1, 2):  # CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH
        if libc.prctl(24, capability, 0, 0, 0) != 0:  # PR_CAPBSET_DROP
            raise OSError(ctypes.get_errno(), "prctl")


@pytest.mark.parametrize("kind", ["pack", "grab"])
def test_a_read_only_output_is_refused(model, kind):
    """As open() refuses it."""
    work = tempfile.mkdtemp(prefix="kx-readonly-")
    try:
        os.chmod(work, 0o777)
        paths = [shutil.copy(path, work) for path in model[0]]
        out = os.path.join(work, output_name(kind))
        with open(out, "wb") as f:
            f.write(b"released, not to be replaced")
        os.chmod(out, 0o444)
        # Root writes every file: the command runs as root without the
        # capabilities that override file permissions.
        drop = without_permission_override if os.geteuid() == 0 else None

        result = run_as(command(kind, (paths, model[1]), out, "--force"), work, work, preexec_fn=drop)

        assert_one_line_error(result, 1)
        assert "Permission denied: %r" % out in result.stderr
        with open(out, "rb") as f:
            assert f.read() == b"released, not to be replaced"
        assert not [n for n in os.listdir(work) if n.startswith(".")]
    finally:
        shutil.rmtree(work)


@pytest.mark.parametrize("args, message", [
    (["pack", "net.cfg", "net.weights", "net.names", ""], "OUT is empty"),
    (["pack", "net.cfg", "net.weights", "net.names", "."], "OUT '.' is a directory"),
    (["pack", "net.cfg", "net.weights", "net.names", "sub"], "OUT 'sub' is a directory"),
    (["pack", "net.cfg", "net.weights", "net.names", "new/"], "OUT 'new/' is a directory"),
    (["pack", "missing.cfg", "net.weights", "net.names", ""], "OUT is empty"),
    (GRAB + [""], "output is empty"),
    (GRAB + ["sub"], "output 'sub' is a directory"),
])
def test_an_empty_or_directory_output_is_one_line_before_any_work(model, tmp_path, args, message):
    work = tmp_path / "work"
    work.mkdir()
    for path in model[0]:
        shutil.copy(path, str(work))
    (work / "sub").mkdir()
    (tmp_path / "logs").mkdir()
    before = snapshot(str(tmp_path)), snapshot(str(work))

    result = run_kx(*args, root_path=tmp_path, cwd=work)

    assert_one_line_error(result)
    assert message in result.stderr and result.stdout == ""
    assert (snapshot(str(tmp_path)), snapshot(str(work))) == before


# kx unpack -o DIR over an earlier model in DIR.

@pytest.fixture
def earlier_and_new(tmp_path):
    """DIR with the model unpacked from an earlier net.kx, and a new net.kx of other content."""
    def pack(directory, seed):
        directory.mkdir()
        files = []
        for name, data in (("net.cfg", os.urandom(300)), ("net.weights", os.urandom(NEW_WEIGHTS - 4091 + seed)),
                           ("net.names", ("class %d\n" % seed).encode("ascii") * 5)):
            (directory / name).write_bytes(data)
            files.append(str(directory / name))
        assert run_kx("pack", *files + [directory / "net.kx"], root_path=tmp_path).returncode == 0
        return str(directory / "net.kx")

    earlier, new = pack(tmp_path / "earlier", 0), pack(tmp_path / "new", 4091)
    target = tmp_path / "DIR"
    target.mkdir()
    assert run_kx("unpack", earlier, "-o", target, root_path=tmp_path).returncode == 0
    assert sorted(os.listdir(str(target))) == ["net.cfg", "net.names", "net.weights"]
    return str(target), new


def state(directory):
    """What a directory holds: every entry as snapshot() gives it, with its content.
    The directory's own time is left out: a temporary file in it changes that."""
    entries = snapshot(directory)
    del entries[""]
    contents = {name: open(os.path.join(directory, name), "rb").read() for name in os.listdir(directory)}
    return entries, contents


def tmp_unpacked():
    """Unpacked weights of the new container left in /tmp."""
    return [name for name in os.listdir("/tmp") if name.endswith("cachedisk1")
            and os.path.getsize(os.path.join("/tmp", name)) == NEW_WEIGHTS + 5]


def fail_on_call(number, failure):
    """A stand-in for `work` that fails on its `number`th call and otherwise does what it did."""
    def install(module, name):
        real = getattr(module, name)
        calls = []

        def stand_in(*args):
            calls.append(args)
            if len(calls) == number:
                failure()
            return real(*args)
        return stand_in
    return install


def raise_(error):
    def fail():
        raise error
    return fail


def ctrl_c():
    os.kill(os.getpid(), signal.SIGINT)


@pytest.mark.parametrize("where, number, failure, status, names", [
    ("copy", 2, raise_(KeyboardInterrupt()), 130, None),
    ("copy", 3, raise_(OSError(errno.ENOSPC, os.strerror(errno.ENOSPC))), 1, "net.names"),
    ("rename", 2, raise_(OSError(errno.EIO, os.strerror(errno.EIO))), 1, "net.weights"),
    ("rename", 3, raise_(OSError(errno.EXDEV, os.strerror(errno.EXDEV))), 1, "net.names"),
    ("rename", 2, ctrl_c, 130, None),  # a real Ctrl-C while the new files take the old ones' places
])
def test_failed_unpack_leaves_the_earlier_model_in_dir_as_it_was(
        earlier_and_new, monkeypatch, capsys, where, number, failure, status, names):
    target, container = earlier_and_new
    before = state(target)
    monkeypatch.setattr(kx_main, "terminate_as_interrupt", lambda: None)  # pytest's own SIGTERM stays
    if where == "copy":
        monkeypatch.setattr(output_files, "_copy", fail_on_call(number, failure)(output_files, "_copy"))
    else:
        monkeypatch.setattr(os, "rename", fail_on_call(number, failure)(os, "rename"))

    assert kx_main.main(["unpack", container, "-o", target, "--force"]) == status

    monkeypatch.undo()
    err = capsys.readouterr().err
    assert state(target) == before
    assert tmp_unpacked() == []
    if names:
        assert len(err.splitlines()) == 1 and err.rstrip().endswith(": %r" % os.path.join(target, names))


@pytest.fixture
def small_disk(tmp_path):
    """A 2 MiB file system of its own, where mounting one is permitted."""
    mount_point = tmp_path / "small"
    mount_point.mkdir()
    done = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=2m", "tmpfs", str(mount_point)],
                          stdout=subprocess.PIPE, stderr=subprocess.STDOUT, universal_newlines=True)
    if done.returncode != 0:
        pytest.skip("mounting a small file system is not permitted here: %s" % done.stdout.strip())
    yield str(mount_point)
    subprocess.run(["umount", str(mount_point)], check=True)


def test_full_disk_during_unpack_names_the_file_in_dir_and_keeps_the_earlier_model(
        tmp_path, small_disk, earlier_and_new):
    _, container = earlier_and_new
    first = tmp_path / "first"
    first.mkdir()
    for name, data in (("net.cfg", os.urandom(100)), ("net.weights", os.urandom(500 * 1024)),
                       ("net.names", b"first\n")):
        (first / name).write_bytes(data)
    files = [str(first / n) for n in ("net.cfg", "net.weights", "net.names")]
    assert run_kx("pack", *files + [first / "net.kx"], root_path=tmp_path).returncode == 0
    assert run_kx("unpack", first / "net.kx", "-o", small_disk, root_path=tmp_path).returncode == 0
    before = state(small_disk)

    result = run_kx("unpack", container, "-o", small_disk, "--force", root_path=tmp_path)  # 3 MiB of weights

    assert_one_line_error(result, 1)
    assert "No space left on device: %r" % os.path.join(small_disk, "net.weights") in result.stderr
    assert state(small_disk) == before
    assert tmp_unpacked() == []


def test_failure_while_unpacking_into_tmp_names_the_file_in_dir(tmp_path, earlier_and_new):
    """A limit on file size stands in for a full /tmp: the library fails on its weights there."""
    target, container = earlier_and_new
    before = state(target)

    def limit_file_size():
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)  # the write fails instead of ending the process
        resource.setrlimit(resource.RLIMIT_FSIZE, (MiB, MiB))

    result = run_as(["unpack", container, "-o", target, "--force"], tmp_path, tmp_path,
                    preexec_fn=limit_file_size)

    assert_one_line_error(result, 1)
    assert "could not unpack %r: File too large in /tmp" % os.path.join(target, "net.weights") in result.stderr
    assert state(target) == before
    assert tmp_unpacked() == []


def test_ctrl_c_while_the_files_are_copied_into_dir_keeps_the_earlier_model(tmp_path, earlier_and_new):
    target, _ = earlier_and_new
    big = tmp_path / "big"
    big.mkdir()
    (big / "net.cfg").write_bytes(b"[net]\n")
    (big / "net.names").write_bytes(b"a\n")
    with open(str(big / "net.weights"), "wb") as f:
        f.truncate(300 * MiB)  # sparse: quick to make, read like any file
    files = [str(big / n) for n in ("net.cfg", "net.weights", "net.names")]
    assert run_kx("pack", *files + [big / "net.kx"], root_path=tmp_path).returncode == 0
    before = state(target)

    process = start_kx("unpack", big / "net.kx", "-o", target, "--force", root_path=tmp_path)
    # Interrupted once the weights are being copied into DIR under their temporary name.
    assert wait_for(lambda: any(n.startswith(".net.weights.") for n in os.listdir(target))
                    or process.poll() is not None)
    status, _, err = interrupt(process)
    if status == 0:
        pytest.skip("the unpack finished before the interrupt arrived")
    assert status == 130 and err.strip().splitlines()[-1] == "kx: interrupted", err
    assert state(target) == before


def test_failed_unpack_into_a_dir_it_made_leaves_no_dir(earlier_and_new, monkeypatch):
    _, container = earlier_and_new
    target = os.path.join(os.path.dirname(container), "made")
    monkeypatch.setattr(kx_main, "terminate_as_interrupt", lambda: None)
    monkeypatch.setattr(output_files, "_copy", fail_on_call(2, raise_(KeyboardInterrupt()))(output_files, "_copy"))

    assert kx_main.main(["unpack", container, "-o", target]) == 130

    assert not os.path.lexists(target)


def test_ctrl_c_as_a_temporary_file_is_opened_leaves_nothing(earlier_and_new, monkeypatch):
    """The interrupt lands just after the open made the file, before its name is kept."""
    target, container = earlier_and_new
    before = state(target)
    real_open = os.open

    def opened_then_interrupted(path, *args, **kwargs):
        fd = real_open(path, *args, **kwargs)
        if os.path.dirname(str(path)) == target and os.path.basename(str(path)).startswith(".net.weights."):
            raise KeyboardInterrupt
        return fd

    monkeypatch.setattr(kx_main, "terminate_as_interrupt", lambda: None)
    monkeypatch.setattr(os, "open", opened_then_interrupted)

    assert kx_main.main(["unpack", container, "-o", target, "--force"]) == 130

    monkeypatch.undo()
    assert state(target) == before


# An output that exists already is kept unless --force is given.

def existing_output(kind, tmp_path, model):
    """(the command's arguments, the output it would replace) with that output in place."""
    from tests.test_geotag import write_recording

    if kind in ("pack", "grab"):
        out = tmp_path / output_name(kind)
        return command(kind, model, out), out
    if kind == "unpack -o":
        run_kx("pack", *model[0] + [tmp_path / "net.kx"], root_path=tmp_path)
        (tmp_path / "DIR").mkdir()
        return ["unpack", tmp_path / "net.kx", "-o", tmp_path / "DIR"], tmp_path / "DIR" / "net.names"
    write_recording(str(tmp_path / "drive.mcap"), [("basler/1", 0.05)])
    args = ["export", tmp_path / "drive.mcap", "--frames", tmp_path / "frames", "--track", tmp_path / "path.gpx"]
    if kind == "export --track":
        return args, tmp_path / "path.gpx"
    (tmp_path / "frames").mkdir()
    return args, tmp_path / "frames" / ("index.csv" if kind == "export index" else "basler+1_000001.jpg")


@pytest.mark.parametrize("kind", ["pack", "grab", "unpack -o", "export --track", "export index", "export frame"])
@pytest.mark.parametrize("existing", ["file", "dangling link"])
def test_an_existing_output_is_replaced_only_with_force(model, tmp_path, kind, existing):
    args, out = existing_output(kind, tmp_path, model)
    if existing == "file":
        out.write_bytes(b"the earlier output")
    else:
        out.symlink_to(tmp_path / "nowhere")
    before = snapshot(str(out.parent))

    refused = run_kx(*args, root_path=tmp_path, launcher=SIMULATORS)

    assert_one_line_error(refused, 2)
    assert "%r %s; give --force to replace it" % (
        str(out), "exists already" if existing == "file" else "is a link to nothing") in refused.stderr
    assert snapshot(str(out.parent)) == before
    if existing == "file":
        assert out.read_bytes() == b"the earlier output"

    replaced = run_kx(*args + ["--force"], root_path=tmp_path, launcher=SIMULATORS)

    assert replaced.returncode == 0, replaced.stderr
    assert os.path.exists(str(out)) and out.read_bytes() != b"the earlier output"
