"""Running the kx command as the operator does: a separate process."""
import os
import signal
import subprocess
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
# kx with simulated cameras (see there), for what the SDK's emulation cannot show.
SIMULATORS = os.path.join(ROOT, "tests", "kx_with_simulators.py")


def kx_env(root_path, **extra):
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join([ROOT] + [p for p in env.get("PYTHONPATH", "").split(os.pathsep) if p])
    env["ROOT_PATH"] = str(root_path)
    env["PYLON_CAMEMU"] = "1"
    env["PYTHONFAULTHANDLER"] = "1"  # a command that hangs shows its threads (see interrupt)
    # Each test's recordings listen in a run directory of their own, beside
    # its folder (whose listing the test may check): tests run side by side,
    # and a kx mark of one must not reach another's recording.
    env["KX_RUN_DIR"] = str(root_path).rstrip(os.sep) + ".run"
    env.update(extra)
    return env


def without_package_env(root_path, package):
    """kx_env, with `package` hidden as on a machine without the extra that brings it."""
    hidden = root_path / ("without-" + package)
    (hidden / package).mkdir(parents=True)
    (hidden / package / "__init__.py").write_text(
        "raise ModuleNotFoundError(\"No module named '%s'\", name='%s')\n" % (package, package))
    env = kx_env(root_path)
    env["PYTHONPATH"] = os.pathsep.join([str(hidden), env["PYTHONPATH"]])
    return env


def without_pyubx2_env(root_path):
    return without_package_env(root_path, "pyubx2")


def kx_argv(*args, launcher=None):
    return [sys.executable] + ([launcher] if launcher else ["-m", "libs"]) + [str(a) for a in args]


def run_kx(*args, root_path, cwd=None, launcher=None, timeout=120, env=None):
    """The finished command: returncode, stdout and stderr as text."""
    return subprocess.run(kx_argv(*args, launcher=launcher), cwd=str(cwd or root_path),
                          env=env or kx_env(root_path), stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          universal_newlines=True, timeout=timeout)


def start_kx(*args, root_path, cwd=None, launcher=None, env=None, **popen):
    popen.setdefault("stdout", subprocess.PIPE)
    popen.setdefault("stderr", subprocess.PIPE)
    return subprocess.Popen(kx_argv(*args, launcher=launcher), cwd=str(cwd or root_path),
                            env=env or kx_env(root_path), universal_newlines=True, **popen)


def interrupt(process, timeout=60):
    """Ctrl-C as a terminal sends it; the output once the command has ended."""
    process.send_signal(signal.SIGINT)
    try:
        out, err = process.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        # Still running: its threads' stacks (faulthandler) say where it hangs.
        process.send_signal(signal.SIGABRT)
        out, err = process.communicate(timeout=60)
        raise AssertionError("the command did not end within %s s of Ctrl-C:\n%s" % (timeout, err))
    return process.returncode, out, err


def wait_for(predicate, seconds=60.0):
    deadline = time.monotonic() + seconds
    while not predicate():
        if time.monotonic() > deadline:
            return False
        time.sleep(0.005)
    return True


def logged(root_path, text):
    """Whether a module's log file under ROOT_PATH/logs holds `text` (a line a command is ready after)."""
    logs = os.path.join(str(root_path), "logs")
    try:
        names = os.listdir(logs)
    except OSError:
        return False
    for name in names:
        with open(os.path.join(logs, name), errors="replace") as f:
            if text in f.read():
                return True
    return False


def wait_for_line(path, process, seconds=120.0):
    """Waits until the file `process` writes its output to holds a whole line; False if the
    process ended first or no line came."""
    def has_line():
        with open(str(path)) as f:
            return "\n" in f.read()
    return wait_for(lambda: process.poll() is not None or has_line(), seconds) and process.poll() is None


def assert_one_line_error(result, status=2):
    assert result.returncode == status, (result.returncode, result.stdout, result.stderr)
    lines = result.stderr.splitlines()
    assert len(lines) == 1 and lines[0].startswith("kx"), result.stderr
    assert "Traceback" not in result.stderr + result.stdout


def read_line(process, seconds=120.0):
    """The next line the process writes to its standard output (its readiness
    line), waiting at most `seconds`; "" when it ended or stayed silent."""
    import select

    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        ready = select.select([process.stdout], [], [], 0.1)[0]
        if ready:
            return process.stdout.readline()
        if process.poll() is not None:
            return process.stdout.readline()
    return ""
