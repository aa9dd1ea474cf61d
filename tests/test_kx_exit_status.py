"""Each exit status of kx means one thing, whichever subcommand gives it:
0 done, 1 the command ran and found a problem, 2 usage or bad arguments,
130 Ctrl-C."""
import os
import time

import pytest

from simulated_devices.ubx_receiver import SimulatedReceiver
from tests.kx_helpers import SIMULATORS, interrupt, kx_env, read_line, run_kx, start_kx, without_pyubx2_env
from tests.shared_data import RECEIVER_CAPTURES as CAPTURES


@pytest.fixture
def box(tmp_path):
    """A model, its container, a cut-off copy, and a silent receiver on a pseudo-terminal."""
    for name, data in (("net.cfg", b"[net]\n"), ("net.weights", os.urandom(3000)), ("net.names", b"cat\ndog\n")):
        (tmp_path / name).write_bytes(data)
    assert run_kx("pack", "net.cfg", "net.weights", "net.names", "net.kx", root_path=tmp_path).returncode == 0
    (tmp_path / "cut.kx").write_bytes((tmp_path / "net.kx").read_bytes()[:1000])
    with SimulatedReceiver(baudrate=None) as receiver:
        yield tmp_path, receiver.port


# (arguments, launcher, extra environment, status); PORT stands for the silent receiver.
CASES = [
    # usage and bad arguments
    ([], None, None, 2),
    (["frobnicate"], None, None, 2),
    (["pack", "missing.cfg", "net.weights", "net.names", "x.kx"], None, None, 2),
    (["unpack", "net.kx", "-o", "nodir/sub"], None, None, 2),
    (["info", "missing.kx"], None, None, 2),
    (["info", "net.kx", "--frobnicate"], None, None, 2),
    (["cameras", "--frobnicate"], None, None, 2),
    (["grab", "0815-0000", "--timeout", "-1"], None, None, 2),
    (["gps", "--count", "none"], None, None, 2),
    (["doctor", "--frobnicate"], None, None, 2),
    (["simulate", "gnss", "--replay", "missing.ubx"], None, None, 2),
    (["simulate", "gnss", "--rate", "0"], None, None, 2),
    (["simulate", "gnss", "--replay", "missing.ubx", "--host-clock"], None, None, 2),  # the drive's alone
    # ran, and found a problem
    (["unpack", "cut.kx"], None, None, 1),  # a damaged container
    (["info", "cut.kx"], None, None, 1),
    (["info", "cut.kx", "--json"], None, None, 1),
    (["grab", "0815-0099"], None, None, 1),  # no camera
    (["grab", "40000003", "--timeout", "2"], SIMULATORS, {"KX_BASLER_STANDIN": "silent"}, 1),  # no frame in time
    (["grab", "50-0536", "--maker", "alliedvision"], None, None, 1),  # a missing SDK (vimba)
    (["cameras"], None, None, 1),  # a missing SDK (vimba)
    (["gps", "--port", "PORT", "--seconds", "1"], SIMULATORS, None, 1),  # no fix
    (["gps", "--port", "missing-tty"], SIMULATORS, None, 1),  # no receiver
    (["gps", "--port", "PORT"], None, "no pyubx2", 1),  # a missing package
    (["doctor", "--port", "missing-tty"], None, None, 1),
    # done
    (["info", "net.kx"], None, None, 0),
    (["unpack", "net.kx", "-o", "out"], None, None, 0),
    (["cameras"], SIMULATORS, {"KX_BASLER_STANDIN": "1"}, 0),
    (["--version"], None, None, 0),
    (["gps", "--help"], None, None, 0),
]


@pytest.mark.parametrize("args, launcher, extra, status", CASES, ids=[" ".join(c[0]) or "(none)" for c in CASES])
def test_exit_status_means_one_thing(box, args, launcher, extra, status):
    root, port = box
    env = without_pyubx2_env(root) if extra == "no pyubx2" else kx_env(root, **(extra or {}))
    result = run_kx(*[port if a == "PORT" else a for a in args], root_path=root, launcher=launcher, env=env)
    assert result.returncode == status, (result.stdout, result.stderr)
    assert "Traceback" not in result.stderr
    if status:
        assert result.stderr.strip() == "" or len(result.stderr.strip().splitlines()) == 1, result.stderr


# (command, what its readiness line holds); each runs until Ctrl-C.
LONG_RUNNING = [
    (["gps", "--port", "RECEIVER"], "waiting for a position"),
    (["gps", "--port", "RECEIVER", "--json"], None),  # says nothing until a fix: interrupted once started
    (["simulate", "gnss", "--drive"], "ttyACM0"),
    (["simulate", "gnss", "--replay", os.path.join(CAPTURES, "receiver-capture-nav.ubx")], "ttyACM0"),
]


@pytest.mark.parametrize("args, ready", LONG_RUNNING, ids=[" ".join(c[0][:3]) + (" --json" if "--json" in c[0]
                                                                                  else "") for c in LONG_RUNNING])
def test_ctrl_c_is_130(tmp_path, args, ready):
    with SimulatedReceiver(baudrate=None) as receiver:
        argv = [receiver.port if a == "RECEIVER" else a for a in args]
        process = start_kx(*argv, root_path=tmp_path, launcher=SIMULATORS)
        if ready is None:
            # The receiver's only reader is the command's: it has opened the port once the
            # module reads and the receiver hears nothing back; wait for the log line instead.
            log = tmp_path / "logs"
            assert read_line_of_log(log, "Starting KX-GPS Thread"), "the reader never started"
        else:
            assert ready in read_line(process)
        status, out, err = interrupt(process)
    assert status == 130, (out, err)
    assert err.strip().splitlines()[-1] == "kx: interrupted" and "Traceback" not in err


def read_line_of_log(directory, text, seconds=120.0):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if directory.is_dir():
            for name in os.listdir(str(directory)):
                with open(str(directory / name)) as f:
                    if text in f.read():
                        return True
        time.sleep(0.05)
    return False
