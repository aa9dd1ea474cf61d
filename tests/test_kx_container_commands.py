"""kx pack, unpack and info on real files, run as the operator runs them."""
import json
import os
import pty
import subprocess
import sys

import pytest

import libs.kx_container as kxc
from tests.kx_helpers import assert_one_line_error, kx_env, run_kx, start_kx, wait_for, interrupt

MiB = 1024 * 1024


@pytest.fixture
def model(tmp_path):
    """Configuration, weights and names files of 100, 5000 and 20 bytes."""
    files = {"net.cfg": os.urandom(100), "net.weights": os.urandom(5000), "net.names": b"cat\ndog\nbird\nfish\nfox\n"}
    for name, data in files.items():
        (tmp_path / name).write_bytes(data)
    return [str(tmp_path / n) for n in ("net.cfg", "net.weights", "net.names")], list(files.values())


def padded(data):
    return data + b" " * (-len(data) % 16)


@pytest.mark.parametrize("describe", [
    None,
    '{"name": "net", "classes": 5, "input": [416, 416]}',
    '{"flags": [true, false, null], "quote": "it\'s \\"net\\"", "text": "Stra\u00dfe \u20ac"}',
])
def test_pack_info_unpack_round_trip(model, tmp_path, describe):
    paths, contents = model
    out = tmp_path / "net.kx"
    extra = ["--describe", describe] if describe else []
    packed = run_kx("pack", *(paths + [out] + extra), root_path=tmp_path)
    assert packed.returncode == 0, packed.stderr
    assert packed.stdout.startswith("packed %s: version %s, %d bytes (configuration 112, weights 5008, names 32%s" % (
        out, "11" if describe else "01", out.stat().st_size, ", description " if describe else ")"))

    info = run_kx("info", out, root_path=tmp_path)
    assert info.returncode == 0, info.stderr
    rows = {line.split()[0]: line.split(None, 3)[1:] for line in info.stdout.splitlines()}
    assert rows["configuration"] == ["6", "112", "whole"]
    assert rows["weights"] == ["122", "5008", "whole, first 1024 bytes enciphered"]
    assert rows["names"] == ["5134", "32", "whole, 5 names"]
    if describe:
        assert "description    " + json.dumps(json.loads(describe)) in info.stdout.splitlines()
        assert "description    " + json.dumps(json.loads(describe)) in unpacked_lines(tmp_path, out)

    unpacked_dir = tmp_path / "unpacked"
    unpacked_dir.mkdir()
    unpacked = run_kx("unpack", out, "-o", unpacked_dir, root_path=tmp_path)
    assert unpacked.returncode == 0, unpacked.stderr
    for ext, data in zip((".cfg", ".weights", ".names"), contents):
        assert (unpacked_dir / ("net" + ext)).read_bytes() == padded(data)
        assert "net" + ext in unpacked.stdout
    assert sorted(os.listdir(str(unpacked_dir))) == ["net.cfg", "net.names", "net.weights"]


def unpacked_lines(tmp_path, container):
    target = tmp_path / "described"
    target.mkdir()
    return run_kx("unpack", container, "-o", target, root_path=tmp_path).stdout.splitlines()


def test_unpack_leaves_the_files_in_tmp_and_names_them(model, tmp_path):
    paths, contents = model
    out = tmp_path / "net.kx"
    assert run_kx("pack", *(paths + [out]), root_path=tmp_path).returncode == 0
    result = run_kx("unpack", out, root_path=tmp_path)
    assert result.returncode == 0, result.stderr
    files = [line.split()[1] for line in result.stdout.splitlines()]
    try:
        assert [open(f, "rb").read() for f in files] == [padded(c) for c in contents]
        assert all(f.startswith("/tmp/") for f in files)
    finally:
        for f in files:
            os.remove(f)


@pytest.mark.parametrize("cut, state", [
    (lambda size: size - 10, "cut off: 22 of 32 bytes present"),
    (lambda size: 3000, "cut off: 2878 of 5008 bytes present"),
    (lambda size: 4, "cut off: length field incomplete"),
])
def test_info_and_unpack_of_a_cut_off_container(model, tmp_path, cut, state):
    paths, _ = model
    out = tmp_path / "net.kx"
    assert run_kx("pack", *(paths + [out, "--no-seal"]), root_path=tmp_path).returncode == 0
    data = out.read_bytes()
    out.write_bytes(data[:cut(len(data))])

    info = run_kx("info", out, root_path=tmp_path)
    assert info.returncode == 1
    assert state in info.stdout and "cannot be unpacked" in info.stdout
    assert_one_line_error(run_kx("unpack", out, root_path=tmp_path), 1)  # a damaged container: a finding


def test_info_of_a_damaged_description(model, tmp_path):
    paths, _ = model
    out = tmp_path / "net.kx"
    assert run_kx("pack", *(paths + [out, "--describe", '{"a": 1}', "--no-seal"]),
                  root_path=tmp_path).returncode == 0
    data = bytearray(out.read_bytes())
    data[-1] ^= 0xFF  # the last cipher block of the description no longer deciphers to JSON
    out.write_bytes(bytes(data))
    info = run_kx("info", out, root_path=tmp_path)
    assert "description    unreadable: not readable JSON" in info.stdout
    assert info.returncode == 0  # the sections are all there; the application's reader would fail on it


