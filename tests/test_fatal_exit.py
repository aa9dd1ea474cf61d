"""Fatal start-up exits end the process, even with a camera already grabbing.

Each case is a fresh interpreter with the SDK's camera emulation: a host opens
one emulated camera, waits for its frames, then something fatal happens. The
grab thread is an ordinary (non-daemon) thread, so an exit request that did not
reach it would keep the process alive for ever; a host that catches the
request, or whose main thread simply ends, must keep its camera.
"""
import os
import subprocess
import sys
import textwrap

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SORRY = "Sorry. Your serial was not found. No camera initialized."

pytestmark = [
    pytest.mark.skipif(os.environ.get("PYLON_CAMEMU", "0") in ("", "0"),
                       reason="needs the SDK's camera emulation (PYLON_CAMEMU)"),
]

# What every host below starts with: one emulated camera grabbing.
HOST = textwrap.dedent("""\
    import atexit, subprocess, sys, threading, time
    import libs.kx_camera_basler as basler

    def wait_for(predicate, seconds=30):
        deadline = time.monotonic() + seconds
        while not predicate():
            assert time.monotonic() < deadline, "gave up waiting"
            time.sleep(0.01)

    def new_frames(cam, count=3):
        for _ in range(count):
            last = cam.frame
            wait_for(lambda: cam.frame is not last)

    def refuse_shell(*args, **kwargs):
        raise OSError("no shell here")

    def without_frame_reports(*args, **kwargs):
        # The grab thread's reports would interleave with this thread's lines.
        if not str(args[0]).startswith("Grabbed frame shape"):
            print(*args, **kwargs)

    basler.print = without_frame_reports
    cam = basler.kx_camera("0815-0000")
    wait_for(lambda: cam.isActive)
    # The state the grab thread leaves, once every other thread has ended.
    atexit.register(lambda: print("at exit: isActive", cam.isActive, "grabbing", cam.cam.IsGrabbing(),
                                  "thread alive", cam.t1.is_alive()))
    """)

FATAL = {
    "unknown-serial": "basler.kx_camera('0815-9999')",
    "usb-reset-fails": "subprocess.Popen = refuse_shell\nbasler.kx_camera.__new__(basler.kx_camera).usbreset('x')",
    "power-cycle-fails": "subprocess.Popen = refuse_shell\nbasler.kx_camera.__new__(basler.kx_camera).gpio_reset_off()",
}
MESSAGES = {
    "unknown-serial": SORRY,
    "usb-reset-fails": "Error in KX_Camera. Cant reset USB, Please check if Camera is attached. Error: no shell here",
    "power-cycle-fails": "Error in KX_Camera. Cant start camera, Please check if Main application is running. "
                         "Error: no shell here",
}
ENDED = "at exit: isActive False grabbing False thread alive False"


def run_host(code, cwd, seconds=90):
    """HOST followed by `code` in a fresh interpreter: its exit status, its printed lines but the
    once-a-second frame reports, and its standard error; None if it had not ended after `seconds`."""
    env = dict(os.environ, PYTHONPATH=ROOT, ROOT_PATH=str(cwd), PYLON_CAMEMU="1")
    process = subprocess.Popen([sys.executable, "-c", HOST + textwrap.dedent(code)], cwd=str(cwd), env=env,
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, universal_newlines=True)
    try:
        out, err = process.communicate(timeout=seconds)
    except subprocess.TimeoutExpired:
        process.kill()
        process.communicate()
        return None
    lines = [line for line in out.splitlines() if not line.startswith("Grabbed frame shape : ")]
    return process.returncode, lines, err


@pytest.mark.parametrize("fatal", sorted(FATAL))
def test_fatal_exit_ends_the_process_while_a_camera_grabs(tmp_path, fatal):
    done = run_host(FATAL[fatal] + "\nprint('not reached')\n", tmp_path)
    assert done is not None, "the grab thread kept the process alive"
    status, out, err = done
    assert status == 1, err
    assert MESSAGES[fatal] in out and "not reached" not in out
    # The grab thread left a true state on its way out.
    assert out[-1] == ENDED


@pytest.mark.parametrize("fatal", ["unknown-serial", "usb-reset-fails"])
def test_host_that_catches_the_exit_keeps_its_camera(tmp_path, fatal):
    code = ("try:\n" + textwrap.indent(FATAL[fatal], "    ") + "\n"
            "except SystemExit as request:\n"
            "    print('caught', request.code)\n"
            "time.sleep(0.5)\n"
            "new_frames(cam)\n"
            "print('still grabbing', cam.isActive, cam.t1.is_alive())\n"
            "cam.stop()\n")
    done = run_host(code, tmp_path)
    assert done is not None
    status, out, err = done
    assert status == 0, err
    assert out[-3:] == ["caught 1", "still grabbing True True", ENDED]


def test_host_whose_main_thread_ends_keeps_a_camera_another_thread_uses(tmp_path):
    code = """\
        def user():
            wait_for(lambda: not threading.main_thread().is_alive())
            time.sleep(0.5)
            new_frames(cam)
            print("after the main thread:", cam.getFlagAndFrame()[0], cam.t1.is_alive())
            cam.stop()

        threading.Thread(target=user).start()
        """
    done = run_host(code, tmp_path)
    assert done is not None
    status, out, err = done
    assert status == 0, err
    assert out[-2:] == ["after the main thread: True True", ENDED]
