"""kx cameras and kx grab on the camera SDK's emulation and the stand-in."""
import os
import time

import cv2
import pytest

from tests.kx_helpers import (STANDIN_LAUNCHER, assert_one_line_error, interrupt, kx_env, run_kx,
                              start_kx)


def test_grab_writes_a_frame_of_the_emulated_camera(tmp_path):
    out = tmp_path / "frame.png"
    result = run_kx("grab", "0815-0000", "-o", out, "--maker", "basler", root_path=tmp_path)
    assert result.returncode == 0, result.stderr
    image = cv2.imread(str(out))
    assert image is not None and image.ndim == 3 and image.shape[2] == 3
    height, width = image.shape[:2]
    assert result.stdout.splitlines() == ["Basler camera 0815-0000: %dx%d frame written to %s" % (width, height, out)]
    assert sorted(os.listdir(str(tmp_path))) == ["frame.png", "logs"]  # no temporary image left


@pytest.mark.parametrize("args, message", [
    (["grab", "0815-0099", "-o", "f.png"], "no Basler camera with serial '0815-0099' could be opened"),
    (["grab", "0815-0000", "-o", "f.txt"], "cannot write images of the kind 'f.txt'"),
    (["grab", "0815-0000", "-o", "nodir/f.png"], "does not exist"),
    (["grab", "0815-0000", "--maker", "sony"], "invalid choice: 'sony'"),
    (["grab", "0815-0000", "--timeout", "0"], "not a positive number"),
])
def test_grab_bad_input(tmp_path, args, message):
    result = run_kx(*args, root_path=tmp_path)
    assert_one_line_error(result)
    assert message in result.stderr
    assert not (tmp_path / "f.png").exists()


def test_cameras_table_with_temperature(tmp_path):
    result = run_kx("cameras", "--temperature", root_path=tmp_path, launcher=STANDIN_LAUNCHER)
    lines = result.stdout.splitlines()
    assert lines[0].split() == ["maker", "serial", "model", "ip", "temperature"]
    assert lines[1].split() == ["Basler", "40000001", "acA1920-40uc", "-", "41.5", "C"]
    assert lines[2].split() == ["Basler", "21000002", "acA1300-60gc", "192.168.3.7", "-"]
    # Without the Allied Vision SDK that maker is reported and the status says so.
    if "Allied Vision cameras not listed" in result.stdout:
        assert result.returncode == 1
    else:
        assert result.returncode == 0


def test_cameras_without_temperature_opens_nothing(tmp_path):
    result = run_kx("cameras", root_path=tmp_path, launcher=STANDIN_LAUNCHER)
    assert result.stdout.splitlines()[1].split() == ["Basler", "40000001", "acA1920-40uc", "-", "-"]
    assert "Traceback" not in result.stderr


def test_grab_from_a_camera_that_stops_delivering(tmp_path):
    env = kx_env(tmp_path, KX_STANDIN_SILENT="1")
    result = run_kx("grab", "40000003", "-o", tmp_path / "f.png", root_path=tmp_path, launcher=STANDIN_LAUNCHER,
                    env=env)
    assert_one_line_error(result)
    assert "delivered no frame" in result.stderr


def test_ctrl_c_while_waiting_for_a_frame_stops_the_camera(tmp_path):
    env = kx_env(tmp_path, KX_STANDIN_SILENT="1")
    process = start_kx("grab", "40000003", "-o", tmp_path / "f.png", "--timeout", "600", root_path=tmp_path,
                       launcher=STANDIN_LAUNCHER, env=env)
    time.sleep(2)  # constructed (or about to be: the interrupt then waits for the object)
    status, out, err = interrupt(process)  # ends only if the grab thread was stopped and joined
    assert status == 130 and err.strip().splitlines()[-1] == "kx: interrupted", err
    assert "Traceback" not in err
    assert not (tmp_path / "f.png").exists()
