"""Stand-in for Allied Vision's Python binding ``vimba`` (VimbaPython).

The binding ships only with the vendor's SDK, so tests, benchmarks and the
demo use this one. It follows the binding's public API as far as the camera
module and its users need it:

    from simulated_devices import allied_vimba
    allied_vimba.install()                  # importable as `vimba` from now on
    system = allied_vimba.reset()           # a fresh system without cameras
    device = system.add_camera("50-0536", width=640, height=480, fps=30)
    device.play("new", "same", "incomplete", ("size", 320, 240), "bad", then="stall")
    import libs.kx_camera_alliedvision      # its `from vimba import *` finds this module

Behaviour taken over from the binding:
- ``Vimba.get_instance()`` is one object, used as a context that may be
  entered again and from several threads; cameras are reachable only inside
  it (RuntimeError outside);
- a camera is a context: entering opens it (the first entry), leaving closes
  it (the last exit) and ends its streaming; features are attributes of an
  open camera only, so a missing feature, or any feature of a closed camera,
  raises AttributeError; ``get_feature_by_name`` raises VimbaFeatureError for
  a name the camera lacks;
- a refused value raises VimbaFeatureError; a value of the wrong type
  TypeError, as the binding's run-time type check does;
- ``str`` of an enumeration entry is its name;
- ``start_streaming(handler, buffer_count)`` announces ``buffer_count`` frame
  buffers and calls ``handler(camera, frame)`` on a delivery thread of its own
  (a daemon thread, like the SDK's native one that the interpreter does not
  wait for); a buffer is filled again only after its frame has been given
  back with ``queue_frame``; without a queued buffer a frame is dropped;
- ``as_opencv_image`` returns a view on the frame's buffer, not a copy, and
  raises ValueError for a pixel format that OpenCV cannot take;
- exceptions from the handler are kept by the API (``device.handler_errors``),
  they do not stop the stream;
- a frame carries its ID (``get_id``, counting from 0) and the camera's time
  stamp in nanoseconds (``get_timestamp``) from the camera's own counter
  (``device.device_time``, see simulated_devices.device_time, which keeps
  the truth of each frame).

The device side (`SimulatedCamera`) says what a camera does: its frame rate,
what it delivers (``mode`` or a ``play`` script), which features it lacks or
refuses, whether it refuses to open or to stream. Counters record what was
done to it, so tests can check that every context entered was also left;
each list of them keeps its last RECORDS_KEPT entries, so that a camera that
runs for hours does not grow.
"""

import collections
import enum
import os
import sys
import threading
import time
import xml.etree.ElementTree as ElementTree

import numpy as np

from simulated_devices.device_time import DeviceTime
from simulated_devices.history import History

__all__ = [
    "Vimba", "Camera", "Frame", "FrameStatus", "PixelFormat", "PersistType", "OPENCV_PIXEL_FORMATS",
    "VimbaSystemError", "VimbaCameraError", "VimbaFeatureError", "VimbaFrameError", "VimbaTimeout",
]


# --- errors and enumerations -------------------------------------------------------------------

class VimbaSystemError(Exception):
    pass


class VimbaCameraError(Exception):
    pass


class VimbaFeatureError(Exception):
    pass


class VimbaFrameError(Exception):
    pass


class VimbaTimeout(Exception):
    pass


class FrameStatus(enum.IntEnum):
    Complete = 0
    Incomplete = -1
    TooSmall = -2
    Invalid = -3


class PersistType(enum.IntEnum):
    All = 0
    Streamable = 1
    NoLUT = 2


class PixelFormat(enum.IntEnum):
    Mono8 = 0x01080001
    BayerRG8 = 0x01080009
    Rgb8 = 0x02180014
    Bgr8 = 0x02180015

    def __str__(self):
        return self.name


OPENCV_PIXEL_FORMATS = (PixelFormat.Mono8, PixelFormat.Bgr8)
_CHANNELS = {PixelFormat.Mono8: 1, PixelFormat.BayerRG8: 1, PixelFormat.Rgb8: 3, PixelFormat.Bgr8: 3}


# --- features ----------------------------------------------------------------------------------

class EnumEntry(object):
    def __init__(self, name, value):
        self._name = name
        self._value = value

    def __str__(self):
        return self._name

    def __int__(self):
        return self._value

    def __repr__(self):
        return "EnumEntry(%r)" % self._name

    def as_tuple(self):
        return self._name, self._value


