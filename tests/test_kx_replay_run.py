"""kx replay --run: an application, unchanged, on a recording of the field.
It opens the recorded cameras by their serials and the receiver on the GNSS
module's default port; what it reads is what was recorded."""
import json
import os

import cv2
import numpy as np
import pytest

from simulated_devices.gnss_drive import Drive
from simulated_devices.ubx_receiver import SimulatedReceiver
from tests.gps_helpers import PRELUDE
from tests.kx_helpers import SIMULATORS, assert_one_line_error, interrupt, kx_env, run_kx, start_kx
from tests.record_helpers import read_recording
from tests.test_kx_record_command import read_line_with

DRIVE = [s.values() for s in Drive().solutions()]
BASLER, ALLIEDVISION = "40000001", "50-0536"
# NAV-PVT fields the application reads off the module's message, besides its position in degrees.
FIELDS = ("iTOW", "lat", "lon", "height", "hAcc", "numSV")

APP = """
import json
import sys
import time

import libs.kx_camera_alliedvision as alliedvision
import libs.kx_camera_basler as basler
import libs.kx_gps as kx_gps

basler_serial, alliedvision_serial, ending = sys.argv[1:4]
cameras = {"basler": basler.kx_camera(basler_serial), "alliedvision": alliedvision.kx_camera(alliedvision_serial)}
gps = kx_gps.kx_gps()  # the port of the box: /dev/ttyACM0
try:
    shapes, fixes, last = {}, [], None
    deadline = time.monotonic() + 60
    while (len(shapes) < 2 or len(fixes) < 5) and time.monotonic() < deadline:
        for maker, cam in cameras.items():
            frame = cam.getFlagAndFrame()[1]
            if frame is not None:
                shapes[maker] = list(frame.shape)
        message = gps.parsed_data
        if message is not None and message is not last:
            degrees = [gps.lat, gps.lon]
            if gps.parsed_data is message:  # not a newer message's position
                last = message
                fixes.append(dict([(name, getattr(message, name)) for name in %r], degrees=degrees))
        time.sleep(0.01)
    print(json.dumps({"argv": sys.argv, "shapes": shapes, "fixes": fixes}), flush=True)
    if ending == "wait":
        while True:
            time.sleep(0.05)
finally:
    for cam in cameras.values():
        cam.stop()
    gps.stop()
    print("app stopped", flush=True)
if ending == "raise":
    raise RuntimeError("the application failed")
if ending == "message":
    sys.exit("the application gave up")
sys.exit(int(ending))
""" % (FIELDS,)


@pytest.fixture(scope="module")
def field(tmp_path_factory):
    """A Basler camera, an Allied Vision camera and a receiver, recorded; and what the file holds."""
    folder = tmp_path_factory.mktemp("field")
    path = folder / "field.mcap"
    with SimulatedReceiver(baudrate=115200) as wire:
        wire.stream(rate_hz=10, values=lambda i: DRIVE[i], count=len(DRIVE))
        result = run_kx("record", "--basler", BASLER, "--alliedvision", ALLIEDVISION, "--gps", wire.port,
                        "-o", path, "--seconds", "2", root_path=folder, launcher=SIMULATORS,
                        env=kx_env(folder, KX_BASLER_STANDIN="1"))
    assert result.returncode == 0, result.stdout + result.stderr
    return path, read_recording(path)[0]


def launcher(folder, before=""):
    """kx in a fresh interpreter: with the UBX stand-in where pyubx2 has no release, and `before` run first."""
    path = folder / "kx_launcher.py"
    path.write_text(PRELUDE + before + "\nfrom libs.kx_cli.main import main\nsys.exit(main())\n")
    return str(path)


def replay_run(tmp_path, recording, *app_args, before=""):
    app = tmp_path / "app.py"
    app.write_text(APP)
    return run_kx("replay", recording, "--loop", "--run", app, BASLER, ALLIEDVISION, *app_args,
                  root_path=tmp_path, launcher=launcher(tmp_path, before), timeout=300)


def reported(result):
    """The application's JSON line."""
    lines = [line for line in result.stdout.splitlines() if line.startswith("{")]
    assert len(lines) == 1, result.stdout + result.stderr
    return json.loads(lines[0])


