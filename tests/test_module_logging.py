"""The logging set-up every device module performs while it is imported."""
import datetime
import json
import os
import subprocess
import sys

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

# module, log file prefix, logger name
LOGGING_MODULES = [
    ("libs.kx_camera_basler", "kx_camera_basler_", "kx_camera_basler"),
]

REPORT = """
import json, logging, sys
import {module} as m
print(json.dumps({{"day": m.day, "logdir": m.logdir, "logfile": m.logfile,
                  "logger": m.l.name, "same_logger": m.l is logging.getLogger(m.l.name),
                  "log": m.log.__name__}}))
"""


def import_in(cwd, module, root_path):
    env = dict(os.environ, PYTHONPATH=ROOT)
    env.pop("ROOT_PATH", None)
    if root_path is not None:
        env["ROOT_PATH"] = root_path
    done = subprocess.run([sys.executable, "-c", REPORT.format(module=module)], cwd=str(cwd), env=env,
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, universal_newlines=True, timeout=120)
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout)


@pytest.mark.parametrize("module, prefix, logger", LOGGING_MODULES)
@pytest.mark.parametrize("root_path, expected_logdir", [
    (None, "./logs"),
    ("", "logs"),  # present but empty: a relative "logs"
    ("{tmp}/app", "{tmp}/app/logs"),
])
def test_log_file_place_and_name(tmp_path, module, prefix, logger, root_path, expected_logdir):
    work = tmp_path / "work"
    work.mkdir()
    if root_path is not None:
        root_path = root_path.format(tmp=tmp_path)
    report = import_in(work, module, root_path)
    day = datetime.date.today().strftime("%d_%m_%Y")
    expected_logdir = expected_logdir.format(tmp=tmp_path)
    assert report == {"day": day, "logdir": expected_logdir,
                      "logfile": os.path.join(expected_logdir, prefix + day + ".log"),
                      "logger": logger, "same_logger": True, "log": "libs.kx_logger"}
    logfile = report["logfile"] if os.path.isabs(report["logfile"]) else str(work / report["logfile"])
    assert os.path.getsize(logfile) > 0
    # The logger factory makes ./logs in the working directory in any case.
    assert (work / "logs").is_dir()


@pytest.mark.parametrize("module, prefix, logger", LOGGING_MODULES)
def test_same_day_appends(tmp_path, module, prefix, logger):
    import_in(tmp_path, module, str(tmp_path))
    (logfile,) = (tmp_path / "logs").glob(prefix + "*.log")
    first = logfile.read_text()
    import_in(tmp_path, module, str(tmp_path))
    assert logfile.read_text().startswith(first) and len(logfile.read_text()) > len(first)


@pytest.mark.parametrize("module, prefix, logger", LOGGING_MODULES)
def test_unwritable_log_directory_fails_the_import(tmp_path, module, prefix, logger):
    (tmp_path / "logs").write_text("a file where the directory should be")
    env = dict(os.environ, PYTHONPATH=ROOT, ROOT_PATH=str(tmp_path))
    done = subprocess.run([sys.executable, "-c", "import " + module], cwd=str(tmp_path), env=env,
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, universal_newlines=True, timeout=120)
    assert done.returncode != 0
    assert "FileExistsError" in done.stderr


# --- the file and line of a record made in C++ ----------------------------------------------------

class Records(object):
    """A handler on a module's logger keeping every record it handles."""

    def __init__(self, logger):
        import logging

        self.records = []
        self.handler = logging.Handler()
        self.handler.emit = self.records.append
        self.logger = logger
        logger.addHandler(self.handler)

    def close(self):
        self.logger.removeHandler(self.handler)

    def find(self, text):
        return [record for record in self.records if text in record.getMessage()]


def basler_timeout_on_grab_thread(monkeypatch):
    import libs.kx_camera_basler as basler
    from simulated_devices import basler_pylon

    world = basler_pylon.World(timeout_scale=0.01)
    monkeypatch.setattr(basler, "pylon", world.activate())
    world.add_camera("40000001", width=64, height=48).script("frame", then="timeout")
    records = Records(basler.l)
    try:
        cam = basler.kx_camera("40000001")
        cam.t1.join(timeout=60)
        assert not cam.t1.is_alive()
    finally:
        records.close()
        basler_pylon.World().activate()
    return records


def alliedvision_stop_on_streaming_thread(monkeypatch):
    from tests.alliedvision_helpers import QuickClock, av
    from simulated_devices import allied_vimba

    monkeypatch.setattr(av, "time", QuickClock())
    allied_vimba.reset().add_camera("50-0536", width=64, height=48, fps=100)
    records = Records(av.l)
    try:
        cam = av.kx_camera("50-0536")
        cam.stop()
        cam.t1.join(timeout=60)
        assert not cam.t1.is_alive()
    finally:
        records.close()
        allied_vimba.reset()
    return records


@pytest.mark.parametrize("run, text, source, thread", [
    (basler_timeout_on_grab_thread, "Try to open KX-Camera", "libs/kx_camera_basler/camera_setup.cpp", "main"),
    (basler_timeout_on_grab_thread, "Sync Camera thread", "libs/kx_camera_basler/grab_thread.cpp", "grab"),
    (alliedvision_stop_on_streaming_thread, "was closed.", "libs/kx_camera_alliedvision/streaming_thread.cpp",
     "grab"),
    (alliedvision_stop_on_streaming_thread, "is initialized now.",
     "libs/kx_camera_alliedvision/camera_construction.cpp", "main"),
])
def test_records_name_the_cpp_line_that_logged(monkeypatch, run, text, source, thread):
    """Not threading.py (the innermost Python frame of a module's own thread) nor the host's line."""
    import threading

    (record,) = run(monkeypatch).find(text)
    assert (record.pathname, record.filename) == (source, os.path.basename(source))
    with open(os.path.join(ROOT, source)) as f:
        line = f.read().splitlines()[record.lineno - 1]
    assert "PYGLUE_LOG_" in line, line
    assert (record.threadName == threading.main_thread().name) == (thread == "main")
