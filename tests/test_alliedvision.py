"""kx_camera_alliedvision against the simulated Vimba API (simulated_devices.allied_vimba).

The simulation stands in for the vendor's binding: cameras that open and
close, features that are missing or refuse values, settings files written
and read for real, and a delivery thread of its own that reuses a small set
of frame buffers.
"""
import os
import textwrap
import threading
import types
import weakref

import numpy as np
import pytest

from simulated_devices import allied_vimba
from tests.alliedvision_helpers import (WAIT, av, bare_camera, cameras, clock, finish, log_lines,  # noqa: F401
                                        messages, run_script, system, wait_until)
from tests.device_helpers import UnprintableError

SORRY = "Sorry. Your serial was not found. No camera initialized."
ABORT = "Failed to access Camera 'Allied-Vision Camera'. Abort."
NOT_SET_UP = "Camera was not found and not setup."
SETUP_LINES = ["set exposure auto", "set white auto", "set exposure max", "set exposure min", "set pixel"]
SAME_IMAGES = "Something went wrong while grabbing. Grabbing same images. Exit camera now."
INCOMPLETE = "Something went wrong while grabbing. Exit camera now."
STALLED = "Something went wrong while grabbing. No frame received for 5 seconds."
NOT_LOADED = "Sorry. Unfortunately your camera settings could not be loaded."


def closed_line(serial):
    return "Camera with serial %s was closed." % serial


# --- module frame -------------------------------------------------------------------------------

def test_module_names_and_class_layout():
    assert [name for name in vars(av) if not name.startswith("__")] == allied_vimba.__all__ + [
        "subprocess", "sys", "time", "os", "datetime", "threading", "math", "np", "log", "day", "logdir",
        "logfile", "l", "version", "setup_camera_xml", "setup_camera", "setPixel", "listCameras", "Handler",
        "kx_camera"]
    assert av.Vimba is allied_vimba.Vimba and av.np is np and av.version == "2.0.1"
    assert av.kx_camera.__bases__ == (object,) and av.Handler.__bases__ == (object,)
    assert [name for name in vars(av.kx_camera) if not name.startswith("__") or name == "__init__"] == [
        "__init__", "run", "read", "getFlagAndFrame", "getFrameAndInfo", "stop", "getSerial", "getVersion", "gpio_reset_off",
        "gpio_reset_on", "usbreset"]
    assert [name for name in vars(av.Handler) if name in ("__init__", "__call__")] == ["__init__", "__call__"]


def test_import_writes_the_version_line_and_prints_nothing(tmp_path):
    done = run_script("import libs.kx_camera_alliedvision as av\nprint(open(av.logfile).read(), end='')\n",
                      tmp_path)
    assert done.returncode == 0, done.stderr
    (line,) = done.stdout.splitlines()
    assert line.endswith(" - kx_camera_alliedvision - INFO - KX CAMERA ALLIEDVISION - Version: 2.0.1")
    assert os.path.basename(os.listdir(str(tmp_path / "logs"))[0]).startswith("kx_camera_alliedvision_")


@pytest.mark.parametrize("broken", [
    "raise ImportError('no VimbaC library')",
    "__all__ = ['Vimba']",  # a name it promises but lacks
])
def test_a_broken_binding_is_printed_and_the_import_then_fails_on_the_api_types(tmp_path, broken):
    package = tmp_path / "broken" / "vimba"
    package.mkdir(parents=True)
    (package / "__init__.py").write_text(broken + "\n")
    done = run_script(textwrap.dedent("""\
        sys.modules.pop("vimba")
        sys.path.insert(0, {path!r})
        try:
            import libs.kx_camera_alliedvision
        except Exception as error:
            cause = error.__cause__ or error
            print("import failed:", type(cause).__name__, cause)
        """).format(path=str(tmp_path / "broken")), tmp_path)
    assert done.returncode == 0, done.stderr
    printed, failure = done.stdout.splitlines()
    assert printed.startswith("Error:") and not printed.startswith("Error: ")
    assert printed[len("Error:"):] in ("no VimbaC library", "module 'vimba' has no attribute 'Vimba'")
    assert failure == "import failed: NameError name 'Camera' is not defined"


class Recorder(object):
    def __init__(self):
        self.calls = []


def fake_sys(calls):
    def exit(*code):
        calls.append(("exit",) + code)
        raise SystemExit(*code)
    return types.SimpleNamespace(exit=exit)


def construct_unknown(system):
    with pytest.raises(SystemExit):
        av.kx_camera("no such camera")
    return [("exit", 1)]


def run_with_fake_threading(system):
    cam = bare_camera()
    assert cam.run() is None
    return [("Thread", {"target": cam.read}), ("start",)]


class FakeThread(object):
    def __init__(self, calls, **kwargs):
        calls.append(("Thread", kwargs))
        self.calls = calls

    def start(self):
        self.calls.append(("start",))


class FakeApi(object):
    """A replacement `Vimba` whose singleton lists one camera-like object."""

    def __init__(self, calls):
        self.calls = calls

    def get_instance(self):
        return self

    def __enter__(self):
        self.calls.append("enter")
        return self

    def __exit__(self, *exc):
        self.calls.append("exit")

    def get_all_cameras(self):
        return [types.SimpleNamespace(get_model=lambda: "fake model", get_serial=lambda: "fake serial")]


def list_with_fake_api(system):
    assert av.listCameras() == [{"class": "AlliedvisionUsb", "modelname": "fake model", "serial": "fake serial",
                                 "ip": None}]
    return ["enter", "exit"]


