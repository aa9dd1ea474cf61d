"""kx gps on a receiver simulated over a pseudo-terminal (kx runs with the
tests' simulators, which supply a UBX reader where pyubx2 has no release)."""
import json
import os
from importlib.machinery import EXTENSION_SUFFIXES

import pytest

from libs.kx_cli import gps_command
from simulated_devices.gnss_drive import Drive
from simulated_devices.ubx_receiver import SimulatedReceiver, decode_nav_pvt, nav_pvt_payload
from tests.kx_helpers import (ROOT, SIMULATORS, assert_one_line_error, interrupt, read_line, run_kx, start_kx,
                              without_pyubx2_env)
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
    return {name: words[i + 1] for i, name in enumerate(words[:-1]) if name in ("lat", "lon", "sats", "acc")}


def test_live_lines_and_summary_of_a_drive(tmp_path, receiver):
    values = drive_values()
    receiver.stream(rate_hz=10, values=lambda i: values[i], count=len(values))
    result = run_kx("gps", "--port", receiver.port, "--seconds", "4", root_path=tmp_path, launcher=SIMULATORS)
    assert result.returncode == 0, result.stderr
    lines = result.stdout.splitlines()
    positions = [fields(line) for line in lines if " lat " in line]
    assert len(positions) >= 2
    assert 48.13 < float(positions[-1]["lat"]) < 48.15 and 11.57 < float(positions[-1]["lon"]) < 11.58
    assert 11 <= int(positions[-1]["sats"]) <= 16 and 1.4 <= float(positions[-1]["acc"]) <= 2.0  # hAcc, metres
    assert " fix 3D " in lines[-2] and " km/h " in lines[-2]
    # The fix's own UTC time (the drive starts 2026-05-14 09:30:00), not the host's clock.
    assert all(line.startswith("09:3") and line[11] == "Z" for line in lines if " lat " in line)
    summary = lines[-1].split()
    assert summary[0] == "summary:" and 15 <= int(summary[1]) <= 45  # 10 a second for about 4 s
    assert "m travelled" in lines[-1] and "Traceback" not in result.stderr


def test_replayed_receiver_capture(tmp_path, receiver):
    """A real receiver's traffic: NAV-PVT among other UBX messages and NMEA."""
    path = os.path.join(CAPTURES, "receiver-capture-mixed.ubx")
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


@pytest.mark.parametrize("args, status, message", [
    (["gps", "--port", "/nonexistent/ttyACM9"], 1, "no receiver port '/nonexistent/ttyACM9'"),
    (["gps", "--seconds", "soon"], 2, "not a positive number of seconds"),
    (["gps", "--count", "0"], 2, "not a whole number above 0"),
    (["gps", "--baud", "115200"], 2, "unrecognized arguments: --baud"),
])
def test_bad_input(tmp_path, args, status, message):
    result = run_kx(*args, root_path=tmp_path, launcher=SIMULATORS)
    assert_one_line_error(result, status)
    assert message in result.stderr


def test_help_says_why_there_is_no_baud_option(tmp_path):
    result = run_kx("gps", "--help", root_path=tmp_path)
    assert result.returncode == 0 and "no --baud option" in " ".join(result.stdout.split())


def test_a_port_that_is_no_receiver(tmp_path):
    """The module cannot open it and ends its start-up; kx says so in one line."""
    not_a_tty = tmp_path / "ttyACM0"
    os.mkdir(str(not_a_tty))
    result = run_kx("gps", "--port", not_a_tty, root_path=tmp_path, launcher=SIMULATORS)
    assert_one_line_error(result, 1)
    assert "cannot read the receiver" in result.stderr and "0001" in result.stderr


def test_ctrl_c_ends_with_the_summary_and_status_130(tmp_path, receiver):
    values = drive_values()
    receiver.stream(rate_hz=10, values=lambda i: values[i], count=len(values))
    process = start_kx("gps", "--port", receiver.port, root_path=tmp_path, launcher=SIMULATORS)
    assert " lat " in read_line(process)  # running: the first position line
    status, out, err = interrupt(process)  # ends only once the reader thread has stopped
    assert status == 130, err
    assert out.splitlines()[-1].startswith("summary: ") and err.strip().splitlines() == ["kx: interrupted"]


