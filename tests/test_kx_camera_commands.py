"""kx cameras and kx grab on the Basler SDK's emulation and stand-in, and the simulated Vimba API."""
import json
import os

import cv2
import pytest

from tests.kx_helpers import (
    SIMULATORS, assert_one_line_error, interrupt, kx_env, logged, run_kx, start_kx, wait_for)


def test_grab_writes_a_frame_of_the_emulated_camera(tmp_path):
    out = tmp_path / "frame.png"
    result = run_kx("grab", "0815-0000", "-o", out, "--maker", "basler", root_path=tmp_path)
    assert result.returncode == 0, result.stderr
    image = cv2.imread(str(out))
    assert image is not None and image.ndim == 3 and image.shape[2] == 3
    height, width = image.shape[:2]
    assert result.stdout.splitlines() == ["Basler camera 0815-0000: %dx%d frame written to %s" % (width, height, out)]
    assert sorted(os.listdir(str(tmp_path))) == ["frame.png", "logs"]  # no temporary image left


@pytest.mark.parametrize("args, status, message", [
    (["grab", "0815-0099", "-o", "f.png"], 1, "no Basler camera with serial '0815-0099' could be opened"),
    (["grab", "0815-0000", "-o", "f.txt"], 2, "cannot write images of the kind 'f.txt'"),
    (["grab", "0815-0000", "-o", "nodir/f.png"], 2, "does not exist"),
    (["grab", "0815-0000", "--maker", "sony"], 2, "invalid choice: 'sony'"),
    (["grab", "0815-0000", "--timeout", "0"], 2, "not a positive number"),
])
def test_grab_bad_input(tmp_path, args, status, message):
    result = run_kx(*args, root_path=tmp_path)
    assert_one_line_error(result, status)
    assert message in result.stderr
    assert not (tmp_path / "f.png").exists()


def test_cameras_table_with_temperature(tmp_path):
    env = kx_env(tmp_path, KX_BASLER_STANDIN="1")
    result = run_kx("cameras", "--temperature", root_path=tmp_path, launcher=SIMULATORS, env=env)
    assert result.returncode == 0, result.stdout + result.stderr
    assert [line.split() for line in result.stdout.splitlines()] == [
        ["maker", "serial", "model", "ip", "temperature"],
        ["Basler", "40000001", "acA1920-40uc", "-", "41.5", "C"],
        ["Basler", "21000002", "acA1300-60gc", "192.168.3.7", "-"],
        ["Allied", "Vision", "50-0536", "1800", "U-240c", "-", "-"],
        ["Allied", "Vision", "50-0537", "1800", "U-500c", "-", "-"],
    ]


def test_cameras_without_temperature_opens_nothing(tmp_path):
    env = kx_env(tmp_path, KX_BASLER_STANDIN="1")
    result = run_kx("cameras", root_path=tmp_path, launcher=SIMULATORS, env=env)
    assert result.stdout.splitlines()[1].split() == ["Basler", "40000001", "acA1920-40uc", "-", "-"]
    assert result.returncode == 0 and result.stderr == ""


def test_cameras_reports_a_missing_sdk(tmp_path):
    """Without the Vimba binding the Basler cameras are still listed, and the status says what is missing."""
    result = run_kx("cameras", root_path=tmp_path)
    assert result.returncode == 1
    assert "Allied Vision cameras not listed: " in result.stdout and "Traceback" not in result.stderr


@pytest.mark.parametrize("maker_args", [["--maker", "alliedvision"], []])
def test_grab_from_the_simulated_allied_vision_camera(tmp_path, maker_args):
    out = tmp_path / "av.jpg"
    result = run_kx("grab", "50-0536", "-o", out, *maker_args, root_path=tmp_path, launcher=SIMULATORS)
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines() == ["Allied Vision camera 50-0536: 640x480 frame written to %s" % out]
    assert cv2.imread(str(out)).shape == (480, 640, 3)