class Feature(object):
    """One feature of a camera; its value lives as long as the device."""

    type_name = ""

    def __init__(self, device, name, value):
        self._device = device
        self._name = name
        self._value = value

    def get_name(self):
        return self._name

    def get(self):
        return self._value

    def set(self, value):
        if self._name in self._device.refuse:
            raise VimbaFeatureError("Failed to set value of Feature '%s'." % self._name)
        self._value = self._checked(value)
        self._device.writes.append((self._name, self._value))

    def _checked(self, value):
        return value

    def _text(self):
        return str(self._value)

    def _from_text(self, text):
        raise NotImplementedError


class EnumFeature(Feature):
    type_name = "Enumeration"

    def __init__(self, device, name, value, entries):
        self._entries = [EnumEntry(entry, index) for index, entry in enumerate(entries)]
        Feature.__init__(self, device, name, self._entry(value))

    def _entry(self, value):
        for entry in self._entries:
            if value == str(entry) or (isinstance(value, int) and value == int(entry)) or value is entry:
                return entry
        raise VimbaFeatureError("Enum Feature '%s': value '%s' not available." % (self._name, value))

    def _checked(self, value):
        if not isinstance(value, (str, int, EnumEntry)) or isinstance(value, bool):
            raise TypeError("Feature '%s' takes str, int or EnumEntry, not %s" % (self._name, type(value).__name__))
        return self._entry(value)

    def get_available_entries(self):
        return tuple(self._entries)

    def _from_text(self, text):
        return text


class FloatFeature(Feature):
    type_name = "Float"

    def __init__(self, device, name, value, minimum, maximum, increment=None):
        Feature.__init__(self, device, name, float(value))
        self.minimum, self.maximum, self.increment = minimum, maximum, increment

    def _checked(self, value):
        if not isinstance(value, (int, float)) or isinstance(value, bool):
            raise TypeError("Feature '%s' takes a number, not %s" % (self._name, type(value).__name__))
        if not self.minimum <= value <= self.maximum:
            raise VimbaFeatureError("Value %s out of range of Feature '%s' (%s to %s)." % (
                value, self._name, self.minimum, self.maximum))
        value = float(value)
        if self.increment:  # the camera takes over the nearest value it can set
            value = self.minimum + round((value - self.minimum) / self.increment) * self.increment
        return value

    def get_range(self):
        return self.minimum, self.maximum

    def _text(self):
        text = "%.6f" % self._value
        return text.replace(".", ",") if self._device.decimal_comma else text

    def _from_text(self, text):
        return float(text.replace(",", "."))


class CommandFeature(Feature):
    type_name = "Command"

    def __init__(self, device, name, polls_until_done=0):
        Feature.__init__(self, device, name, None)
        # How many is_done() answers are False after a run; None: never done.
        self.polls_until_done = polls_until_done
        self.runs = 0
        self.polls = 0
        self._left = 0

    def run(self):
        if self._name in self._device.refuse:
            raise VimbaFeatureError("Failed to run Feature '%s'." % self._name)
        self.runs += 1
        self._left = self.polls_until_done

    def is_done(self):
        self.polls += 1
        if self._left is None:
            return False
        if self._left > 0:
            self._left -= 1
            return False
        return True


# --- frames ------------------------------------------------------------------------------------

class Frame(object):
    """One of the frame buffers a streaming camera owns; filled again once queued."""

    def __init__(self, camera):
        self._camera = camera
        self._buffer = bytearray(0)
        self._status = FrameStatus.Invalid
        self._id = None
        self._timestamp = None
        self._width = self._height = 0
        self._pixel_format = PixelFormat.Bgr8
        self._queued = True

    def get_status(self):
        return self._status

    def get_id(self):
        return self._id

    def get_timestamp(self):
        return self._timestamp

    def get_width(self):
        return self._width

    def get_height(self):
        return self._height

    def get_pixel_format(self):
        return self._pixel_format

    def get_buffer(self):
        return self._buffer

    def as_numpy_ndarray(self):
        channels = _CHANNELS[self._pixel_format]
        return np.ndarray((self._height, self._width, channels), np.uint8, buffer=self._buffer)

    def as_opencv_image(self):
        if self._pixel_format not in OPENCV_PIXEL_FORMATS:
            raise ValueError("Current Format '%s' is not in OPENCV_PIXEL_FORMATS" % self._pixel_format)
        return self.as_numpy_ndarray()