@pytest.mark.parametrize("name, fake, act", [
    ("sys", fake_sys, construct_unknown),
    ("threading", lambda calls: types.SimpleNamespace(Thread=lambda **kw: FakeThread(calls, **kw)),
     run_with_fake_threading),
    ("Vimba", FakeApi, list_with_fake_api),
])
def test_module_globals_are_looked_up_at_each_call(system, monkeypatch, capsys, name, fake, act):
    """A replaced `sys`, `threading` or `Vimba` of the module takes every later call."""
    calls = []
    monkeypatch.setattr(av, name, fake(calls))
    expected = act(system)
    assert calls == expected


# --- discovery ----------------------------------------------------------------------------------

def test_list_cameras_in_the_api_order_without_opening_them(system, capsys):
    system.add_camera("B-2", model="1800 U-240c")
    system.add_camera("A-1", model="Mako G-125C", interface="GigE")
    found = av.listCameras()
    assert found == [
        {"class": "AlliedvisionUsb", "modelname": "1800 U-240c", "serial": "B-2", "ip": None},
        {"class": "AlliedvisionUsb", "modelname": "Mako G-125C", "serial": "A-1", "ip": None},
    ]
    assert [list(entry) for entry in found] == [["class", "modelname", "serial", "ip"]] * 2
    assert capsys.readouterr().out == "Number of detected Cameras: 2\n"
    assert all(device.opens == 0 for device in system.devices)
    assert system.api_depth == 0 and system.api_entries == 1


def test_list_cameras_without_cameras_and_on_an_api_error(system, capsys):
    assert av.listCameras() == []
    assert capsys.readouterr().out == "Number of detected Cameras: 0\n"
    system.listing_error = allied_vimba.VimbaSystemError("transport layer gone")
    with pytest.raises(allied_vimba.VimbaSystemError):
        av.listCameras()
    assert capsys.readouterr().out == "" and system.api_depth == 0


# --- construction -------------------------------------------------------------------------------

def test_construction_opens_only_the_camera_with_that_serial(cameras, system, log_lines, capsys):
    others = [system.add_camera("40-0001"), system.add_camera("40-0003")]
    device = system.add_camera("40-0002", name="Alvium front", model="1800 U-500c")
    cam = cameras("40-0002")
    assert list(vars(cam))[:8] == ["__version__", "exposureMax", "exposureMin", "gamma", "stopCam", "camname",
                                   "serial", "cam"]
    assert (cam.getSerial(), cam.camname, cam.getVersion(), cam.__version__) == (
        "40-0002", "Alvium front", "2.0.1", "2.0.1")
    assert cam.t1.daemon is False
    assert [d.opens for d in others] == [0, 0] and device.streams_started == 1
    out = capsys.readouterr().out.splitlines()
    announcement = "Camera with serial 40-0002 was detected. Camera Alvium front is initialized now."
    assert out == SETUP_LINES + ["starting thread", announcement]
    assert ("INFO", announcement) in log_lines()
    assert 1 in av.time.sleeps  # the pause before the announcement


def test_constructor_passes_its_exposure_limits_to_the_setup(cameras, system):
    device = system.add_camera("40-0002")
    cam = cameras("40-0002", exposureMax=20000, exposureMin=800, gamma=0.5)
    assert ("ExposureAutoMax", 20000.0) in device.writes and ("ExposureAutoMin", 800.0) in device.writes
    assert (cam.exposureMax, cam.exposureMin, cam.gamma) == (20000, 800, 0.5)


def test_constructor_argument_names_in_order(system, capsys):
    names = ["serial", "gpioreset", "usbreset", "exposureMax", "exposureMin", "gamma", "xml_config"]
    for position, name in enumerate(names):
        with pytest.raises(TypeError):
            av.kx_camera(*["x"] * (position + 1), **{name: "x"})
    with pytest.raises(TypeError):
        av.kx_camera(*["x"] * 8)
    with pytest.raises(SystemExit):
        av.kx_camera(serial="x")


@pytest.mark.parametrize("gpioreset, usbreset, expected", [
    (True, True, ["gpio_reset_off", "gpio_reset_on", ("usbreset", "40-0002")]),
    (True, False, ["gpio_reset_off", "gpio_reset_on"]),
    (False, True, [("usbreset", "40-0002")]),
    (False, False, []),
])
def test_recovery_runs_before_the_camera_search(cameras, system, monkeypatch, gpioreset, usbreset, expected):
    system.add_camera("40-0002", interface="GigE")  # whatever the kind of camera
    calls = []
    monkeypatch.setattr(av.kx_camera, "gpio_reset_off",
                        lambda self: calls.append(("gpio_reset_off", system.api_entries)))
    monkeypatch.setattr(av.kx_camera, "gpio_reset_on",
                        lambda self: calls.append(("gpio_reset_on", system.api_entries)))
    monkeypatch.setattr(av.kx_camera, "usbreset",
                        lambda self, serial: calls.append((("usbreset", serial), system.api_entries)))
    cameras("40-0002", gpioreset, usbreset)
    assert [call for call, _ in calls] == expected
    assert all(entries == 0 for _, entries in calls)


@pytest.mark.parametrize("serial", [402, "40-000", " 40-0002"])
def test_serial_not_found_exits_with_status_1(system, log_lines, capsys, serial):
    system.add_camera("40-0002")
    with pytest.raises(SystemExit) as leaving:
        av.kx_camera(serial)
    assert leaving.value.code == 1
    assert capsys.readouterr().out == SORRY + "\n"
    assert log_lines() == [] and system.api_depth == 0 and system.devices[0].opens == 0


def no_camera_by_that_id(self, id_):
    raise allied_vimba.VimbaCameraError("No Camera with Id '%s' available." % id_)