def test_grab_from_a_camera_that_stops_delivering(tmp_path):
    env = kx_env(tmp_path, KX_BASLER_STANDIN="silent")
    result = run_kx("grab", "40000003", "-o", tmp_path / "f.png", root_path=tmp_path, launcher=SIMULATORS,
                    env=env)
    assert_one_line_error(result, 1)
    assert "delivered no frame" in result.stderr


@pytest.mark.parametrize("serial, env", [
    ("40000003", {"KX_BASLER_STANDIN": "silent"}),  # Basler: waits in the SDK's retrieval
    ("50-0537", {"KX_AV_STALL": "1"}),  # Allied Vision: streaming, but no frame arrives
])
def test_ctrl_c_while_waiting_for_a_frame_stops_the_camera(tmp_path, serial, env):
    process = start_kx("grab", serial, "-o", tmp_path / "f.png", "--timeout", "600", root_path=tmp_path,
                       launcher=SIMULATORS, env=kx_env(tmp_path, **env))
    # The announcement is logged once the camera's thread runs; an interrupt
    # before the constructor returns waits for the object.
    assert wait_for(lambda: logged(tmp_path, "was detected. Camera") or process.poll() is not None, 120)
    status, out, err = interrupt(process)  # ends only if the camera's thread was stopped and joined
    assert status == 130 and err.strip().splitlines()[-1] == "kx: interrupted", err
    assert "Traceback" not in err
    assert not (tmp_path / "f.png").exists()


def strict_json(text):
    """json.loads that refuses NaN and Infinity, which are not JSON."""
    def refuse(name):
        raise ValueError("%s is not JSON" % name)
    return json.loads(text, parse_constant=refuse)


# The camera's reading, and what the document says of it: a reading that is no number is null.
@pytest.mark.parametrize("reading, temperature", [("41.5", 41.5), ("nan", None), ("inf", None), ("-inf", None)])
def test_cameras_json(tmp_path, reading, temperature):
    env = kx_env(tmp_path, KX_BASLER_STANDIN="1", KX_BASLER_TEMPERATURE=reading)
    result = run_kx("cameras", "--json", "--temperature", root_path=tmp_path, launcher=SIMULATORS, env=env)
    assert result.returncode == 0, result.stderr
    assert strict_json(result.stdout) == {"cameras": [
        {"maker": "basler", "serial": "40000001", "model": "acA1920-40uc", "ip": None, "temperature": temperature},
        {"maker": "basler", "serial": "21000002", "model": "acA1300-60gc", "ip": "192.168.3.7", "temperature": None},
        {"maker": "alliedvision", "serial": "50-0536", "model": "1800 U-240c", "ip": None, "temperature": None},
        {"maker": "alliedvision", "serial": "50-0537", "model": "1800 U-500c", "ip": None, "temperature": None},
    ], "problems": []}


def test_cameras_json_names_a_missing_sdk_and_no_camera_is_a_finding(tmp_path):
    result = run_kx("cameras", "--json", root_path=tmp_path)
    document = json.loads(result.stdout)
    assert document["cameras"] == [] and len(document["problems"]) == 1
    assert document["problems"][0].startswith("Allied Vision cameras not listed: ")
    assert result.returncode == 1


def test_ctrl_c_as_the_held_constructor_block_is_left_still_stops_the_camera(monkeypatch):
    """The interrupt lands just after the held-back signal handlers are restored."""
    from libs.kx_cli import camera_commands, interrupts

    stopped = []

    class Camera(object):
        def __init__(self, serial):
            pass

        def stop(self):
            stopped.append(True)

    class Module(object):
        kx_camera = Camera

    leave = interrupts.held_back.__exit__

    def exit_then_interrupted(self, *exc_info):
        leave(self, *exc_info)
        raise KeyboardInterrupt

    monkeypatch.setattr(interrupts.held_back, "__exit__", exit_then_interrupted)
    with pytest.raises(KeyboardInterrupt):
        with camera_commands.running_camera(Module, "basler", "40000001", None):
            pass
    assert stopped == [True]