# Entries each of a device's records (writes, handler errors, settings files) keeps: the last ones.
RECORDS_KEPT = 1000

# --- the device behind a camera ----------------------------------------------------------------

FRAME_EVENTS = ("new", "same", "incomplete", "bad", "stall")


class SimulatedCamera(object):
    """What one attached camera does; the API's `Camera` object drives it."""

    def __init__(self, system, serial, camera_id, name, model, interface, width, height, fps, missing, refuse,
                 refuse_open, refuse_streaming, packet_size_polls, device_time=None):
        self.system = system
        self.serial, self.camera_id, self.name, self.model = serial, camera_id, name, model
        self.interface = interface
        self.width, self.height = width, height
        self.fps = fps  # None: as fast as the handler takes them
        self.mode = "new"  # what is delivered once the script is played: one of FRAME_EVENTS
        self.refuse = set(refuse)
        self.refuse_open = refuse_open
        self.refuse_streaming = refuse_streaming
        self.decimal_comma = False  # save_settings writes numbers as a German locale does
        self.pixel_format = PixelFormat.BayerRG8
        # callable(frame number) -> picture of a "new" frame (BGR, or one channel for Mono8), or None when
        # none came; without it, pictures are made up here
        self.frame_source = None
        self.device_time = device_time or DeviceTime()  # its clock: time stamps in nanoseconds
        self._script = collections.deque()
        self._pictures = {}
        self._last_picture = None
        self._next_id = 0

        self.features = collections.OrderedDict()
        for feature in (
                EnumFeature(self, "BalanceWhiteAuto", "Off", ["Off", "Once", "Continuous"]),
                EnumFeature(self, "ExposureAuto", "Off", ["Off", "Once", "Continuous"]),
                FloatFeature(self, "ExposureAutoMax", 50000.0, 64.0, 5000000.0),
                FloatFeature(self, "ExposureAutoMin", 64.0, 64.0, 100000.0),
                FloatFeature(self, "ExposureTime", 5000.0, 64.0, 5000000.0),
                FloatFeature(self, "Gamma", 1.0, 0.4, 2.4)):
            self.features[feature.get_name()] = feature
        if interface == "GigE":
            self.features["GVSPAdjustPacketSize"] = CommandFeature(self, "GVSPAdjustPacketSize", packet_size_polls)
        for name in missing:
            self.features.pop(name, None)

        # What was done to the camera.
        self.open_depth = 0       # contexts entered and not yet left
        self.opens = 0            # times the camera was opened (first entry)
        self.writes = History(RECORDS_KEPT)          # (feature, value) of the accepted sets
        self.streams_started = 0
        self.streaming = False
        self.delivered = 0        # frames handed to the handler
        self.dropped = 0          # frames lost for want of a queued buffer
        self.handler_errors = History(RECORDS_KEPT)  # exceptions the handler raised
        self.queued_back = 0      # queue_frame calls for this camera's frames
        self.loaded_files = History(RECORDS_KEPT)
        self.saved_files = History(RECORDS_KEPT)

    def feature(self, name):
        return self.features[name]

    def play(self, *events, **kwargs):
        """Frames to deliver next, in order, then ``then`` (default: the current mode) for ever.

        Events: "new" (a picture unlike the one before), "same" (the picture
        before, again), "incomplete", "bad" (a frame OpenCV cannot take),
        "stall" (nothing for a while: one frame period), ("size", w, h).
        """
        for event in events:
            if not (event in FRAME_EVENTS or (isinstance(event, tuple) and event[0] == "size")):
                raise ValueError("unknown frame event %r" % (event,))
        then = kwargs.pop("then", None)
        if kwargs:
            raise TypeError("unknown argument %s" % ", ".join(kwargs))
        self._script.extend(events)
        if then is not None:
            self._script.append(("mode", then))

    # Used by the delivery thread.
    def _next_event(self):
        while self._script:
            event = self._script.popleft()
            if isinstance(event, tuple) and event[0] == "mode":
                self.mode = event[1]
                continue
            if isinstance(event, tuple) and event[0] == "size":
                self.width, self.height = event[1], event[2]
                continue
            return event
        return self.mode

    def _pictures_for(self, width, height):
        key = (width, height)
        if key not in self._pictures:
            rows = np.arange(height, dtype=np.uint16)[:, None, None]
            cols = np.arange(width, dtype=np.uint16)[None, :, None]
            chans = np.arange(3, dtype=np.uint16)[None, None, :]
            base = ((rows * 3 + cols * 5 + chans * 70) % 256).astype(np.uint8)
            self._pictures[key] = (base, (255 - base).astype(np.uint8))
        return self._pictures[key]

    def _fill(self, frame, event):
        """Fills `frame` for `event`; False when there is nothing to deliver."""
        picture = None
        channels = 3
        if self.frame_source is not None and event == "new":
            # A recorded picture, at its size and number of channels, as it was.
            picture = self.frame_source(self._next_id)
            if picture is None:
                return False  # none came in time
            self.height, self.width = picture.shape[:2]
            channels = picture.shape[2] if picture.ndim == 3 else 1
        width, height = self.width, self.height
        size = width * height * channels
        if len(frame._buffer) != size:
            frame._buffer = bytearray(size)
        frame._width, frame._height = width, height
        frame._id = self._next_id
        self._next_id += 1
        # Stamped once the picture is chosen: a virtual host clock moves to
        # the frame's arrival only now.
        frame._timestamp = self.device_time.next_frame(frame._id)[1]
        frame._pixel_format = self.pixel_format if event != "bad" else PixelFormat.BayerRG8
        view = np.ndarray((height, width, channels), np.uint8, buffer=frame._buffer)
        if event == "incomplete":
            frame._status = FrameStatus.Incomplete
            return True
        frame._status = FrameStatus.Complete
        if picture is not None:
            np.copyto(view, picture.reshape(view.shape))
            self._last_picture = None
            return True
        if event == "same" and self._last_picture is not None and self._last_picture[0].shape == view.shape:
            base, stamp = self._last_picture
        else:
            # Each new picture carries its frame number, so no two are alike.
            base = self._pictures_for(width, height)[frame._id % 2]
            stamp = frame._id
        np.copyto(view, base)
        view.reshape(-1)[:8] = np.frombuffer(int(stamp).to_bytes(8, "little"), np.uint8)
        self._last_picture = (base, stamp)
        return True