@pytest.mark.parametrize("trouble, text", [
    ("refuse-open", "Accessed Camera 'DEV_400002' with invalid Mode"),
    ("not-by-id", "No Camera with Id '40-0002' available."),
])
def test_camera_that_cannot_be_opened_exits_with_status_1(clock, system, monkeypatch, log_lines, capsys, trouble,
                                                          text):
    device = system.add_camera("40-0002", refuse_open=trouble == "refuse-open")
    if trouble == "not-by-id":
        monkeypatch.setattr(allied_vimba.Vimba, "get_camera_by_id", no_camera_by_that_id)
    threads = threading.active_count()
    with pytest.raises(SystemExit) as leaving:
        av.kx_camera("40-0002")
    assert leaving.value.code == 1
    assert isinstance(leaving.value.__context__, allied_vimba.VimbaCameraError)
    out = capsys.readouterr().out.splitlines()
    assert out[0].startswith(text) and out[-1] == ABORT
    assert log_lines() == [("ERROR", NOT_SET_UP)]
    assert system.api_depth == 0 and device.open_depth == 0 and threading.active_count() == threads


def test_errors_outside_the_guard_leave_the_constructor_unchanged(clock, system, capsys):
    system.add_camera("40-0002")
    system.listing_error = allied_vimba.VimbaSystemError("transport layer gone")
    with pytest.raises(allied_vimba.VimbaSystemError):
        av.kx_camera("40-0002")
    assert capsys.readouterr().out == "" and system.api_depth == 0


# --- built-in feature set-up --------------------------------------------------------------------

@pytest.mark.parametrize("camera, printed, writes", [
    (dict(), SETUP_LINES,
     [("ExposureAuto", "Continuous"), ("BalanceWhiteAuto", "Continuous"), ("ExposureAutoMax", 15000.0),
      ("ExposureAutoMin", 500.0)]),
    # Without white balance: the line is printed all the same, the rest goes on.
    (dict(missing=["BalanceWhiteAuto"]), SETUP_LINES,
     [("ExposureAuto", "Continuous"), ("ExposureAutoMax", 15000.0), ("ExposureAutoMin", 500.0)]),
    # Missing by name: the API's VimbaFeatureError is passed over too.
    (dict(missing=["ExposureAutoMax"], refuse=["ExposureAuto", "PixelFormat"]), SETUP_LINES,
     [("BalanceWhiteAuto", "Continuous"), ("ExposureAutoMin", 500.0)]),
])
def test_setup_camera_passes_over_missing_and_refused_features(system, log_lines, capsys, camera, printed,
                                                               writes):
    device = system.add_camera("40-0002", **camera)
    with av.Vimba.get_instance() as vimba:
        assert av.setup_camera(vimba.get_camera_by_id("40-0002")) is None
    assert capsys.readouterr().out.splitlines() == printed
    assert [(name, str(value) if name in ("ExposureAuto", "BalanceWhiteAuto") else value)
            for name, value in device.writes] == writes
    refused = "PixelFormat" in camera.get("refuse", ())
    assert device.pixel_format == (allied_vimba.PixelFormat.BayerRG8 if refused else allied_vimba.PixelFormat.Bgr8)
    assert log_lines() == [("INFO", "Camera parameters were set successfully")]
    assert device.open_depth == 0 and device.opens == 1


def test_an_exposure_minimum_out_of_range_keeps_the_old_one(system):
    device = system.add_camera("40-0002")
    with av.Vimba.get_instance() as vimba:
        av.setup_camera(vimba.get_camera_by_id("40-0002"), 20000, 10 ** 9, gamma=3)
    assert device.feature("ExposureAutoMin").get() == 64.0
    assert device.feature("ExposureAutoMax").get() == 20000.0


def test_another_error_leaves_setup_camera_with_the_camera_closed(system, capsys):
    device = system.add_camera("40-0002")
    with av.Vimba.get_instance() as vimba:
        with pytest.raises(TypeError):
            av.setup_camera(vimba.get_camera_by_id("40-0002"), "15000")  # the binding checks the type
    assert capsys.readouterr().out.splitlines() == SETUP_LINES[:3]
    assert device.open_depth == 0


@pytest.mark.parametrize("polls, gives_up", [(0, False), (25, False), (None, True)],
                         ids=["done-at-once", "done-later", "never-done"])
def test_packet_size_adjustment_is_polled_with_a_pause_and_a_limit(system, monkeypatch, capsys, polls, gives_up):
    now = [1000.0]

    def sleep(seconds):
        pauses.append(seconds)
        now[0] += seconds

    pauses = []
    monkeypatch.setattr(av, "time", types.SimpleNamespace(monotonic=lambda: now[0], sleep=sleep))
    device = system.add_camera("40-0002", interface="GigE", packet_size_polls=polls)
    with av.Vimba.get_instance() as vimba:
        av.setup_camera(vimba.get_camera_by_id("40-0002"))
    command = device.feature("GVSPAdjustPacketSize")
    assert command.runs == 1
    assert all(0 < pause <= 0.1 for pause in pauses)
    if gives_up:
        assert 9.9 <= sum(pauses) <= 10.2
    else:
        assert command.polls == polls + 1 and len(pauses) == polls
    # The step prints nothing; the pixel format is set after it either way.
    assert capsys.readouterr().out.splitlines() == SETUP_LINES
    assert device.pixel_format == allied_vimba.PixelFormat.Bgr8


