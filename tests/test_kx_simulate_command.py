"""kx simulate gnss: the simulated receiver on a pseudo-terminal, read by kx gps
as a real receiver is read."""
import json
import os
from importlib.machinery import EXTENSION_SUFFIXES

import pytest

from simulated_devices.ubx_receiver import epochs, nav_pvt, nmea
from tests.kx_helpers import ROOT, SIMULATORS, interrupt, read_line, run_kx, start_kx
from tests.shared_data import RECEIVER_CAPTURES as CAPTURES

if not any(os.path.exists(os.path.join(ROOT, "libs", "kx_gps" + suffix)) for suffix in EXTENSION_SUFFIXES):
    pytest.skip("the GNSS module is not built", allow_module_level=True)

CAPTURE = os.path.join(CAPTURES, "receiver-capture-mixed.ubx")


@pytest.fixture
def serve(tmp_path):
    """Starts `kx simulate gnss ...`; gives its port once it has printed it. Interrupted afterwards."""
    started = []

    def start(*args):
        process = start_kx("simulate", "gnss", *args, root_path=tmp_path, launcher=SIMULATORS)
        started.append(process)
        port = read_line(process).strip()
        assert port.endswith("ttyACM0") and os.path.exists(port), port
        return port

    yield start
    for process in started:
        if process.poll() is None:
            status, out, err = interrupt(process)
            assert status == 130 and "Traceback" not in err, err


def test_the_drive_is_read_by_kx_gps(tmp_path, serve):
    port = serve("--drive", "--rate", "20")
    result = run_kx("gps", "--port", port, "--json", "--count", "10", root_path=tmp_path, launcher=SIMULATORS)
    assert result.returncode == 0, result.stderr
    fixes = [json.loads(line) for line in result.stdout.splitlines()]
    assert len(fixes) == 10
    # The drive through town: its start time, its streets.
    assert all(fix["time"].startswith("2026-05-14T09:3") for fix in fixes)
    assert all(48.13 < fix["lat"] < 48.15 and 11.57 < fix["lon"] < 11.58 for fix in fixes)


def test_a_capture_is_replayed(tmp_path, serve):
    port = serve("--replay", CAPTURE, "--rate", "10")
    result = run_kx("gps", "--port", port, "--json", "--count", "3", root_path=tmp_path, launcher=SIMULATORS)
    assert result.returncode == 0, result.stderr
    for fix in (json.loads(line) for line in result.stdout.splitlines()):
        # The capture's receiver stood still near 53.45067 N, 2.24030 W.
        assert abs(fix["lat"] - 53.45067) < 1e-3 and abs(fix["lon"] + 2.24030) < 1e-3
        assert 13 <= fix["numSV"] <= 15 and fix["fixType"] == 3


def test_ctrl_c_removes_the_port(tmp_path):
    process = start_kx("simulate", "gnss", root_path=tmp_path, launcher=SIMULATORS)
    port = read_line(process).strip()
    assert os.path.islink(port)
    status, _, err = interrupt(process)
    assert status == 130 and err.strip().splitlines()[-1] == "kx: interrupted"
    assert not os.path.lexists(port) and not os.path.exists(os.path.dirname(port))


def test_a_capture_is_cut_into_one_piece_per_solution():
    first, second = nav_pvt(lat=1), nav_pvt(lat=2)
    text = nmea("GPGGA,120000.00,,,,,0,00,99.99,,,,,,")
    # Noise that looks like the start of a frame stays with the piece it is in.
    data = text + first + b"\xb5\x62\x01\x07" + text + second + text
    pieces = epochs(data)
    assert pieces == [text + first + b"\xb5\x62\x01\x07" + text, second + text]
    assert epochs(text) == [text] and epochs(b"") == []