# --- the API -----------------------------------------------------------------------------------

class Camera(object):
    """The API's handle on one camera."""

    def __init__(self, device):
        self._device = device
        self._lock = threading.RLock()
        self._frames = []
        self._queue = collections.deque()
        self._handler = None
        self._stop = threading.Event()
        self._thread = None

    def __repr__(self):
        return "Camera(id=%s)" % self._device.camera_id

    # Identity: readable without opening.
    def get_id(self):
        return self._device.camera_id

    def get_name(self):
        return self._device.name

    def get_model(self):
        return self._device.model

    def get_serial(self):
        return self._device.serial

    def get_interface_id(self):
        return self._device.interface

    # Opening and closing.
    def __enter__(self):
        system = self._device.system
        system._check_entered("Camera.__enter__")
        with self._lock:
            if self._device.open_depth == 0:
                if self._device.refuse_open:
                    raise VimbaCameraError("Accessed Camera '%s' with invalid Mode 'AccessMode.Full'. Valid modes "
                                           "are: ()" % self._device.camera_id)
                for name, feature in self._device.features.items():
                    object.__setattr__(self, name, feature)
                self._device.opens += 1
            self._device.open_depth += 1
        return self

    def __exit__(self, exc_type, exc_value, traceback):
        with self._lock:
            self._device.open_depth -= 1
            if self._device.open_depth > 0:
                return
            for name in self._device.features:
                self.__dict__.pop(name, None)
        if self.is_streaming():
            self.stop_streaming()

    def _check_open(self, operation):
        if self._device.open_depth <= 0:
            raise RuntimeError("Called 'Camera.%s()' outside of Cameras 'with' context." % operation)

    # Features.
    def get_all_features(self):
        self._check_open("get_all_features")
        return tuple(self._device.features.values())

    def get_feature_by_name(self, feat_name):
        self._check_open("get_feature_by_name")
        try:
            return self._device.features[feat_name]
        except KeyError:
            raise VimbaFeatureError("Feature '%s' not found." % feat_name)

    def get_pixel_format(self):
        self._check_open("get_pixel_format")
        return self._device.pixel_format

    def get_pixel_formats(self):
        self._check_open("get_pixel_formats")
        return tuple(PixelFormat)

    def set_pixel_format(self, fmt):
        self._check_open("set_pixel_format")
        if not isinstance(fmt, PixelFormat):
            raise TypeError("set_pixel_format takes a PixelFormat, not %s" % type(fmt).__name__)
        if "PixelFormat" in self._device.refuse:
            raise VimbaFeatureError("Failed to set value of Feature 'PixelFormat'.")
        self._device.pixel_format = fmt

    # Settings files.
    def save_settings(self, file, persist_type=PersistType.All):
        self._check_open("save_settings")
        self._check_settings_file(file)
        device = self._device
        lines = ['<?xml version="1.0" encoding="UTF-8"?>',
                 '<CameraSettings Version="1.0" CameraId="%s" CameraModel="%s">' % (device.camera_id, device.model)]
        for feature in device.features.values():
            if isinstance(feature, CommandFeature):
                continue
            lines.append('    <Feature Name="%s" Type="%s">%s</Feature>' % (
                feature.get_name(), feature.type_name, feature._text()))
        lines.append('    <Feature Name="PixelFormat" Type="Enumeration">%s</Feature>' % device.pixel_format)
        lines.append("</CameraSettings>")
        try:
            with open(file, "w") as out:
                out.write("\n".join(lines) + "\n")
        except OSError as error:
            raise VimbaCameraError("Failed to save settings to '%s': %s" % (file, error))
        device.saved_files.append(file)

    def load_settings(self, file, persist_type=PersistType.All):
        self._check_open("load_settings")
        self._check_settings_file(file)
        if not os.path.exists(file):
            raise ValueError("Given file '%s' does not exist." % file)
        try:
            root = ElementTree.parse(file).getroot()
        except ElementTree.ParseError as error:
            raise VimbaCameraError("Failed to load settings from '%s': %s" % (file, error))
        device = self._device
        failed = []
        # Like the SDK, everything it can set is set, whatever fails on the way.
        for element in root.iter("Feature"):
            name, text = element.get("Name"), (element.text or "").strip()
            try:
                if name == "PixelFormat":
                    self.set_pixel_format(PixelFormat[text])
                elif name in device.features and not isinstance(device.features[name], CommandFeature):
                    feature = device.features[name]
                    feature.set(feature._from_text(text))
            except (VimbaFeatureError, ValueError, KeyError, TypeError):
                failed.append(name)
        device.loaded_files.append(file)
        if failed:
            raise VimbaCameraError("Failed to load settings from '%s': not set: %s" % (file, ", ".join(failed)))

    @staticmethod
    def _check_settings_file(file):
        if not isinstance(file, str):
            raise TypeError("file must be a str, not %s" % type(file).__name__)
        if not file.endswith(".xml"):
            raise ValueError("Given file '%s' must end with '.xml'" % file)

    # Streaming.
    def is_streaming(self):
        return self._thread is not None

    def start_streaming(self, handler, buffer_count=5):
        self._check_open("start_streaming")
        if not callable(handler):
            raise TypeError("handler must be callable")
        if buffer_count < 1:
            raise ValueError("buffer_count must be at least 1")
        with self._lock:
            if self._thread is not None:
                raise VimbaCameraError("Camera '%s' is already streaming." % self._device.camera_id)
            if self._device.refuse_streaming:
                raise VimbaCameraError("Failed to start streaming of Camera '%s'." % self._device.camera_id)
            self._frames = [Frame(self) for _ in range(buffer_count)]
            self._queue = collections.deque(self._frames)
            self._handler = handler
            self._stop = threading.Event()
            self._thread = threading.Thread(target=self._deliver, args=(self._stop,),
                                            name="vimba-delivery-%s" % self._device.serial, daemon=True)
            self._device.streams_started += 1
            self._device.streaming = True
            self._thread.start()

    def stop_streaming(self):
        with self._lock:
            thread, self._thread = self._thread, None
            if thread is None:
                return
            self._stop.set()
        if thread is not threading.current_thread():
            thread.join()
        with self._lock:
            self._queue.clear()
            self._handler = None
            self._device.streaming = False

    def queue_frame(self, frame):
        with self._lock:
            if self._thread is None:
                return  # streaming has ended: the buffer is no longer the API's
            if not any(frame is own for own in self._frames):
                raise ValueError("Given Frame is not from Queue")
            if not frame._queued:
                frame._queued = True
                self._queue.append(frame)
            self._device.queued_back += 1

    def _deliver(self, stop):
        device = self._device
        handler = self._handler
        next_time = time.monotonic()
        while not stop.is_set():
            if device.fps:
                delay = next_time - time.monotonic()
                if delay > 0 and stop.wait(delay):
                    break
                next_time = max(next_time + 1.0 / device.fps, time.monotonic() - 1.0 / device.fps)
            event = device._next_event()
            if event == "stall":
                if stop.wait(1.0 / device.fps if device.fps else 0.01):
                    break
                continue
            with self._lock:
                frame = self._queue.popleft() if self._queue else None
                if frame is not None:
                    frame._queued = False
            if frame is None:
                device.dropped += 1
                if not device.fps:
                    stop.wait(0.001)
                continue
            if not device._fill(frame, event):
                with self._lock:
                    frame._queued = True
                    self._queue.appendleft(frame)
                continue
            device.delivered += 1
            try:
                handler(self, frame)
            except Exception as error:  # the SDK's callback reports it and goes on
                device.handler_errors.append(error)