def test_json_lines_carry_each_fix_with_its_own_time(tmp_path, receiver):
    solutions = list(Drive().solutions())
    values = [s.values() for s in solutions]
    receiver.stream(rate_hz=10, values=lambda i: values[i], count=len(values))
    result = run_kx("gps", "--port", receiver.port, "--json", "--count", "12", root_path=tmp_path,
                    launcher=SIMULATORS)
    assert result.returncode == 0, result.stderr
    fixes = [json.loads(line) for line in result.stdout.splitlines()]
    assert len(fixes) == 12 and all(list(fix) == list(gps_command.JSON_KEYS) for fix in fixes)
    for fix in fixes:
        # Matched to the solution sent by its time; the module may skip one now and then.
        index = next(i for i, s in enumerate(solutions)
                     if s.time.strftime("%Y-%m-%dT%H:%M:%S.%f") + "000Z" == fix["time"])
        sent = values[index]
        assert fix["lat"] == sent["lat"] / 1e7 and fix["lon"] == sent["lon"] / 1e7
        assert fix["hMSL"] == 520.0 and fix["hAcc"] == sent["hAcc"] / 1000.0 and fix["vAcc"] == sent["vAcc"] / 1000.0
        assert fix["numSV"] == sent["numSV"] and fix["fixType"] == 3 and fix["flag"] is True
        assert fix["gSpeed"] == sent["gSpeed"] / 1000.0 and fix["headMot"] == sent["headMot"] / 1e5
    times = [fix["time"] for fix in fixes]
    assert times == sorted(times) and len(set(times)) == 12


def test_count_without_fixes_is_no_success(tmp_path, receiver):
    """Solutions without a position (fixType 0) are not fixes: --count waits, and the end is status 1."""
    receiver.stream(rate_hz=10, values=lambda i: dict(fixType=0, gnssFixOk=0, numSV=2, lat=0, lon=0))
    result = run_kx("gps", "--port", receiver.port, "--json", "--count", "3", "--seconds", "2",
                    root_path=tmp_path, launcher=SIMULATORS)
    assert_one_line_error(result, 1)
    assert result.stdout == "" and "no position from the receiver" in result.stderr
    human = run_kx("gps", "--port", receiver.port, "--seconds", "2.5", root_path=tmp_path, launcher=SIMULATORS)
    assert human.returncode == 1 and "no position yet: fix none, 2 sats" in human.stdout


def test_without_pyubx2_one_line_names_the_extra(tmp_path, receiver):
    env = without_pyubx2_env(tmp_path)
    result = run_kx("gps", "--port", receiver.port, root_path=tmp_path, env=env)
    assert_one_line_error(result, 1)
    assert "pyubx2 is not installed" in result.stderr and "kx-libs[gnss]" in result.stderr


def message(**values):
    """A NAV-PVT message object as the module's reader gives it."""
    class Message(object):
        pass

    found = Message()
    found.__dict__.update(decode_nav_pvt(nav_pvt_payload(**values)))
    return found


@pytest.mark.parametrize("values, expected", [
    (dict(year=2026, month=5, day=14, hour=9, min=30, second=1, nano=100000000), "2026-05-14T09:30:01.100000000Z"),
    # nano is signed: the date and time fields are rounded to the nearest second.
    (dict(year=2026, month=12, day=31, hour=23, min=59, second=0, nano=-1), "2026-12-31T23:58:59.999999999Z"),
    (dict(year=2026, month=12, day=31, hour=23, min=59, second=59, nano=999999999), "2026-12-31T23:59:59.999999999Z"),
    (dict(year=2027, month=1, day=1, hour=0, min=0, second=0, nano=-250), "2026-12-31T23:59:59.999999750Z"),
    (dict(validDate=0), None),
    (dict(validTime=0), None),
    (dict(year=0, month=0, day=0), None),
])
def test_utc_time_of_a_solution(values, expected):
    assert gps_command.utc_time(message(**values)) == expected


@pytest.mark.parametrize("values", [
    dict(lat=-899999999, lon=-1799999999, hAcc=4294967295, numSV=99, fixType=4, gSpeed=2 ** 31 - 1,
         headMot=-35999999),
    dict(lat=0, lon=0, hAcc=0, numSV=0, fixType=255, gSpeed=0, headMot=0, validDate=0),
    dict(),
])
def test_position_line_keeps_to_100_columns(values):
    assert len(gps_command.position_line(gps_command.Fix(message(**values), True))) <= 100
