"""Ctrl-C while a process ends with a camera still grabbing: no core dump.

The camera threads are ordinary threads, so the interpreter waits for them
before it finalizes. A Ctrl-C during that wait cuts it short; the interpreter
then ends any thread that asks for the GIL by unwinding its stack, which
pypylon's RetrieveResult wrapper swallowed ("FATAL: exception not rethrown",
status -6). Each case waits for its readiness line, then sends two Ctrl-C
(three where kx waits for a camera thread in a 5 s retrieval: the last then
lands while the interpreter waits for that thread).
"""
import os
import select
import signal
import subprocess
import sys
import textwrap
import time

import pytest

from tests.kx_helpers import SIMULATORS, kx_argv, kx_env, logged, wait_for

EMULATION = os.environ.get("PYLON_CAMEMU", "0") not in ("", "0")

# An application that opens a camera and ends without stopping it.
APP = textwrap.dedent("""\
    import sys, time
    {setup}
    cam = module.kx_camera({serial!r})
    while not cam.getFlagAndFrame()[0]:
        time.sleep(0.01)
    sys.stdout.write("ready\\n")
    sys.stdout.flush()
    """)
BASLER_APP = "import libs.kx_camera_basler as module"
AV_APP = ("from simulated_devices import allied_vimba\n"
          "allied_vimba.install()\n"
          "allied_vimba.system().add_camera('50-0536', fps=100)\n"
          "import libs.kx_camera_alliedvision as module")


def app_argv(setup, serial):
    return [sys.executable, "-c", APP.format(setup=setup, serial=serial)]


def output_holds(process, texts, seconds=120.0):
    """Reads the process's standard output from the descriptor itself (nothing
    waits in a buffer select cannot see) until one of `texts` appears."""
    fd = process.stdout.fileno()
    seen = b""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if select.select([fd], [], [], 1.0)[0]:
            byte = os.read(fd, 1)
            if not byte:
                return False
            seen += byte
            if any(text.encode() in seen for text in texts):
                return True
    return False


def interrupts(process, ready, count):
    """Waits for readiness, sends `count` Ctrl-C a little apart; the exit status and standard error."""
    assert ready(), "the process never got ready"
    process.send_signal(signal.SIGINT)
    for _ in range(count - 1):
        # Apart, so that one is not merged with the one before before Python sees it.
        time.sleep(0.3)
        if process.poll() is None:
            process.send_signal(signal.SIGINT)
    try:
        _, err = process.communicate(timeout=120)
    except subprocess.TimeoutExpired:
        process.kill()
        _, err = process.communicate()
        raise AssertionError("still running 120 s after Ctrl-C:\n" + err)
    return process.returncode, err


# The application's own status; or, once the interpreter has given the signal
# back to the system while it finalizes, death by SIGINT (130 in a shell).
APP_STATUS = (0, -signal.SIGINT)

CASES = {
    "application-basler-emulation": dict(argv=lambda tmp: app_argv(BASLER_APP, "0815-0000"),
                                         ready="line", status=APP_STATUS, emulation=True),
    "application-alliedvision": dict(argv=lambda tmp: app_argv(AV_APP, "50-0536"), ready="line",
                                     status=APP_STATUS),
    "kx-record-basler-emulation": dict(
        argv=lambda tmp: kx_argv("record", "--basler", "0815-0000", "-o", tmp / "r.mcap"),
        ready="line", status=(130,), emulation=True),
    # The stand-in's silent camera holds the grab thread in a 5 s retrieval,
    # so the second Ctrl-C lands while kx waits for it.
    "kx-grab-silent-basler": dict(
        argv=lambda tmp: kx_argv("grab", "40000003", "-o", tmp / "f.png", "--timeout", "600",
                                 launcher=SIMULATORS),
        env={"KX_BASLER_STANDIN": "silent"}, ready="logged", status=(130,), interrupts=3),
}


@pytest.mark.parametrize("case", sorted(CASES))
def test_ctrl_c_while_ending_leaves_no_core(tmp_path, case):
    setup = CASES[case]
    if setup.get("emulation") and not EMULATION:
        pytest.fail("needs the SDK's camera emulation (PYLON_CAMEMU)")
    env = kx_env(tmp_path, **setup.get("env", {}))
    env["PYLON_CAMEMU"] = "1"
    process = subprocess.Popen(setup["argv"](tmp_path), cwd=str(tmp_path), env=env, stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE, universal_newlines=True)
    try:
        if setup["ready"] == "line":
            def ready():
                return output_holds(process, ("ready\n", "Ctrl-C ends it"))
        else:
            def ready():
                return wait_for(lambda: logged(tmp_path, "was detected. Camera") or process.poll() is not None,
                                120) and process.poll() is None
        status, err = interrupts(process, ready, setup.get("interrupts", 2))
    finally:
        if process.poll() is None:
            process.kill()
            process.communicate()
    assert status in setup["status"], (status, err)
    for sign in ("FATAL", "terminate called", "Fatal Python error", "Segmentation fault"):
        assert sign not in err, err
