"""Damaged containers and failed extractions: a container cut anywhere is an
error that names the cut field, a failed extraction removes the files it
created (and only those), and cleanup removes only what its object unpacked."""
import os
import random
import signal
import sys

import pytest

import libs.kx_container as kxc
from tests import reference_container as ref
from tests.container_helpers import (  # noqa: F401  (fixtures)
    FixedClock, make_file, model, payload, run_python, tmp_files, unpacked, unpacked_names)


def fields(version, sizes):
    """(name, width) of every field of a container whose sections have `sizes` bytes."""
    names = ["configuration", "weights", "names"] + (["description"] if version == b"\x11" else [])
    layout = [("header", 2)]
    for name, size in zip(names, sizes):
        layout += [(name + " length", 4), (name + " section", size)]
    return layout


@pytest.mark.parametrize("version", [b"\x01", b"\x11"])
def test_a_container_cut_anywhere_is_refused_naming_the_field(tmp_path, capsys, version):
    contents = (payload(17, 1), payload(1100, 2), b"cat\ndog\n")
    data = ref.container_bytes(*contents, version=version, description={"a": 1})
    sizes = [32, 1104, 16, 16]
    c_path = str(tmp_path / "c")
    box = kxc.kx_container()
    at = 0
    for field, width in fields(version, sizes):
        for held in range(width):
            with open(c_path, "wb") as f:
                f.write(data[:at + held])
            with pytest.raises(ValueError) as err:
                box.extractContainer(c_path)
            assert str(err.value) == "container is truncated in the %s: %d of %d bytes" % (field, held, width)
            assert not any(os.path.lexists(p) for p in tmp_files(box))
        at += width
    assert at == len(data)
    assert "done." not in capsys.readouterr().out


@pytest.mark.parametrize("trailer", [b"\x00", b"trailing bytes " * 100], ids=["one byte", "many bytes"])
def test_bytes_after_the_last_section_are_allowed(model, tmp_path, unpacked, trailer):
    (tmp_path / "c").write_bytes(ref.container_bytes(*model.contents) + trailer)
    box = kxc.kx_container()
    unpacked.append(box)
    box.extractContainer(str(tmp_path / "c"))
    assert [open(p, "rb").read() for p in tmp_files(box)] == [ref.pad(c) for c in model.contents]


@pytest.fixture
def fixed_clock(monkeypatch):
    now = 1700000000.0 + random.random()
    monkeypatch.setattr(kxc, "time", FixedClock(now))
    yield unpacked_names(now)
    for path in unpacked_names(now):
        if os.path.lexists(path):
            os.remove(path)


@pytest.mark.parametrize("taken", [1, 2])
def test_a_failed_extraction_removes_the_files_it_created_and_only_those(model, tmp_path, fixed_clock, taken):
    kxc.kx_container().createContainer(*model.paths, str(tmp_path / "c"))
    with open(fixed_clock[taken], "wb") as f:
        f.write(b"someone else's")

    with pytest.raises(FileExistsError) as err:
        kxc.kx_container().extractContainer(str(tmp_path / "c"))

    assert err.value.filename == fixed_clock[taken]
    assert [os.path.exists(p) for p in fixed_clock] == [i == taken for i in range(3)]
    assert open(fixed_clock[taken], "rb").read() == b"someone else's"


@pytest.mark.parametrize("limit", [0, 3000])
def test_a_write_failure_while_unpacking_leaves_nothing(model, tmp_path, limit):
    """A file-size limit stops the unpacked configuration (0) or weights (3000) half-way."""
    kxc.kx_container().createContainer(*model.paths, str(tmp_path / "c"))
    now = 1700000000.0 + random.random()
    script = r"""
import resource, signal, sys
sys.path.insert(0, sys.argv[1])
import libs.kx_container as k
from tests.container_helpers import FixedClock
k.time = FixedClock(float(sys.argv[3]))
signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
resource.setrlimit(resource.RLIMIT_FSIZE, (int(sys.argv[4]), resource.RLIM_INFINITY))
try:
    k.kx_container().extractContainer(sys.argv[2])
except OSError as e:
    print("errno", e.errno, e.filename)
"""
    try:
        done = run_python(script, tmp_path / "c", repr(now), limit)
        names = unpacked_names(now)
        failed = names[0] if limit == 0 else names[1]
        assert "errno 27 %s" % failed in done.stdout, done.stderr  # EFBIG
        assert not any(os.path.lexists(p) for p in names)
    finally:
        for path in unpacked_names(now):
            if os.path.lexists(path):
                os.remove(path)


def test_cleanup_leaves_a_file_that_someone_else_put_under_a_name(model, tmp_path, fixed_clock):
    kxc.kx_container().createContainer(*model.paths, str(tmp_path / "c"))
    with open(fixed_clock[1], "wb") as f:
        f.write(b"someone else's")
    box = kxc.kx_container()
    with pytest.raises(FileExistsError):
        box.extractContainer(str(tmp_path / "c"))

    box.cleanup()

    assert open(fixed_clock[1], "rb").read() == b"someone else's"


def test_cleanup_leaves_a_file_that_replaced_an_unpacked_one(model, tmp_path, unpacked):
    kxc.kx_container().createContainer(*model.paths, str(tmp_path / "c"))
    box = kxc.kx_container()
    unpacked.append(box)
    box.extractContainer(str(tmp_path / "c"))
    os.remove(box.tmp_weight)
    with open(box.tmp_weight, "wb") as f:
        f.write(b"someone else's")

    box.cleanup()

    assert [os.path.exists(p) for p in tmp_files(box)] == [False, True, False]
    assert open(box.tmp_weight, "rb").read() == b"someone else's"


def test_cleanup_leaves_what_another_object_unpacked(model, tmp_path, unpacked):
    kxc.kx_container().createContainer(*model.paths, str(tmp_path / "c"))
    owner, other = kxc.kx_container(), kxc.kx_container()
    unpacked.append(owner)
    owner.extractContainer(str(tmp_path / "c"))
    other.tmp_cfg, other.tmp_weight, other.tmp_names = tmp_files(owner)

    other.cleanup()
    assert all(os.path.exists(p) for p in tmp_files(owner))
    owner.cleanup()
    assert not any(os.path.exists(p) for p in tmp_files(owner))