@pytest.mark.parametrize("camera", [dict(), dict(refuse=["PixelFormat"])])
def test_set_pixel_is_silent(system, log_lines, capsys, camera):
    device = system.add_camera("40-0002", **camera)
    with av.Vimba.get_instance() as vimba:
        assert av.setPixel(vimba.get_camera_by_id("40-0002")) is None
    assert capsys.readouterr().out == "" and log_lines() == []
    assert (device.pixel_format == allied_vimba.PixelFormat.Bgr8) is not bool(camera)
    assert device.open_depth == 0


# --- settings file ------------------------------------------------------------------------------

def settings_file(path, mode="Continuous", upper="15000,000", lower="500,000", extra=(), drop=()):
    lines = ['<?xml version="1.0" encoding="UTF-8"?>',
             '<CameraSettings Version="1.0" CameraId="DEV_400002" CameraModel="1800 U-240c">',
             '    <Feature Name="BalanceWhiteAuto" Type="Enumeration">Continuous</Feature>']
    values = [("ExposureAuto", "Enumeration", mode), ("ExposureAutoMax", "Float", upper),
              ("ExposureAutoMin", "Float", lower)]
    lines += ['    <Feature Name="%s" Type="%s">%s</Feature>' % value for value in values if value[0] not in drop]
    lines += list(extra)
    lines.append("</CameraSettings>")
    path.write_text("\n".join(lines) + "\n")
    return str(path)


@pytest.fixture
def in_tmp(tmp_path, monkeypatch, clock):
    """The working directory is tmp_path, with the "logs" directory the settings copies go to."""
    (tmp_path / "logs").mkdir()
    monkeypatch.chdir(tmp_path)
    return tmp_path


def load(path):
    with av.Vimba.get_instance() as vimba:
        return av.setup_camera_xml(vimba.get_camera_by_id("40-0002"), path)


def test_settings_saved_by_the_camera_load_and_verify(system, in_tmp, log_lines, capsys):
    source = system.add_camera("40-0001")
    with av.Vimba.get_instance() as vimba:
        av.setup_camera(vimba.get_camera_by_id("40-0001"), 12000, 700)
        with vimba.get_camera_by_id("40-0001") as cam:
            cam.save_settings(str(in_tmp / "saved.xml"), allied_vimba.PersistType.All)
    capsys.readouterr()
    device = system.add_camera("40-0002")
    path = str(in_tmp / "saved.xml")
    assert load(path) is None
    assert device.feature("ExposureAutoMax").get() == 12000.0 and str(device.feature("ExposureAuto").get()) == \
        "Continuous"
    assert capsys.readouterr().out == "Camera settings were successfully loaded from XML-config file: %s\n" % path
    assert messages(log_lines())[-4:] == [
        "ExposureAuto is equal to reference: Continuous, Current: Continuous",
        "ExposureAutoMax is equal to reference: 12000, Current: 12000",
        "ExposureAutoMin is equal to reference: 700, Current: 700",
        "Camera settings were successfully loaded from XML-config file: " + path]
    assert av.time.sleeps == [3]
    # The camera's settings after loading, copied under logs/ with the time in the name.
    (copy,) = os.listdir(str(in_tmp / "logs"))
    assert copy.endswith("_log.xml") and float(copy[:-len("_log.xml")]) > 0
    assert device.open_depth == 0


def test_decimal_commas_and_limits_within_one_whole_number(system, in_tmp, log_lines, capsys):
    device = system.add_camera("40-0002")
    device.feature("ExposureAutoMax").increment = 0.5  # 15000.7 becomes 15000.5: same whole number
    path = settings_file(in_tmp / "commas.xml", upper="15000,7", lower="500,000")
    load(path)
    assert [level for level, _ in log_lines()] == ["INFO"] * 4
    assert capsys.readouterr().out.startswith("Camera settings were successfully loaded")


def test_a_limit_the_camera_does_not_take_over(system, in_tmp, log_lines, capsys):
    device = system.add_camera("40-0002")
    device.feature("ExposureAutoMax").increment = 1000.0
    path = settings_file(in_tmp / "rounded.xml", upper="15400,000")
    assert load(path) is None
    assert log_lines() == [
        ("INFO", "ExposureAuto is equal to reference: Continuous, Current: Continuous"),
        ("ERROR", "ExposureAutoMax is not equal to reference. Reference: 15400, Current: 15064"),
        ("INFO", "ExposureAutoMin is equal to reference: 500, Current: 500"),
        ("ERROR", NOT_LOADED)]
    assert capsys.readouterr().out == ""


@pytest.mark.parametrize("make, logged_before, error", [
    (lambda d: str(d / "missing.xml"), [], "Given file '{d}/missing.xml' does not exist."),
    (lambda d: settings_file(d / "no-min.xml", drop=["ExposureAutoMin"]),
     ["ExposureAuto is equal to reference: Continuous, Current: Continuous",
      "ExposureAutoMax is equal to reference: 15000, Current: 15000"], "exposureAutoMin_ref"),
    (lambda d: settings_file(d / "no-mode.xml", drop=["ExposureAuto"]), [], "exposureAuto_ref"),
    # The camera refuses a value: the API's error.
    (lambda d: settings_file(d / "bad-number.xml", lower="fast"), [], "not set: ExposureAutoMin"),
    # A line that names a limit but carries no value.
    (lambda d: settings_file(d / "comment.xml", extra=["    <!-- ExposureAutoMax follows the lens -->"]), [],
     "list index out of range"),
], ids=["missing-file", "no-lower-limit", "no-mode", "refused-value", "line-without-value"])
def test_a_settings_file_that_fails_is_reported_and_construction_goes_on(system, in_tmp, log_lines, capsys, make,
                                                                        logged_before, error):
    device = system.add_camera("40-0002")
    path = make(in_tmp)
    assert load(path) is None
    lines = log_lines()
    assert messages(lines)[:-1] == logged_before
    level, message = lines[-1]
    assert level == "INFO" and message.startswith(NOT_LOADED + " Error: ")
    assert error.format(d=str(in_tmp)) in message
    assert capsys.readouterr().out == message + "\n"
    assert device.open_depth == 0