def check_read_as_recorded(report, topics):
    recorded = dict((body["iTOW"], body) for _, body in topics["/gnss/nav_pvt"])
    fixes = report["fixes"]
    assert len(fixes) >= 5
    # Each message read is a recorded one, field for field (the application
    # polls, so on a loaded machine it may miss one of two close messages).
    for fix in fixes:
        body = recorded[fix["iTOW"]]
        assert dict((name, fix[name]) for name in FIELDS) == dict((name, body[name]) for name in FIELDS)
        assert fix["degrees"] == [body["lat"] / 1e7, body["lon"] / 1e7]
    for maker, serial in (("basler", BASLER), ("alliedvision", ALLIEDVISION)):
        first = topics["/camera/%s/%s" % (maker, serial)][0][1]
        frame = cv2.imdecode(np.frombuffer(first["data"], np.uint8), cv2.IMREAD_COLOR)
        assert report["shapes"][maker] == list(frame.shape)


@pytest.mark.parametrize("ending, status, said", [
    ("0", 0, None),
    ("3", 3, None),
    ("raise", 1, "RuntimeError: the application failed"),
    ("message", 1, "the application gave up"),
])
def test_the_application_reads_the_recording_and_its_status_is_the_replays(tmp_path, field, ending, status, said):
    recording, topics = field
    result = replay_run(tmp_path, recording, ending, "--speed", "x")
    assert result.returncode == status, result.stdout + result.stderr
    report = reported(result)
    assert report["argv"] == [str(tmp_path / "app.py"), BASLER, ALLIEDVISION, ending, "--speed", "x"]
    check_read_as_recorded(report, topics)
    assert "app stopped" in result.stdout  # library lines from device threads may run into it
    if said is None:
        assert "Traceback" not in result.stderr, result.stderr
    else:
        assert result.stderr.strip().splitlines()[-1] == said, result.stderr
    if ending == "raise":  # the application's own frames, not kx's
        assert "app.py" in result.stderr and "runpy" not in result.stderr and "kx_cli" not in result.stderr


# The vendor's binding, installed: a Vimba API of its own, without the recorded cameras.
VENDOR_VIMBA_FIRST = """
import importlib.util
from simulated_devices import allied_vimba
source = importlib.util.spec_from_file_location("vimba", allied_vimba.__file__)
sys.modules["vimba"] = vendor = importlib.util.module_from_spec(source)
source.loader.exec_module(vendor)
import libs.kx_camera_alliedvision
"""


def test_the_camera_module_imported_before_the_replay_gets_the_recorded_cameras(tmp_path, field):
    """Imported already, the module holds the vendor binding's names; the replay puts its own in their place."""
    recording, topics = field
    result = replay_run(tmp_path, recording, "0", before=VENDOR_VIMBA_FIRST)
    assert result.returncode == 0, result.stdout + result.stderr
    check_read_as_recorded(reported(result), topics)


def test_ctrl_c_ends_the_application_and_the_replay(tmp_path, field):
    recording, topics = field
    app = tmp_path / "app.py"
    app.write_text(APP)
    process = start_kx("replay", recording, "--loop", "--run", app, BASLER, ALLIEDVISION, "wait",
                       root_path=tmp_path, launcher=launcher(tmp_path))
    lines = read_line_with(process, '"fixes"', seconds=240)
    port = next(line.split()[2] for line in lines if line.startswith("GNSS receiver: "))
    assert os.path.lexists(port)
    status, out, err = interrupt(process)
    assert status == 130 and err.strip().splitlines()[-1] == "kx: interrupted", err
    assert "app stopped" in out
    check_read_as_recorded(json.loads(lines[-1]), topics)
    assert not os.path.lexists(port) and not os.path.exists(os.path.dirname(port))


@pytest.mark.parametrize("script, message", [
    ("missing.py", "No such file or directory: 'missing.py'"),
    (".", "it is a directory"),
])
def test_a_script_that_cannot_be_run_is_one_line_before_anything_plays(tmp_path, field, script, message):
    result = run_kx("replay", field[0], "--run", script, "arg", root_path=tmp_path)
    assert_one_line_error(result, 2)
    assert message in result.stderr and result.stdout == ""