def test_info_writes_nothing(model, tmp_path):
    paths, _ = model
    out = tmp_path / "net.kx"
    assert run_kx("pack", *(paths + [out, "--describe", "{}"]), root_path=tmp_path).returncode == 0
    before = set(os.listdir("/tmp")), set(os.listdir(str(tmp_path)))
    assert run_kx("info", out, root_path=tmp_path).returncode == 0
    assert not {n for n in os.listdir("/tmp") if n.endswith("cache1")} - before[0]
    assert set(os.listdir(str(tmp_path))) == before[1]


@pytest.mark.parametrize("args, message", [
    (["pack", "missing.cfg", "net.weights", "net.names", "x.kx"], "configuration 'missing.cfg' is not a file"),
    (["pack", "net.cfg", "net.weights", "net.names", "nodir/x.kx"], "does not exist"),
    (["pack", "net.cfg", "net.weights", "net.names", "x.kx", "--describe", "{oops"], "nor valid JSON"),
    (["pack", "net.cfg", "net.weights", "net.names", "x.kx", "--describe", "[1, 2]"], "must be a JSON object"),
    (["pack", "net.cfg", "net.weights", "net.names"], "required: OUT"),
    (["unpack", "missing.kx"], "container 'missing.kx' is not a file"),
    (["unpack", "net.cfg", "-o", "nodir/sub"], "output directory 'nodir/sub' cannot be made"),
    (["unpack", "net.cfg", "-o", "net.names"], "output directory 'net.names' is not a directory"),
    (["info"], "required: CONTAINER"),
    (["info", "."], "is not a file"),
    (["frobnicate"], "invalid choice"),
    ([], "required: COMMAND"),
])
def test_bad_input_is_one_line_and_status_2(model, tmp_path, args, message):
    result = run_kx(*args, root_path=tmp_path)
    assert_one_line_error(result)
    assert message in result.stderr
    assert not (tmp_path / "x.kx").exists()


def test_pack_replaces_through_a_link_and_keeps_the_mode(model, tmp_path):
    paths, _ = model
    real = tmp_path / "real.kx"
    real.write_bytes(b"old")
    os.chmod(str(real), 0o640)
    link = tmp_path / "net.kx"
    link.symlink_to(real)
    assert run_kx("pack", *(paths + [link, "--force"]), root_path=tmp_path).returncode == 0
    assert link.is_symlink() and real.stat().st_size == 5166 + 45 and (real.stat().st_mode & 0o777) == 0o640


def test_failed_pack_keeps_the_container_it_would_replace(model, tmp_path):
    paths, _ = model
    out = tmp_path / "net.kx"
    out.write_bytes(b"the earlier container")
    os.chmod(paths[1], 0)
    if os.access(paths[1], os.R_OK):
        pytest.skip("running as a user who reads every file")
    assert_one_line_error(run_kx("pack", *(paths + [out, "--force"]), root_path=tmp_path))
    assert out.read_bytes() == b"the earlier container"


def big_model(tmp_path, weights_mib, extra=0):
    (tmp_path / "big.cfg").write_bytes(b"[net]\n")
    (tmp_path / "big.names").write_bytes(b"a\n")
    with open(str(tmp_path / "big.weights"), "wb") as f:
        f.truncate(weights_mib * MiB + extra)  # sparse: quick to make, read like any file
    return [str(tmp_path / n) for n in ("big.cfg", "big.weights", "big.names")]


def writing_beside(process, directory, inputs):
    """Whether `process` holds a file in `directory` open that is none of `inputs`."""
    fds = "/proc/%d/fd" % process.pid
    try:
        names = os.listdir(fds)
    except OSError:
        return False
    for name in names:
        try:
            path = os.readlink(os.path.join(fds, name))
        except OSError:
            continue
        if path.startswith(str(directory) + os.sep) and path not in inputs:
            return True
    return False


def test_ctrl_c_during_pack_leaves_no_partial_file_and_the_old_container(tmp_path):
    paths = big_model(tmp_path, 300)
    out = tmp_path / "big.kx"
    out.write_bytes(b"the earlier container")
    process = start_kx("pack", *(paths + [out, "--force"]), root_path=tmp_path)
    # Interrupted once the copy has begun, that is when the command holds a
    # new file open beside OUT (an unnamed one where the file system has them).
    assert wait_for(lambda: writing_beside(process, tmp_path, paths) or process.poll() is not None)
    status, out_text, err = interrupt(process)
    if status == 0:
        pytest.skip("the pack finished before the interrupt arrived")
    assert status == 130, err
    assert "Traceback" not in err and err.strip().splitlines()[-1] == "kx: interrupted"
    assert out.read_bytes() == b"the earlier container"
    assert sorted(os.listdir(str(tmp_path))) == ["big.cfg", "big.kx", "big.names", "big.weights"]