class Vimba(object):
    """The API singleton: `Vimba.get_instance()`, a context that may be nested and repeated."""

    __instance = None

    @staticmethod
    def get_instance():
        if Vimba.__instance is None:
            Vimba.__instance = Vimba()
        return Vimba.__instance

    def __init__(self):
        self._lock = threading.Lock()
        self._depth = 0

    def __enter__(self):
        system = _system
        if system.refuse_startup:
            raise VimbaSystemError("VimbaC could not be started.")
        with self._lock:
            self._depth += 1
            system.api_entries += 1
            system.api_depth += 1
        return self

    def __exit__(self, exc_type, exc_value, traceback):
        with self._lock:
            self._depth -= 1
            _system.api_depth -= 1

    def get_version(self):
        return "1.2.1 (simulated)"

    def get_all_cameras(self):
        _system._check_entered("Vimba.get_all_cameras")
        if _system.listing_error is not None:
            raise _system.listing_error
        return tuple(device._camera for device in _system.devices)

    def get_camera_by_id(self, id_):
        _system._check_entered("Vimba.get_camera_by_id")
        for device in _system.devices:
            if id_ in (device.camera_id, device.serial):
                return device._camera
        raise VimbaCameraError("No Camera with Id '%s' available." % id_)


# --- the simulated system ----------------------------------------------------------------------

