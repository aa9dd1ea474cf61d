"""What recorded a recording: the box, each camera, the receiver, as MCAP
metadata records written into every file.

Only what the objects publish is read (their attributes and the SDK's
cached device information), never a camera feature: the recorder must not
talk to a device while its own thread does. Modules that are not loaded yet
are not imported for this (a device module sets up its log files when
imported); their installed version is looked up instead.
"""
import os
import platform
import re
import socket
import sys

from libs.observed import distribution_version

DISTRIBUTION = "kx-libs"
LIBRARY = "kx-libs"
BOX = "kx.box"
CAMERA = "kx.camera.%s.%s"  # maker, serial
RECEIVER = "kx.receiver"
CLOCK = "kx.clock"
CLOCK_STEPS = "kx.clock.steps"
CLOCK_GNSS = "kx.clock.gnss"
MODULES = ("kx_camera_basler", "kx_camera_alliedvision", "kx_gps", "kx_container", "kx_logger")
# (name in the record, import names, distribution names)
SDKS = (
    ("pypylon", ("pypylon",), ("pypylon",)),
    ("vimba", ("vimba",), ("vimbapython", "VimbaPython", "vimba-python")),
    ("pyubx2", ("pyubx2",), ("pyubx2",)),
    ("pyserial", ("serial",), ("pyserial",)),
    ("opencv", ("cv2",), ("opencv-python-headless", "opencv-python")),
    ("numpy", ("numpy",), ("numpy",)),
    ("mcap", ("mcap",), ("mcap",)),
)
ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
_VERSION = None


def library_version():
    """kx-libs' version: the checkout's when run from one, else the installed one's."""
    global _VERSION
    if _VERSION is None:
        found = None
        try:
            with open(os.path.join(ROOT, "pyproject.toml")) as f:
                match = re.search(r'^name\s*=\s*"kx-libs"\s*\nversion\s*=\s*"([^"]+)"', f.read(), re.M)
            found = match.group(1) if match else None
        except OSError:
            pass
        _VERSION = found or distribution_version(DISTRIBUTION) or "unknown"
    return _VERSION


def library():
    """The header's library text."""
    return "%s %s" % (LIBRARY, library_version())


def _module_version(module):
    for name in ("__version__", "version", "VERSION"):
        value = getattr(module, name, None)
        if isinstance(value, (str, int, float)):
            return str(value)
        if isinstance(value, tuple):
            return ".".join(str(v) for v in value)
    return None


def box():
    """kx.box: host, kx-libs, each built module's version (of those loaded), Python, the SDKs."""
    record = {"host": socket.gethostname(), "kx-libs": library_version(),
              "python": "%s %s" % (platform.python_implementation(), platform.python_version()),
              "platform": "%s %s" % (platform.system(), platform.machine())}
    for name in MODULES:
        module = sys.modules.get("libs." + name) or sys.modules.get(name)
        if module is not None:
            version = _module_version(module)
            record["module." + name] = version if version is not None else "loaded, no version text"
    for label, imports, distributions in SDKS:
        version = None
        for name in imports:
            module = sys.modules.get(name)
            if module is not None:
                version = _module_version(module)
            if version:
                break
        for name in distributions:
            if version:
                break
            version = distribution_version(name)
        if version:
            record["sdk." + label] = version
    return record


# Constructor settings a camera object keeps in attributes, as the modules name them.
_SETTINGS = ("fps", "exposureTime", "exposureMin", "exposureMax", "GainAuto", "gamma", "lighttarget",
             "pixelFormat")


def _simple(value):
    return value is not None and isinstance(value, (str, int, float, bool))


def _call(obj, *names):
    """The text of obj.name1().name2()..., or None (cached SDK information only)."""
    try:
        for name in names:
            obj = getattr(obj, name)()
        return str(obj) if _simple(obj) and str(obj) else None
    except Exception:
        return None


def camera(cam, maker, serial, shape=None):
    """kx.camera.<maker>.<serial>: maker, model, serial, firmware where the
    SDK tells it, and the settings the object was made with."""
    record = {"maker": maker, "serial": serial}
    sdk = getattr(cam, "cam", None)
    if maker == "basler":
        model = getattr(cam, "modelname", None) or _call(sdk, "GetDeviceInfo", "GetModelName")
        firmware = _call(sdk, "GetDeviceInfo", "GetDeviceVersion")
        device_class = getattr(cam, "type", None)
        if _simple(device_class) and device_class:
            record["device_class"] = str(device_class)
        ip = getattr(cam, "ip", None)
        if _simple(ip) and ip:
            record["ip"] = str(ip)
    else:
        model = _call(sdk, "get_model") or getattr(cam, "camname", None)
        firmware = None
    if _simple(model) and model:
        record["model"] = str(model)
    if firmware:
        record["firmware"] = firmware
    module = sys.modules.get(type(cam).__module__ or "") or sys.modules.get("libs." + (type(cam).__module__ or ""))
    version = _module_version(module) if module is not None else None
    if version:
        record["module_version"] = version
    for name in _SETTINGS:
        value = getattr(cam, name, None)
        if _simple(value):
            record[name] = str(value)
    if shape is not None:
        record["height"], record["width"] = str(shape[0]), str(shape[1])
        record["channels"] = str(shape[2] if len(shape) > 2 else 1)
    return record


def receiver(rx):
    """kx.receiver: port and mode."""
    record = {}
    for key, name in (("port", "port"), ("mode", "gpsmode")):
        value = getattr(rx, name, None)
        if _simple(value):
            record[key] = str(value)
    module = sys.modules.get(type(rx).__module__ or "") or sys.modules.get("libs." + (type(rx).__module__ or ""))
    version = _module_version(module) if module is not None else None
    if version:
        record["module_version"] = version
    return record