def test_ctrl_c_during_unpack_leaves_no_unpacked_file(tmp_path):
    weights_size = 300 * MiB + 4093  # padded to a length no other container in /tmp is likely to have
    paths = big_model(tmp_path, 300, extra=4093)
    out = tmp_path / "big.kx"
    assert run_kx("pack", *(paths + [out]), root_path=tmp_path).returncode == 0
    target = tmp_path / "unpacked"
    target.mkdir()

    def unpacked_weights():
        return [n for n in os.listdir("/tmp") if n.endswith("cachedisk1") and
                os.path.getsize(os.path.join("/tmp", n)) == weights_size + 3]

    process = start_kx("unpack", out, "-o", target, root_path=tmp_path)
    # Interrupted once the weights are being written to /tmp.
    assert wait_for(lambda: unpacked_weights() or process.poll() is not None)
    status, _, err = interrupt(process)
    if status == 0:
        for name in os.listdir(str(target)):
            os.remove(str(target / name))
        pytest.skip("the unpack finished before the interrupt arrived")
    assert status == 130 and "Traceback" not in err, err
    assert os.listdir(str(target)) == [] and unpacked_weights() == []


def progress_hook_calls(tmp_path):
    """Whether this build's container calls its `progress` attribute."""
    for name in ("p.cfg", "p.weights", "p.names"):
        (tmp_path / name).write_bytes(b"x" * 100)
    calls = []
    box = kxc.kx_container()
    box.progress = lambda done, total: calls.append((done, total))
    import contextlib
    import io
    with contextlib.redirect_stdout(io.StringIO()):
        box.createContainer(*[str(tmp_path / n) for n in ("p.cfg", "p.weights", "p.names", "p.kx")])
    return bool(calls)


def run_on_terminal(args, root_path):
    """The command with its standard error on a pseudo-terminal; (status, terminal text)."""
    master, slave = pty.openpty()
    process = subprocess.Popen([sys.executable, "-m", "libs"] + [str(a) for a in args], cwd=str(root_path),
                               env=kx_env(root_path), stdout=subprocess.PIPE, stderr=slave)
    os.close(slave)
    chunks = []
    while True:
        try:
            chunk = os.read(master, 65536)
        except OSError:  # the terminal's other side has closed
            break
        if not chunk:
            break
        chunks.append(chunk)
    process.wait(timeout=120)
    os.close(master)
    return process.returncode, b"".join(chunks).decode("ascii", "replace")


def test_progress_bar_on_a_terminal_for_big_weights_only(tmp_path):
    if not progress_hook_calls(tmp_path):
        pytest.skip("this container build has no progress hook")
    paths = big_model(tmp_path, 65)
    out = tmp_path / "big.kx"
    status, terminal = run_on_terminal(["pack"] + paths + [out], tmp_path)
    assert status == 0
    assert "packing weights [" in terminal and "100%" in terminal and "65.0 MiB" in terminal

    status, terminal = run_on_terminal(["unpack", out, "-o", tmp_path, "--force"], tmp_path)
    assert status == 0 and "unpacking weights [" in terminal and "100%" in terminal

    # Not on a terminal, or weights of 64 MiB and less: no bar.
    piped = run_kx("pack", *(paths + [out, "--force"]), root_path=tmp_path)
    assert piped.returncode == 0 and piped.stderr == ""
    small = big_model(tmp_path, 64)
    status, terminal = run_on_terminal(["pack"] + small + [out, "--force"], tmp_path)
    assert status == 0 and terminal == ""


def test_info_json(model, tmp_path):
    paths, data = model
    out = tmp_path / "net.kx"
    assert run_kx("pack", *(paths + [out, "--describe", '{"name": "net"}']), root_path=tmp_path).returncode == 0
    result = run_kx("info", out, "--json", root_path=tmp_path)
    assert result.returncode == 0, result.stderr
    document = json.loads(result.stdout)
    assert document["version"] == "11" and document["has_description"] is True and document["whole"] is True
    assert [s["name"] for s in document["sections"]] == ["configuration", "weights", "names", "description"]
    assert [s["length"] for s in document["sections"][:3]] == [len(padded(d)) for d in data]
    assert document["names"] == ["cat", "dog", "bird", "fish", "fox"]
    assert document["description"] == {"name": "net"} and document["description_error"] is None
    # The seal is what follows the last section.
    assert document["size"] == out.stat().st_size and document["trailing"] == 45
    assert document["seal"]["state"] == "sealed" and len(document["seal"]["digest"]) == 64

    out.write_bytes(out.read_bytes()[:200])
    cut = run_kx("info", out, "--json", root_path=tmp_path)
    assert cut.returncode == 1 and json.loads(cut.stdout)["whole"] is False


def test_unpack_makes_the_output_directory(model, tmp_path):
    paths, data = model
    out = tmp_path / "net.kx"
    assert run_kx("pack", *(paths + [out]), root_path=tmp_path).returncode == 0
    result = run_kx("unpack", out, "-o", tmp_path / "model", root_path=tmp_path)
    assert result.returncode == 0, result.stderr
    assert sorted(os.listdir(str(tmp_path / "model"))) == ["net.cfg", "net.names", "net.weights"]
    assert (tmp_path / "model" / "net.weights").read_bytes() == padded(data[1])