class System(object):
    """The cameras attached to the simulated machine and what the API was asked to do."""

    def __init__(self):
        self.devices = []
        self.api_entries = 0      # API contexts entered in all
        self.api_depth = 0        # API contexts entered and not yet left
        self.refuse_startup = False
        self.listing_error = None  # an exception get_all_cameras raises

    def add_camera(self, serial, name=None, model="1800 U-240c", interface="USB", width=64, height=48, fps=100,
                   missing=(), refuse=(), refuse_open=False, refuse_streaming=False, packet_size_polls=3,
                   camera_id=None, device_time=None):
        camera_id = camera_id or "DEV_%s" % "".join(ch for ch in str(serial).upper() if ch.isalnum())
        device = SimulatedCamera(self, serial, camera_id, name or "Allied Vision " + model, model, interface,
                                 width, height, fps, missing, refuse, refuse_open, refuse_streaming,
                                 packet_size_polls, device_time)
        device._camera = Camera(device)
        self.devices.append(device)
        return device

    def _check_entered(self, operation):
        if Vimba.get_instance()._depth <= 0:
            raise RuntimeError("Called '%s()' outside of 'with' - statement scope." % operation)

    def streaming_devices(self):
        return [device for device in self.devices if device.streaming]


_system = System()


def system():
    """The current simulated system."""
    return _system


def reset():
    """A fresh system without cameras; streams of the old one are ended."""
    global _system
    for device in _system.devices:
        device._camera.stop_streaming()
    _system = System()
    return _system


def install():
    """Makes this module importable as `vimba` (one module object under both names)."""
    sys.modules["vimba"] = sys.modules[__name__]
    return sys.modules[__name__]
