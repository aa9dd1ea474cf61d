"""kx gps on a receiver simulated over a pseudo-terminal (kx runs with the
tests' simulators, which supply a UBX reader where pyubx2 has no release)."""
import os
from importlib.machinery import EXTENSION_SUFFIXES

import pytest

from simulated_devices.gnss_drive import Drive
from simulated_devices.ubx_receiver import SimulatedReceiver
from tests.kx_helpers import (
    ROOT, SIMULATORS, assert_one_line_error, interrupt, run_kx, start_kx, wait_for_line)
from tests.shared_data import RECEIVER_CAPTURES as CAPTURES

if not any(os.path.exists(os.path.join(ROOT, "libs", "kx_gps" + suffix)) for suffix in EXTENSION_SUFFIXES):
    pytest.skip("the GNSS module is not built", allow_module_level=True)



@pytest.fixture
def receiver():
    # 115200 baud: room for 10 solutions a second and the other traffic.
    with SimulatedReceiver(baudrate=115200) as simulated:
        yield simulated


def drive_values():
    return [s.values() for s in Drive().solutions()]


def fields(line):
    words = line.split()
    return {name: words[i + 1] for i, name in enumerate(words[:-1]) if name in ("lat", "lon", "sats", "pDOP")}


def test_live_lines_and_summary_of_a_drive(tmp_path, receiver):
    values = drive_values()
    receiver.stream(rate_hz=10, values=lambda i: values[i], count=len(values))
    result = run_kx("gps", "--port", receiver.port, "--seconds", "4", root_path=tmp_path, launcher=SIMULATORS)
    assert result.returncode == 0, result.stderr
    lines = result.stdout.splitlines()
    positions = [fields(line) for line in lines if " lat " in line]
    assert len(positions) >= 2
    assert 48.13 < float(positions[-1]["lat"]) < 48.15 and 11.57 < float(positions[-1]["lon"]) < 11.58
    assert 11 <= int(positions[-1]["sats"]) <= 16 and 1.0 < float(positions[-1]["pDOP"]) < 1.5
    assert " fix 3D " in lines[-2] and " km/h " in lines[-2]
    summary = lines[-1].split()
    assert summary[0] == "summary:" and 15 <= int(summary[1]) <= 45  # 10 a second for about 4 s
    assert "m travelled" in lines[-1] and "Traceback" not in result.stderr


def test_replayed_receiver_capture(tmp_path, receiver):
    """A real receiver's traffic: NAV-PVT among other UBX messages and NMEA."""
    path = os.path.join(CAPTURES, "receiver-capture-mixed.ubx")
    if not os.path.exists(path):
        pytest.skip("receiver captures not present")
    for _ in range(5):  # 37 kB each, about 3 s at 115200 baud
        receiver.replay(path)
    result = run_kx("gps", "--port", receiver.port, "--seconds", "4", root_path=tmp_path, launcher=SIMULATORS)
    assert result.returncode == 0, result.stderr
    summary = result.stdout.splitlines()[-1].split()
    assert summary[0] == "summary:" and int(summary[1]) >= 10
    # The capture's receiver stood still near 53.45067 N, 2.24030 W with 13 to 15 satellites.
    lat, lon = (float(v) for v in summary[summary.index("to") + 1].rstrip(",").split(","))
    assert abs(lat - 53.45067) < 1e-4 and abs(lon + 2.24030) < 1e-4
    low, high = (int(v) for v in summary[summary.index("satellites,") - 1].split("-"))
    assert 13 <= low <= high <= 15


def test_silent_receiver(tmp_path, receiver):
    result = run_kx("gps", "--port", receiver.port, "--seconds", "2.5", root_path=tmp_path, launcher=SIMULATORS)
    assert result.returncode == 1
    assert "waiting for a position" in result.stdout
    assert result.stdout.splitlines()[-1].startswith("summary: no position from the receiver in ")


@pytest.mark.parametrize("args, message", [
    (["gps", "--port", "/nonexistent/ttyACM9"], "no receiver port '/nonexistent/ttyACM9'"),
    (["gps", "--seconds", "soon"], "not a positive number of seconds"),
])
def test_bad_input(tmp_path, args, message):
    result = run_kx(*args, root_path=tmp_path, launcher=SIMULATORS)
    assert_one_line_error(result)
    assert message in result.stderr


def test_a_port_that_is_no_receiver(tmp_path):
    """The module cannot open it and ends its start-up; kx says so in one line."""
    not_a_tty = tmp_path / "ttyACM0"
    os.mkdir(str(not_a_tty))
    result = run_kx("gps", "--port", not_a_tty, root_path=tmp_path, launcher=SIMULATORS)
    assert_one_line_error(result)
    assert "cannot read the receiver" in result.stderr and "0001" in result.stderr


def test_ctrl_c_ends_with_the_summary(tmp_path, receiver):
    values = drive_values()
    receiver.stream(rate_hz=10, values=lambda i: values[i], count=len(values))
    output = tmp_path / "out.txt"
    with open(str(output), "w") as out_file:
        process = start_kx("gps", "--port", receiver.port, root_path=tmp_path, launcher=SIMULATORS,
                           stdout=out_file)
    # The first live line: the receiver object exists and the command follows it.
    assert wait_for_line(output, process), process.communicate(timeout=60)
    status, _, err = interrupt(process)  # ends only once the reader thread has stopped
    assert status == 0, err
    assert output.read_text().splitlines()[-1].startswith("summary: ") and "Traceback" not in err