def test_a_further_exposure_auto_line_becomes_the_mode_reference(system, in_tmp, log_lines):
    system.add_camera("40-0002")
    path = settings_file(in_tmp / "extra.xml",
                         extra=['    <Feature Name="ExposureAutoAlg" Type="Enumeration">FitRange</Feature>'])
    load(path)
    assert messages(log_lines())[0] == "ExposureAuto is not equal to reference. Reference: FitRange, " \
                                       "Current: Continuous"
    assert log_lines()[-1] == ("ERROR", NOT_LOADED)


def test_constructor_with_a_settings_file_sets_the_pixel_format_first(cameras, system, in_tmp, log_lines, capsys):
    device = system.add_camera("40-0002")
    path = settings_file(in_tmp / "good.xml")
    cam = cameras("40-0002", xml_config=path)
    assert device.pixel_format == allied_vimba.PixelFormat.Bgr8
    assert device.loaded_files == [path]
    out = capsys.readouterr().out.splitlines()
    assert out[0] == "Camera settings were successfully loaded from XML-config file: " + path
    assert wait_until(lambda: cam.getFlagAndFrame()[0])
    # A missing file still ends in a streaming camera.
    other = system.add_camera("40-0003")
    cam = cameras("40-0003", xml_config=str(in_tmp / "missing.xml"))
    assert wait_until(lambda: cam.getFlagAndFrame()[0]) and other.streaming


# --- handler and streaming thread ---------------------------------------------------------------

def streaming(cameras, system, serial="40-0002", **camera):
    device = system.add_camera(serial, **camera)
    return device, cameras(serial)


def test_before_the_first_frame_and_after(cameras, system):
    device = system.add_camera("40-0002")
    device.mode = "stall"
    cam = cameras("40-0002")
    assert cam.getFlagAndFrame() == (False, None)
    device.mode = "new"
    assert wait_until(lambda: cam.getFlagAndFrame()[0])
    flag, frame = cam.getFlagAndFrame()
    assert frame.shape == (48, 64, 3) and frame.dtype == np.uint8
    # The handler's own copy, not a view on the API's buffers.
    assert frame.flags.owndata and frame.flags.c_contiguous


class ImageFrame(object):
    """A complete frame whose image is the given array."""

    def __init__(self, image):
        self.image = image

    def get_status(self):
        return allied_vimba.FrameStatus.Complete

    def as_opencv_image(self):
        return self.image


class Queue(object):
    def __init__(self):
        self.frames = []

    def queue_frame(self, frame):
        self.frames.append(frame)


def unaligned(array):
    """`array`'s content in memory that starts one byte past an aligned address."""
    raw = np.empty(array.nbytes + 1, np.uint8)
    view = raw[1:].view(array.dtype).reshape(array.shape)
    view[...] = array
    return view


@pytest.mark.parametrize("make", [
    lambda picture: picture,
    unaligned,
    lambda picture: picture[:, ::-1],  # not one block of memory
    lambda picture: picture.astype(np.float32),  # compared element by element
], ids=["contiguous", "unaligned", "strided", "float"])
@pytest.mark.parametrize("shape, changed", [
    ((1200, 1920, 3), None), ((1200, 1920, 3), 0), ((1200, 1920, 3), 3333333), ((1200, 1920, 3), -1),
    ((3, 5, 3), None), ((3, 5, 3), 44), ((1, 1, 3), 2),
])
def test_the_published_copy_and_the_same_image_check(make, shape, changed):
    picture = np.random.RandomState(5).randint(0, 256, shape).astype(np.uint8)
    second = picture.copy()
    if changed is not None:
        second.reshape(-1)[changed] ^= 0x5A
    handler, cam = av.Handler(), Queue()
    frames = [ImageFrame(make(picture)), ImageFrame(make(second))]
    handler(cam, frames[0])
    first_copy = handler.frame
    assert np.array_equal(first_copy, frames[0].image) and handler.last_frame is first_copy
    assert not np.shares_memory(first_copy, frames[0].image)
    handler(cam, frames[1])
    assert np.array_equal(handler.frame, frames[1].image) and handler.frame is not first_copy
    assert not np.shares_memory(handler.frame, frames[1].image)
    assert handler.counter == (1 if changed is None else 0)
    assert handler.last_frame is (first_copy if changed is None else handler.frame)
    assert cam.frames == frames and handler.flag is True


class CountingNumpy(object):
    """numpy for the module, counting the arrays it makes with `empty`."""

    def __init__(self):
        self.made = 0

    def __getattr__(self, name):
        return getattr(np, name)

    def empty(self, *args, **kwargs):
        self.made += 1
        return np.empty(*args, **kwargs)


HOLDS = {
    "nothing": None,
    "the array": lambda frame: frame,
    "a view of it": lambda frame: frame[1:],
    "a memoryview of it": memoryview,
    "a weak reference to it": weakref.ref,
}


