"""`make test-wheel`: the host wheel as a user gets it.

Usage: python tools/test_wheel.py BUILD_PYTHON

Builds the wheel as the README says (`pip wheel --no-deps -w dist .` with
BUILD_PYTHON, whatever pybind11 that interpreter has of its own), installs it
with the extra `gnss` into a fresh virtual environment outside the checkout
(the pins of requirements.txt as constraints), and from an unrelated working
directory imports the five modules, packs, inspects and unpacks a model with
`kx`, and follows the simulated receiver with `kx gps` for 2 s. The checkout
is on the path only for the simulated devices, behind the installed package.
"""
import glob
import os
import shutil
import subprocess
import sys
import tempfile
import textwrap

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
MODULES = ("kx_logger", "kx_container", "kx_camera_basler", "kx_camera_alliedvision", "kx_gps")


class Failed(Exception):
    pass


def run(argv, cwd, env=None, check=True, timeout=600):
    """The finished command; its output is shown when it fails."""
    done = subprocess.run([str(a) for a in argv], cwd=str(cwd), env=env, stdout=subprocess.PIPE,
                          stderr=subprocess.STDOUT, universal_newlines=True, timeout=timeout)
    if check and done.returncode != 0:
        raise Failed("%s ended with status %d:\n%s" % (" ".join(map(str, argv)), done.returncode, done.stdout))
    return done


def build_wheel(build_python):
    dist = os.path.join(REPO, "dist")
    for old in glob.glob(os.path.join(dist, "kx_libs-*.whl")):
        if "linux_aarch64" not in old:  # the box's wheel stays
            os.remove(old)
    run([build_python, "-m", "pip", "wheel", "--no-deps", "-w", "dist", "."], REPO)
    tag = run([build_python, "-c", "import sys; print('cp%d%d' % sys.version_info[:2])"], REPO).stdout.strip()
    (wheel,) = glob.glob(os.path.join(dist, "kx_libs-*-%s-*.whl" % tag))
    return wheel


def install(build_python, wheel, scratch):
    venv = os.path.join(scratch, "venv")
    run([build_python, "-m", "venv", venv], scratch)
    python = os.path.join(venv, "bin", "python")
    run([python, "-m", "pip", "install", "--quiet", "-c", os.path.join(REPO, "requirements.txt"),
         wheel + "[gnss]"], scratch)
    return python, os.path.join(venv, "bin", "kx")


def environment(root_path=None):
    env = {k: v for k, v in os.environ.items() if k not in ("PYTHONPATH", "ROOT_PATH", "VIRTUAL_ENV")}
    if root_path:
        env["ROOT_PATH"] = root_path
    return env


IMPORT_ALL = textwrap.dedent("""\
    import os, sys
    sys.path.append(sys.argv[1])  # behind site-packages: the simulated Vimba API only
    from simulated_devices import allied_vimba
    allied_vimba.install()
    import importlib
    for name in sys.argv[2:]:
        module = importlib.import_module("libs." + name)
        assert "site-packages" in module.__file__, module.__file__
    print("imported", len(sys.argv) - 2, "modules from", os.path.dirname(module.__file__))
    """)


def check_imports(python, work):
    logs = os.path.join(work, "imports")
    os.mkdir(logs)
    print(run([python, "-c", IMPORT_ALL, REPO] + list(MODULES), work, environment(logs)).stdout.strip())


def check_container_commands(kx, work):
    """pack, info, unpack in a folder of their own, without ROOT_PATH: none may leave ./logs."""
    folder = os.path.join(work, "model")
    os.mkdir(folder)
    for name in ("tiny.cfg", "tiny.names"):
        shutil.copy(os.path.join(REPO, "demo", "sample_model", name), folder)
    weights = os.urandom((1 << 20) + 5)
    with open(os.path.join(folder, "tiny.weights"), "wb") as f:
        f.write(weights)
    env = environment()
    run([kx, "pack", "tiny.cfg", "tiny.weights", "tiny.names", "tiny.kx", "--describe", '{"name": "tiny"}'],
        folder, env)
    info = run([kx, "info", "tiny.kx"], folder, env).stdout
    if '"tiny"' not in info:
        raise Failed("kx info does not show the description:\n" + info)
    os.mkdir(os.path.join(folder, "out"))
    run([kx, "unpack", "tiny.kx", "-o", "out"], folder, env)
    with open(os.path.join(folder, "out", "tiny.weights"), "rb") as f:
        if f.read()[:len(weights)] != weights:
            raise Failed("kx unpack gave other weights than were packed")
    if os.path.exists(os.path.join(folder, "logs")):
        raise Failed("the container commands left ./logs behind")
    print("kx pack, info, unpack: the model came back, no ./logs")


FOLLOW_RECEIVER = textwrap.dedent("""\
    import subprocess, sys
    sys.path.append(sys.argv[1])  # behind site-packages: the simulated receiver only
    from simulated_devices.gnss_drive import Drive
    from simulated_devices.ubx_receiver import SimulatedReceiver
    values = [s.values() for s in Drive().solutions()]
    with SimulatedReceiver(baudrate=115200) as receiver:
        receiver.stream(rate_hz=10, values=lambda i: values[i], count=len(values))
        done = subprocess.run([sys.argv[2], "gps", "--port", receiver.port, "--seconds", "2"],
                              stdout=subprocess.PIPE, stderr=subprocess.STDOUT, universal_newlines=True)
    print(done.stdout, end="")
    sys.exit(done.returncode)
    """)


def check_gps(python, kx, work):
    root = os.path.join(work, "gps")
    os.mkdir(root)
    out = run([python, "-c", FOLLOW_RECEIVER, REPO, kx], root, environment(root), timeout=120).stdout
    summary = out.splitlines()[-1] if out.strip() else ""
    if not summary.startswith("summary: ") or " fixes in " not in summary:
        raise Failed("kx gps gave no positions:\n" + out)
    print("kx gps:", summary)


def main(build_python):
    wheel = build_wheel(build_python)
    print("built", os.path.relpath(wheel, REPO))
    scratch = tempfile.mkdtemp(prefix="kx-wheel-test-")
    try:
        python, kx = install(build_python, wheel, scratch)
        work = os.path.join(scratch, "work")
        os.mkdir(work)
        check_imports(python, work)
        check_container_commands(kx, work)
        check_gps(python, kx, work)
    except Failed as failure:
        print("test-wheel: FAILED, %s" % failure)
        return 1
    finally:
        shutil.rmtree(scratch, ignore_errors=True)
    print("test-wheel: passed")
    return 0


if __name__ == "__main__":
    sys.exit(main(*sys.argv[1:]))
