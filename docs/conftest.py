"""The guide's Python examples, run in `make test` as a reader runs them.

pytest-markdown-docs finds the ```python blocks of every page here (testpaths
names docs/); a block marked `python notest` needs real hardware and is only
shown (as are the shell blocks, marked `sh notest` or `console notest`), and
a `python continuation` block carries on from the one before it. Each block runs as a script of its own (`python PAGE.md.py`), in a
folder of its own (the test's tmp_path: its logs, recordings and run
directory land there, nothing in the checkout), with the checkout on the
path and the camera SDK's emulation on (PYLON_CAMEMU=1). A script, not the
test process: the examples install stand-ins (`allied_vimba.install()`),
start device threads and read sys.argv, as an application does.

A block's `fixture:NAME` marker names the simulators it is given as its
command-line arguments (a fixture giving a list of them, see below).

On a Python without the plugin (the box's 3.7: its only release there
predates runners) the pages are not collected.
"""
import os
import subprocess
import sys

import pytest

try:
    from pytest_markdown_docs._runners import DefaultRunner, register_runner
    from pytest_markdown_docs.plugin import MarkdownTextFile
except ImportError:
    MarkdownTextFile = None

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
# Generous: the machine may be busy with other tests.
SCRIPT_TIMEOUT = 180


def pytest_collect_file(file_path, parent):
    # With --markdown-docs the plugin collects the pages itself.
    if MarkdownTextFile is None or parent.config.option.markdowndocs:
        return None
    if file_path.suffix == ".md":
        return MarkdownTextFile.from_parent(parent, path=file_path)
    return None


def tail(*outputs):
    text = "".join(o.decode(errors="replace") if isinstance(o, bytes) else (o or "") for o in outputs)
    return text[-3000:]


if MarkdownTextFile is not None:

    @register_runner(default=True)
    class ScriptRunner(DefaultRunner):
        """Runs a block (with the blocks it continues) as `python PAGE.md.py ARGS`."""

        def runtest(self, test, args, *, asyncio_runner=None):
            script = os.path.join(os.getcwd(), os.path.basename(str(test.source_path)) + ".py")
            with open(script, "w") as f:
                f.write(test.source)
            # The plugin keeps a block's markers as a set: one fixture gives the arguments, in order.
            argv = [str(arg) for name in test.fixture_names for arg in args[name]]
            try:
                result = subprocess.run([sys.executable, script] + argv, stdout=subprocess.PIPE,
                                        stderr=subprocess.PIPE, universal_newlines=True,
                                        timeout=SCRIPT_TIMEOUT)
            except subprocess.TimeoutExpired as e:
                raise AssertionError("the example did not end within %d s (a device not stopped?); "
                                     "the end of its output:\n%s" % (SCRIPT_TIMEOUT, tail(e.stdout, e.stderr)))
            if result.returncode != 0:
                raise AssertionError("the example ended with status %d; the end of its output:\n%s" % (
                    result.returncode, tail(result.stdout, result.stderr)))

        def repr_failure(self, test, excinfo, style=None):
            lines = test.source.rstrip("\n").split("\n")
            code = "\n".join("%5d   %s" % (i, line) for i, line in enumerate(lines[test.start_line:], test.start_line + 1))
            return "%s, line %d:\n%s\n%s" % (test.source_path, test.start_line + 1, code, excinfo.value)


@pytest.fixture(autouse=True)
def example_folder(tmp_path, monkeypatch):
    """The example's working directory, logs and run directory: the test's own."""
    monkeypatch.chdir(tmp_path)
    monkeypatch.setenv("PYTHONPATH", os.pathsep.join(p for p in [ROOT, os.environ.get("PYTHONPATH")] if p))
    monkeypatch.setenv("ROOT_PATH", str(tmp_path))
    monkeypatch.setenv("KX_RUN_DIR", str(tmp_path / "run"))
    monkeypatch.setenv("PYLON_CAMEMU", "1")
    monkeypatch.setenv("PYTHONDONTWRITEBYTECODE", "1")
    monkeypatch.setenv("PYTHONFAULTHANDLER", "1")
    return tmp_path


@pytest.fixture
def gnss_drive(example_folder, tmp_path):
    """The port of `kx simulate gnss --drive --host-clock`, a receiver on a pty of its own."""
    log = open(str(tmp_path / "simulate-gnss.log"), "w+")
    process = subprocess.Popen([sys.executable, "-m", "libs", "simulate", "gnss", "--drive", "--host-clock"],
                               cwd=str(tmp_path), env=dict(os.environ), stdout=subprocess.PIPE,
                               stderr=log, universal_newlines=True)
    try:
        port = process.stdout.readline().strip()
        assert port and os.path.exists(port), (port, process.poll())
        # Serving once the first UBX frame comes (the receiver's readiness).
        import serial

        with serial.Serial(port, timeout=60) as line:
            assert b"\xb5\x62" in line.read_until(b"\xb5\x62", 4096), "no UBX frame from %s" % port
        yield port
    finally:
        if process.poll() is None:
            process.send_signal(2)
            try:
                process.wait(timeout=30)
            except subprocess.TimeoutExpired:
                process.kill()
                process.wait()
        log.close()


@pytest.fixture
def drive_and_camera(gnss_drive):
    """The geotagging example's arguments: the simulated receiver's port and the
    serial of the SDK's first emulated camera (PYLON_CAMEMU=1)."""
    return [gnss_drive, "0815-0000"]