@pytest.mark.parametrize("alike", [False, True], ids=["frames differ", "identical frames"])
@pytest.mark.parametrize("hold", list(HOLDS), ids=list(HOLDS))
def test_a_replaced_frame_is_written_again_only_when_nobody_holds_it(monkeypatch, hold, alike):
    counting = CountingNumpy()
    monkeypatch.setattr(av, "np", counting)
    rng = np.random.RandomState(8)
    pictures = [rng.randint(0, 256, (120, 160, 3)).astype(np.uint8) for _ in range(10)]
    if alike:
        pictures = [pictures[0]] * 10
    handler, cam = av.Handler(), Queue()
    handler.lastTime = float("inf")  # no periodic report
    held = []
    for picture in pictures:
        handler(cam, ImageFrame(picture.copy()))
        assert np.array_equal(handler.frame, picture)
        if HOLDS[hold]:
            held.append(HOLDS[hold](handler.frame))
    # What a host holds is never written again ...
    for index, kept in enumerate(held):
        if isinstance(kept, weakref.ref):
            kept = kept()
            if kept is None:
                continue
        assert np.array_equal(np.asarray(kept), pictures[index][1:] if hold == "a view of it" else pictures[index])
    # ... and what nobody holds is: after the first frames (and the reference
    # frame, while it stays the same) no new array is made.
    assert counting.made == ((3 if alike else 2) if hold == "nothing" else len(pictures))
    assert handler.counter == (len(pictures) - 1 if alike else 0)


def test_a_held_frame_stays_unchanged_while_the_buffers_are_reused(cameras, system):
    device, cam = streaming(cameras, system, fps=200)
    assert wait_until(lambda: cam.handler.frame is not None)
    held = cam.getFlagAndFrame()[1]
    picture = held.copy()
    delivered = device.delivered
    assert wait_until(lambda: device.delivered > delivered + 3 * 10)
    assert np.array_equal(held, picture)
    assert cam.handler.frame is not held and not np.array_equal(cam.handler.frame, picture)


def test_a_frozen_picture_ends_streaming(cameras, system, log_lines, capsys):
    device = system.add_camera("40-0002")
    device.play("new", *["same"] * 101, then="stall")
    cam = cameras("40-0002")
    finish(cam)
    # The handler sets the event before it logs, so the two lines may come in either order.
    assert wait_until(lambda: ("ERROR", SAME_IMAGES) in log_lines())
    lines = log_lines()
    assert messages(lines, "Something") == [SAME_IMAGES] and ("INFO", closed_line("40-0002")) in lines
    assert closed_line("40-0002") in capsys.readouterr().out.splitlines()
    flag, frame = cam.getFlagAndFrame()
    assert flag is False and frame is not None and cam.flag is False
    assert cam.handler.counter == 101 and not device.streaming


def test_a_hundred_identical_frames_then_another_start_again(cameras, system, log_lines):
    device = system.add_camera("40-0002")
    device.play("new", *["same"] * 100, "new", then="stall")
    cam = cameras("40-0002")
    assert wait_until(lambda: device.delivered == 102 and cam.handler.counter == 0)
    assert messages(log_lines(), "Something went wrong while grabbing. Grabbing") == []
    assert cam.t1.is_alive()


def test_incomplete_frames_for_a_minute_lower_the_flag_until_a_complete_one(cameras, system, log_lines):
    device = system.add_camera("40-0002")
    device.play("new", then="incomplete")
    cam = cameras("40-0002")
    # An incomplete frame after the complete one: the handler is done with the latter.
    assert wait_until(lambda: device.delivered >= 2 and cam.handler.frame is not None)
    first = cam.handler.frame
    assert not messages(log_lines(), INCOMPLETE)
    cam.handler.lastTime -= 61  # the last report a minute ago
    assert wait_until(lambda: len(messages(log_lines(), INCOMPLETE)) >= 2)
    flag, frame = cam.getFlagAndFrame()
    assert flag is False and frame is first
    assert all(level == "INFO" for level, message in log_lines() if message == INCOMPLETE)
    device.mode = "new"
    assert wait_until(lambda: cam.getFlagAndFrame()[0])
    assert cam.t1.is_alive()


@pytest.mark.parametrize("events, check", [
    # Another size: the new frame is the new reference.
    ((("size", 32, 24), "new", "same"), lambda cam: cam.handler.frame.shape == (24, 32, 3)
     and cam.handler.counter == 1),
    # Frames OpenCV cannot take: each one raises in the handler, every one is queued again.
    (("bad",) * 25 + ("new",), lambda cam: cam.handler.frame.shape == (48, 64, 3)),
], ids=["size-change", "unconvertible"])
def test_every_frame_goes_back_to_the_api(cameras, system, events, check):
    device = system.add_camera("40-0002")
    device.play("new", *events, then="stall")
    cam = cameras("40-0002")
    frames = 1 + len([event for event in events if not isinstance(event, tuple)])
    assert wait_until(lambda: device.delivered == frames and device.queued_back == frames)
    assert wait_until(lambda: check(cam))
    assert len(device.handler_errors) == events.count("bad")
    assert all(isinstance(error, ValueError) for error in device.handler_errors)
    assert device.dropped == 0


def test_a_camera_that_stops_delivering_lowers_the_flag_once_per_stall(cameras, system, log_lines):
    device = system.add_camera("40-0002")
    device.play("new", then="stall")
    cam = cameras("40-0002")
    assert wait_until(lambda: cam.getFlagAndFrame()[0])
    first = cam.handler.frame
    assert wait_until(lambda: messages(log_lines(), STALLED), seconds=WAIT + 5)
    flag, frame = cam.getFlagAndFrame()
    assert flag is False and frame is first
    device.mode = "new"
    assert wait_until(lambda: cam.getFlagAndFrame()[0])
    assert messages(log_lines(), STALLED) == [STALLED]
    assert ("INFO", STALLED) in log_lines() and cam.t1.is_alive()


