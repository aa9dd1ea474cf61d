"""kx doctor: what the box needs and whether it has it, one line each."""
import importlib
import json
import os
import shutil
import stat

from libs.kx_cli.built_modules import MODULES, built
from libs.kx_cli.errors import PROBLEM
from libs.kx_cli.versions import module_versions, version_line
from libs.observed import distribution_version

GPIO_ROOT = "/sys/class/gpio"
GPIO_LINE = 264
# What the modules import when they run, beyond the standard library:
# (check name, import name, package that carries the version, what to install, who needs it).
# libs.pyubx2 as the GNSS module imports it: on the box it is the
# application's own copy, here it forwards to the installed pyubx2.
RUNTIME_IMPORTS = (
    ("numpy", "numpy", "numpy", "numpy", "the camera modules"),
    ("OpenCV", "cv2", "cv2", "opencv-python-headless", "kx_camera_basler, kx grab"),
    ("pyserial", "serial", "serial", "pyserial", "kx_gps"),
    ("pycryptodome", "Crypto.Cipher.AES", "Crypto", "pycryptodome", "kx_container"),
    ("pyubx2", "libs.pyubx2", "pyubx2", "the extra kx-libs[gnss]", "kx_gps"),
    ("mcap", "mcap", "mcap", "the extra kx-libs[record]", "kx record"),
    ("zstandard", "zstandard", "zstandard", "the extra kx-libs[record]", "kx record"),
    ("prometheus", "prometheus_client", "prometheus_client", "the extra kx-libs[serve]", "kx serve"),
)


def add_parsers(commands):
    doctor = commands.add_parser("doctor", help="check what the box needs: GPIO, USB tools, log directory, "
                                                "camera SDKs, Python packages, receiver port "
                                                "(exit status 1 if anything is wrong)")
    doctor.add_argument("--port", default="/dev/ttyACM0", help="the receiver's serial port (default: /dev/ttyACM0)")
    doctor.add_argument("--json", action="store_true",
                        help='one JSON document: {"healthy": bool, "checks": [{"name", "ok", "detail"}, ...]}')
    doctor.set_defaults(run=doctor_command)


def _root(*parts):
    """Where the modules look for their files: ROOT_PATH when it is set, else the working directory."""
    if "ROOT_PATH" in os.environ:
        return os.path.join(os.environ["ROOT_PATH"], *parts)
    return os.path.join(".", *parts)


def check_gpio():
    line = os.path.join(GPIO_ROOT, "gpio%d" % GPIO_LINE)
    export = os.path.join(GPIO_ROOT, "export")
    if os.path.isdir(line):
        value = os.path.join(line, "value")
        if os.access(value, os.W_OK):
            return True, "%s exported, value writable" % line
        return False, "%s exported, but its value is not writable (run as root?)" % line
    if os.path.exists(export):
        if os.access(export, os.W_OK):
            return True, "%s writable (line %d not exported yet)" % (export, GPIO_LINE)
        return False, "%s is not writable (run as root?)" % export
    return False, "%s missing: no sysfs GPIO, the camera power cycle cannot run" % GPIO_ROOT


def check_usb_devices():
    path = shutil.which("usb-devices")
    if path:
        return True, path
    return False, "not found on PATH (package usbutils): the USB reset cannot find cameras"


def check_usbcam_reset():
    path = _root("libs", "usbcam_reset")
    if not os.path.isfile(path):
        return False, "%s missing" % path
    if not os.access(path, os.X_OK):
        return False, "%s is not executable" % path
    return True, path


def check_log_dir():
    path = _root("logs")
    if os.path.isdir(path):
        if os.access(path, os.W_OK | os.X_OK):
            return True, "%s writable" % path
        return False, "%s is not writable" % path
    if os.path.exists(path):
        return False, "%s is not a directory" % path
    parent = os.path.dirname(os.path.abspath(path))
    if os.access(parent, os.W_OK | os.X_OK):
        return True, "%s will be created" % path
    return False, "%s missing and %s is not writable" % (path, parent)


def _version(module, *names):
    for name in names:
        value = getattr(module, name, None)
        if value is not None:
            return str(value)
    return "version unknown"


def check_import(module_name, versioned, distribution, needed_by):
    """One run-time import: its version when it loads, else what is missing and who needs it."""
    try:
        importlib.import_module(module_name)
    except Exception as error:
        return False, "not importable (%s: %s): install %s; needed by %s" % (
            type(error).__name__, error, distribution, needed_by)
    try:
        version = _version(importlib.import_module(versioned), "__version__", "VERSION")
    except Exception:
        version = "version unknown"
    if version == "version unknown":  # a package without the attribute: its installed distribution's
        version = distribution_version(module_name.replace("_", "-")) or version
    return True, "%s %s" % (module_name, version)


def check_pylon():
    try:
        pylon = importlib.import_module("pypylon.pylon")
    except Exception as error:
        return False, "pypylon not importable: %s" % error
    text = "pypylon %s" % _version(pylon, "__version__")
    try:
        text += ", pylon %s" % pylon.GetPylonVersionString()
    except Exception:
        pass
    return True, text


def check_vimba():
    try:
        vimba = importlib.import_module("vimba")
    except Exception as error:
        return False, "vimba not importable: %s (the binding ships with the Vimba SDK)" % error
    return True, "vimba %s" % _version(vimba, "__version__", "VERSION")


def check_port(port):
    try:
        mode = os.stat(port).st_mode
    except OSError:
        return False, "%s missing: receiver not attached?" % port
    if not stat.S_ISCHR(mode):
        return False, "%s is not a serial device" % port
    if not os.access(port, os.R_OK | os.W_OK):
        return False, "%s not readable and writable (add the user to the dialout group)" % port
    return True, "%s present" % port


def check_modules():
    import libs

    missing = [name for name in MODULES if not built("libs." + name)]
    versions = "; ".join("%s %s" % pair for pair in module_versions())
    if missing:
        return False, "not built: %s (%s; %s)" % (" ".join(missing), version_line(), versions)
    return True, "all five built in %s (%s; %s)" % (os.path.dirname(os.path.abspath(libs.__file__)),
                                                   version_line(), versions)


def _import_check(*what):
    return lambda: check_import(*what)


def checks(port):
    """(name, check) in the order they are shown."""
    found = [
        ("GPIO %d" % GPIO_LINE, check_gpio),
        ("usb-devices", check_usb_devices),
        ("usbcam_reset", check_usbcam_reset),
        ("log directory", check_log_dir),
        ("Basler SDK", check_pylon),
        ("Vimba SDK", check_vimba),
    ]
    found += [(entry[0], _import_check(*entry[1:])) for entry in RUNTIME_IMPORTS]
    found += [
        ("receiver port", lambda: check_port(port)),
        ("kx modules", check_modules),
    ]
    return found


def doctor_command(args):
    results = []
    for name, check in checks(args.port):
        try:
            ok, detail = check()
        except Exception as error:  # a check that fails is a finding, not a crash
            ok, detail = False, "check failed: %s: %s" % (type(error).__name__, error)
        results.append({"name": name, "ok": ok, "detail": detail})
        if not args.json:
            print("%-4s  %-14s %s" % ("OK" if ok else "FAIL", name, detail))
    healthy = all(result["ok"] for result in results)
    if args.json:
        print(json.dumps({"healthy": healthy, "checks": results}, indent=2))
    return 0 if healthy else PROBLEM