def fail_every_frame(how, device, monkeypatch):
    """From now on every frame arrives and fails `how`; returns what ends it."""
    originals = dict(vars(allied_vimba.Frame))
    if how == "incomplete":
        device.mode = "incomplete"
    elif how == "conversion raises":
        device.mode = "bad"
    elif how == "image is None":
        monkeypatch.setattr(allied_vimba.Frame, "as_opencv_image", lambda frame: None)
    else:
        def get_status(frame):
            raise RuntimeError("status not readable")
        monkeypatch.setattr(allied_vimba.Frame, "get_status", get_status)

    def end():
        for name in ("as_opencv_image", "get_status"):
            monkeypatch.setattr(allied_vimba.Frame, name, originals[name])
        device.mode = "new"
    return end


@pytest.mark.parametrize("how", ["incomplete", "conversion raises", "image is None", "status unreadable"])
def test_frames_that_arrive_but_fail_are_a_stall(cameras, system, log_lines, monkeypatch, how):
    device = system.add_camera("40-0002", fps=50)
    cam = cameras("40-0002")
    assert wait_until(lambda: cam.getFlagAndFrame()[0])
    end_failures = fail_every_frame(how, device, monkeypatch)
    # The last good frame, published before the failures took over.
    arrived = cam.handler.deliveries
    assert wait_until(lambda: cam.handler.deliveries > arrived + 5)
    stale = cam.handler.frame
    assert wait_until(lambda: messages(log_lines(), STALLED), seconds=WAIT + 5)
    arrived = cam.handler.deliveries
    assert wait_until(lambda: cam.handler.deliveries > arrived + 10)  # frames still arrive ...
    assert cam.getFlagAndFrame() == (False, stale)                    # ... and none is good
    end_failures()
    assert wait_until(lambda: cam.getFlagAndFrame()[0])
    assert cam.getFlagAndFrame()[1] is not stale
    # One line for the stall, however many failed frames it lasted.
    assert messages(log_lines(), STALLED) == [STALLED] and cam.t1.is_alive()


def test_stop_while_streaming_and_again(cameras, system, log_lines, capsys):
    device, cam = streaming(cameras, system, fps=None)
    assert wait_until(lambda: device.delivered > 20)
    cam.stop()
    assert (cam.stopCam, cam.flag) == (True, False)
    finish(cam)
    assert not device.streaming and device.open_depth == 0 and system.api_depth == 0
    flag, frame = cam.getFlagAndFrame()
    assert flag is True and frame is not None  # the handler keeps its last values
    cam.stop()
    assert (cam.stopCam, cam.flag) == (True, False)
    assert messages(log_lines()).count(closed_line("40-0002")) == 1
    assert capsys.readouterr().out.splitlines().count(closed_line("40-0002")) == 1


def test_stop_before_the_handler_exists(clock, system, capsys):
    device = system.add_camera("40-0002")
    cam = bare_camera(stopCam=False, serial="40-0002")
    with av.Vimba.get_instance() as vimba:
        cam.cam = vimba.get_camera_by_id("40-0002")
    assert cam.stop() is None
    assert cam.getFlagAndFrame() == (False, None)
    cam.run()
    finish(cam)
    assert not device.streaming and device.open_depth == 0 and system.api_depth == 0
    assert closed_line("40-0002") in capsys.readouterr().out.splitlines()


class BrokenLogger(object):
    """The module's logger, whose error lines fail."""

    def __init__(self, real):
        self.real = real

    def __getattr__(self, name):
        return getattr(self.real, name)

    def error(self, message):
        raise OSError("log disk full")


# The failures inside the thread's own error handling are reported as
# exceptions that could not be raised.
@pytest.mark.filterwarnings("ignore::pytest.PytestUnraisableExceptionWarning")
@pytest.mark.parametrize("failure", ["refused", "unprintable", "broken-logger"])
def test_streaming_that_cannot_start_ends_the_thread_in_a_true_state(cameras, system, monkeypatch, log_lines,
                                                                     capsys, failure):
    device = system.add_camera("40-0002", refuse_streaming=failure != "unprintable")
    if failure == "unprintable":
        def refuse(self, handler, buffer_count=5):
            raise UnprintableError()
        monkeypatch.setattr(allied_vimba.Camera, "start_streaming", refuse)
    if failure == "broken-logger":
        monkeypatch.setattr(av, "l", BrokenLogger(av.l))
    ended = []
    monkeypatch.setattr(threading, "excepthook", ended.append, raising=False)
    cam = cameras("40-0002")
    finish(cam)
    # The thread ended on its own exit request, which the interpreter takes quietly.
    assert all(args.exc_type is SystemExit for args in ended)
    assert (cam.stopCam, cam.flag) == (True, False)
    assert cam.getFlagAndFrame() == (False, None)
    assert device.open_depth == 0 and system.api_depth == 0 and not device.streaming
    errors = messages(log_lines(), "Error: ")
    assert errors == (["Error: Failed to start streaming of Camera 'DEV_400002'."] if failure == "refused" else [])
    assert closed_line("40-0002") not in messages(log_lines())


class Exploding(object):
    """A delivery count whose comparison raises `error`."""

    def __init__(self, error):
        self.error = error

    def __eq__(self, other):
        raise self.error

    __hash__ = None


@pytest.mark.parametrize("error, logged", [
    (ValueError("count lost"), ["Error: count lost"]),
    (KeyboardInterrupt(), []),
], ids=["ordinary", "interrupt"])
def test_a_thread_ended_by_an_error_leaves_both_flags_false(cameras, system, monkeypatch, log_lines, error, logged):
    device = system.add_camera("40-0002")
    device.play("new", then="stall")
    cam = cameras("40-0002")
    assert wait_until(lambda: cam.getFlagAndFrame()[0])
    monkeypatch.setattr(threading, "excepthook", lambda args: None, raising=False)
    cam.handler.published = Exploding(error)
    finish(cam)
    assert cam.getFlagAndFrame()[0] is False and cam.flag is False
    assert device.open_depth == 0 and system.api_depth == 0 and not device.streaming
    assert messages(log_lines(), "Error: ") == logged


def test_frames_delivered_while_stop_runs(clock, system):
    device = system.add_camera("40-0002", fps=None)
    for _ in range(10):
        cam = av.kx_camera("40-0002")
        cam.stop()
        cam.stop()
        finish(cam)
        assert not device.streaming
    assert device.handler_errors == [] and system.api_depth == 0 and device.open_depth == 0


# --- recovery procedures, compiled in from camera_recovery ----------------------------------------

class FakeProcess(object):
    def __init__(self, output):
        self.output = output

    def communicate(self):
        return self.output, None


def test_recovery_methods_run_their_commands(monkeypatch, capsys):
    commands, pauses = [], []
    listing = b"P:  Vendor=1ab2 ProdID=cd34 Rev=01.00\nS:  SerialNumber=40-0002\n"

    def popen(command, **kwargs):
        commands.append(command)
        return FakeProcess(listing if command == "usb-devices" else b"")

    monkeypatch.setattr(av, "subprocess", types.SimpleNamespace(Popen=popen, PIPE=-1, DEVNULL=-3))
    monkeypatch.setattr(av, "time", types.SimpleNamespace(sleep=pauses.append))
    monkeypatch.delenv("ROOT_PATH")
    cam = bare_camera()
    cam.gpio_reset_off()
    cam.gpio_reset_on()
    cam.usbreset("40-0002")
    assert commands[:4] == ["echo 264 > /sys/class/gpio/export", "echo out > /sys/class/gpio/gpio264/direction",
                            "echo 0 > /sys/class/gpio/gpio264/value", "echo 1 > /sys/class/gpio/gpio264/value"]
    assert commands[4:] == ["usb-devices", "./libs/usbcam_reset -v 0x1ab2 -p  0xcd34 --reset-usb --verbose"]
    assert pauses == [1, 1, 1, 2, 0.5, 0.5]
    assert capsys.readouterr().out == "USB INIT DONE\n"


def test_a_failing_recovery_exits_with_status_1(monkeypatch, capsys):
    def popen(command, **kwargs):
        raise OSError("no shell")

    monkeypatch.setattr(av, "subprocess", types.SimpleNamespace(Popen=popen, PIPE=-1, DEVNULL=-3))
    with pytest.raises(SystemExit) as leaving:
        bare_camera().usbreset("40-0002")
    assert leaving.value.code == 1
    assert capsys.readouterr().out == \
        "Error in KX_Camera. Cant reset USB, Please check if Camera is attached. Error: no shell\n"


# --- fatal exits end the process ----------------------------------------------------------------

STREAMING_FIRST = """
import libs.kx_camera_alliedvision as av
system.add_camera("40-0001", fps=50)
first = av.kx_camera("40-0001")
"""


@pytest.mark.parametrize("setup, construct, printed", [
    ("", 'av.kx_camera("40-0009")', [SORRY]),
    ('system.add_camera("40-0002", refuse_open=True)', 'av.kx_camera("40-0002")', [ABORT]),
    ("import subprocess\nsubprocess.Popen = None", 'av.kx_camera("40-0001", usbreset=True)',
     ["Error in KX_Camera. Cant reset USB, Please check if Camera is attached. Error: 'NoneType' object is not "
      "callable"]),
], ids=["serial-not-found", "cannot-open", "recovery-fails"])
def test_a_fatal_start_up_exit_ends_the_process_with_status_1_while_another_camera_streams(tmp_path, setup,
                                                                                           construct, printed):
    done = run_script(STREAMING_FIRST + setup + "\nprint('second')\n" + construct + "\nprint('not reached')\n",
                      tmp_path)
    out = done.stdout.splitlines()
    assert done.returncode == 1, done.stderr
    assert printed[-1] in out[out.index("second") + 1:]
    assert "not reached" not in out
    # The first camera's thread ended and left its camera.
    assert "Camera with serial 40-0001 was closed." in out


# --- a host's subclasses see every write -----------------------------------------------------------

def recorded(name):
    """A property that records every value written to `name`."""
    def read(self):
        return self.__dict__[name]

    def write(self, value):
        self.__dict__.setdefault("writes", []).append((name, value))
        self.__dict__[name] = value

    return property(read, write)


def test_writes_go_through_assignment(cameras, system, monkeypatch):
    class WatchedHandler(av.Handler):
        frame = recorded("frame")
        flag = recorded("flag")

    class WatchedCamera(av.kx_camera):
        stopCam = recorded("stopCam")

    monkeypatch.setattr(av, "Handler", WatchedHandler)  # looked up when the streaming thread starts
    device = system.add_camera("40-0002")
    device.play("new", "new", "new", then="stall")
    cam = WatchedCamera("40-0002")
    try:
        def frames():
            return [value for name, value in getattr(cam, "handler", cam).__dict__.get("writes", [])
                    if name == "frame"]

        assert wait_until(lambda: len(frames()) == 4)
        assert isinstance(cam.handler, WatchedHandler)
        assert frames()[0] is None and frames()[-1] is cam.handler.frame
        assert ("flag", True) in cam.handler.writes
    finally:
        cam.stop()
        finish(cam)
    assert cam.writes == [("stopCam", False), ("stopCam", True)]
