"""A recording played back as simulated devices, at the recorded pace.

    playback = Playback("session.mcap", speed=1.0, loop=False)   # or a folder, or files of a split set in order
    playback.install_alliedvision()            # the simulated Vimba API, one camera per recorded one
    basler.pylon = playback.basler_world().activate()
    receiver = playback.receiver()             # a SimulatedReceiver; its .port is the pseudo-terminal
    playback.start()                           # the clock starts: frames and NAV-PVT at their recorded times
    playback.done.wait()                       # the end of the file (never, with loop)
    playback.stop()

Cameras deliver the recorded frames decoded, at their recorded size, serial
and number of channels; a camera that recorded no frame is there too. The
receiver sends NAV-PVT frames built from the recorded fields, so that the
GNSS module reads exactly what it read in the field.

One thread plays the messages of all devices in their recorded order and
paces them by the differences of their recorded times, divided by speed, so
the cameras and the receiver stay in step. A difference that is negative or
longer than MAX_STEP_SECONDS (a clock step in an older recording) is not
waited out, and says so. Frames are read from the file when they are due,
a chunk at a time: memory does not grow with the recording's length.

start(hold=...) keeps the clock at the first message until the devices are
opened: all of them, or `hold` seconds after the first one was.
"""
import sys
import threading
import time

import cv2
import numpy as np

from libs.kx_record.reading import Recording, decode, moment_ns, utc_text
from libs.kx_record.schemas import NAV_PVT_FIELDS as NAV_PVT_RANGES
from libs.kx_record.schemas import NAV_PVT_REQUIRED, NAV_PVT_TOPIC
from simulated_devices.ubx_receiver import SimulatedReceiver, nav_pvt

# The longest wait between two messages; a longer recorded gap is a clock
# step or a pause of every device, and is shortened to this.
MAX_STEP_SECONDS = 3.0
# Steps of the recorded times said one by one; after these, once more in all.
STEPS_SAID = 10
# What a camera without any recorded frame, or its size, is taken to be.
DEFAULT_SIZE = (480, 640, 3)
# How long a frame_source waits before it reports that no frame came (the
# Basler SDK's time-out at the module's 5000 ms).
FRAME_WAIT_SECONDS = 5.0
# With a hold, the clock starts at the latest this long after start() even
# when no opening was seen.
FIRST_OPEN_LIMIT = 60.0

# NAV-PVT waiting for the terminal's reader, at most (a few hundred kilobytes); more are dropped.
RECEIVER_BACKLOG = 1000
# At the end, NAV-PVT still queued are sent while the terminal is read; when
# none leaves for this long nobody reads it, and the replay ends without them.
DRAIN_STALL_SECONDS = 0.5

_RANGES = dict(NAV_PVT_RANGES)


class RecordedCamera(object):
    def __init__(self, maker, serial, topic):
        self.maker = maker
        self.serial = serial
        self.topic = topic
        self.frame_count = topic.count
        self.height, self.width, self.channels = _recorded_shape(topic.metadata)
        self.delivered = 0
        self.skipped = 0
        self.opened = False
        self._cond = threading.Condition()
        self._pending = None  # (index, log time, JPEG, its file's Topic) due and not yet taken
        self._last = None


def _recorded_shape(metadata):
    try:
        shape = tuple(int(metadata[key]) for key in ("height", "width", "channels"))
        if all(0 < value < 100000 for value in shape) and shape[2] in (1, 3):
            return shape
    except (KeyError, ValueError):
        pass
    return None, None, None


class Playback(object):
    def __init__(self, path, speed=1.0, loop=False, start=None, end=None, warn=None):
        if not speed > 0:
            raise ValueError("speed must be positive, not %r" % (speed,))
        paths = [path] if isinstance(path, str) or not hasattr(path, "__iter__") else list(path)
        self.recording = Recording(paths)
        self.path = self.recording.paths[0]
        self.speed = float(speed)
        self.loop = loop
        self.warn = warn or (lambda text: (sys.stderr.write(text + "\n"), sys.stderr.flush()))
        if self.recording.left_out:
            self.warn(self.recording.left_out_text())
        self.complete = self.recording.complete
        self.first_ns = self.recording.first_ns or 0
        self.last_ns = self.recording.last_ns or self.first_ns
        self.start_ns = moment_ns(start, self.first_ns) if isinstance(start, str) else start
        self.end_ns = moment_ns(end, self.first_ns) if isinstance(end, str) else end
        if self.start_ns is not None and self.end_ns is not None and self.end_ns < self.start_ns:
            raise ValueError("the end (%s UTC) comes before the start (%s UTC)" % (
                utc_text(self.end_ns), utc_text(self.start_ns)))
        self.span_ns = max(1, self.last_ns - self.first_ns)
        self.cameras = [RecordedCamera(maker, serial, topic) for maker, serial, topic in self.recording.cameras()]
        self._by_topic = dict((cam.topic.topic, cam) for cam in self.cameras)
        self.nav_pvt_count = sum(t.count for t in self.recording.channels() if t.topic == NAV_PVT_TOPIC)
        for cam in self.cameras:
            if cam.height is None:
                self._size_from_first_frame(cam)
        self.skipped_chunks = 0
        self.skipped_messages = 0
        self.skipped_nav_pvt = 0
        self.dropped_nav_pvt = 0
        self.time_steps = 0
        self.done = threading.Event()
        self._stop = threading.Event()
        self._go = threading.Event()
        self._opened_first = None
        self._hold = None
        self._receiver = None
        self._receiver_opened = False
        self._threads = []

    def _size_from_first_frame(self, cam):
        """An older file says nothing of a camera's size: its first frame does."""
        for tried, (topic, ns, data) in enumerate(self.recording.messages([cam.topic.topic], refuse_hostile=False)):
            picture = self._picture(cam, topic, data)
            if picture is None and tried >= 10:
                break  # not a picture in ten: the default size
            if picture is not None:
                cam.height, cam.width = picture.shape[:2]
                cam.channels = picture.shape[2]
                return
        cam.height, cam.width, cam.channels = DEFAULT_SIZE

    def _picture(self, cam, topic, data):
        """The frame as the camera module published it; None for one that is not a picture."""
        try:
            jpeg = decode(topic, data)["data"]
        except (ValueError, KeyError):
            return None
        try:
            picture = cv2.imdecode(np.frombuffer(jpeg, np.uint8), cv2.IMREAD_UNCHANGED if cam.maker == "alliedvision"
                                   else cv2.IMREAD_COLOR)
        except (cv2.error, TypeError):  # no bytes at all (OpenCV refuses an empty buffer), or not bytes
            return None
        if picture is None or picture.dtype != np.uint8:
            return None
        if picture.ndim == 2:
            # A Mono8 camera's picture: the Allied Vision module publishes it with one channel.
            picture = picture[:, :, None] if cam.channels in (None, 1) else cv2.cvtColor(picture, cv2.COLOR_GRAY2BGR)
        elif picture.shape[2] == 4:
            picture = cv2.cvtColor(picture, cv2.COLOR_BGRA2BGR)
        return picture

    # -- devices opening, and the clock --

    def device_opened(self, name):
        """A device of the replay was opened by the application."""
        if self._opened_first is None:
            self._opened_first = time.monotonic()
        if self._hold is not None and all(self._all_opened()):
            self._go.set()

    def _all_opened(self):
        yield all(cam.opened for cam in self.cameras)
        yield self._receiver is None or self._receiver_opened

    def receiver_opened(self):
        self._receiver_opened = True
        self.device_opened("receiver")

    def _source(self, cam):
        """frame_source of a simulated camera: the recorded frame due next, decoded;
        None when none came within FRAME_WAIT_SECONDS."""

        def next_frame(_number):
            if not cam.opened:
                cam.opened = True
                self.device_opened(cam.topic.topic)
            deadline = time.monotonic() + FRAME_WAIT_SECONDS
            while True:
                with cam._cond:
                    while cam._pending is None:
                        if self._stop.is_set() or self.done.is_set():
                            # The file has ended: the picture stays, one frame period apart.
                            self._stop.wait(0.2)
                            return cam._last
                        left = deadline - time.monotonic()
                        if left <= 0:
                            return None
                        cam._cond.wait(min(left, 0.2))
                    index, ns, data, topic = cam._pending
                    cam._pending = None
                picture = self._picture(cam, topic, data)
                if picture is None:
                    cam.skipped += 1
                    self.warn("frame %d of the %s camera %s (%s UTC) skipped: not a picture" % (
                        index, cam.maker, cam.serial, utc_text(ns)))
                    continue
                cam.delivered += 1
                cam._last = picture
                return picture

        return next_frame

    # -- the devices --

    def install_alliedvision(self):
        """The simulated Vimba API in place of the vendor's, with the recorded Allied Vision cameras."""
        from simulated_devices import allied_vimba

        allied_vimba.install()
        for cam in self.cameras:
            if cam.maker == "alliedvision":
                device = allied_vimba.system().add_camera(cam.serial, width=cam.width, height=cam.height, fps=None)
                device.frame_source = self._source(cam)
                if cam.channels == 1:
                    # A monochrome camera: the module's request for BGR is refused, as by the camera.
                    device.pixel_format = allied_vimba.PixelFormat.Mono8
                    device.refuse.add("PixelFormat")
        return allied_vimba

    def basler_world(self):
        """A Basler stand-in world with the recorded Basler cameras."""
        from simulated_devices import basler_pylon

        world = basler_pylon.World(timeout_scale=1.0)
        for cam in self.cameras:
            if cam.maker == "basler":
                world.add_camera(cam.serial, device_class="BaslerUsb", model="recorded", width=cam.width,
                                 height=cam.height, frame_source=self._source(cam))
        return world

    def receiver(self, baudrate=115200):
        """The simulated receiver that will send the recorded NAV-PVT; None without any."""
        if not self.nav_pvt_count:
            return None
        if self._receiver is None:
            self._receiver = SimulatedReceiver(baudrate=baudrate)
        return self._receiver

    def start(self, hold=None):
        """The clock starts now, or with hold (seconds) once the devices are
        opened: all of them, or hold seconds after the first. `done` is set
        after the last message (never with loop)."""
        if hold is None or not (self.cameras or self._receiver is not None) or all(self._all_opened()):
            self._go.set()
        self._hold = hold
        thread = threading.Thread(target=self._play, name="playback", daemon=True)
        thread.start()
        self._threads.append(thread)
        return self

    def _wait_for_devices(self):
        began = time.monotonic()
        while not self._go.is_set():
            if self._stop.wait(0.01):
                return False
            first = self._opened_first
            if first is not None and self._hold is not None and time.monotonic() >= first + self._hold:
                self._go.set()
            elif first is None and time.monotonic() >= began + FIRST_OPEN_LIMIT:
                self._go.set()  # opened elsewhere, where it is not seen (another process on the terminal)
        return True

    def _play(self):
        try:
            self._play_all()
        except Exception as error:  # never a silent end: the replay says why it stopped
            self.warn("the replay stopped: %s: %s" % (type(error).__name__, error))
        finally:
            self.done.set()
            for cam in self.cameras:
                with cam._cond:
                    cam._cond.notify_all()

    def _play_all(self):
        if not self._wait_for_devices():
            return
        topics = [cam.topic.topic for cam in self.cameras] + ([NAV_PVT_TOPIC] if self._receiver is not None else [])
        due = time.monotonic()
        counts = {}
        cycle = 0
        while not self._stop.is_set():
            previous = None
            for topic, ns, data in self.recording.messages(topics, self.start_ns, self.end_ns, self._damaged,
                                                           refuse_hostile=False):
                if previous is not None:
                    step = (ns - previous) / 1e9
                    if step < 0:
                        self._step("recorded times go back by %.3f s at %s UTC: played on at once" % (
                            -step, utc_text(ns)))
                        step = 0.0
                    elif step > MAX_STEP_SECONDS:
                        self._step("recorded times jump by %.3f s at %s UTC: waited %g s instead" % (
                            step, utc_text(ns), MAX_STEP_SECONDS))
                        step = MAX_STEP_SECONDS
                    due += step / self.speed
                elif cycle:
                    due += 0.1 / self.speed  # from the end back to the start: one short pause
                previous = ns
                delay = due - time.monotonic()
                if delay > 0 and self._stop.wait(delay):
                    return
                index = counts.get(topic.topic, 0)
                counts[topic.topic] = index + 1
                self._deliver(topic, index, ns, data)
            if not self.loop or previous is None:
                break
            cycle += 1
            counts = {}
        if self._receiver is not None and not self._stop.is_set():
            self._drain_receiver()

    def _drain_receiver(self):
        """The NAV-PVT still queued go out while the terminal is read; when
        nothing leaves for DRAIN_STALL_SECONDS nobody reads it, and the rest
        is left behind: the recording is over."""
        waiting = self._receiver.pending()
        still = time.monotonic()
        while waiting and not self._stop.wait(0.05):
            now = self._receiver.pending()
            if now < waiting:
                waiting, still = now, time.monotonic()
            elif time.monotonic() - still >= DRAIN_STALL_SECONDS:
                self.dropped_nav_pvt += waiting
                self.warn("the receiver's terminal is not read: the last %d NAV-PVT are not sent" % waiting)
                return

    def _step(self, text):
        """A step of the recorded times, said; a file full of them says the first few."""
        self.time_steps += 1
        if self.time_steps <= STEPS_SAID:
            self.warn(text)
        elif self.time_steps == STEPS_SAID + 1:
            self.warn("more steps of the recorded times follow; they are not waited out either")

    def _damaged(self, path, offset, reason, held):
        self.skipped_chunks += 1
        self.skipped_messages += held
        self.warn("%s: the chunk at byte %d is damaged (%s): its %d messages are skipped" % (
            path, offset, reason, held))

    def _deliver(self, topic, index, ns, data):
        cam = self._by_topic.get(topic.topic)
        if cam is not None:
            with cam._cond:
                cam._pending = (index, ns, data, topic)  # a frame not taken yet is replaced, as a camera's would be
                cam._cond.notify_all()
            return
        try:
            frame = nav_pvt(**nav_pvt_fields(decode(topic, data)))
        except ValueError as error:
            self.skipped_nav_pvt += 1
            self.warn("NAV-PVT message %d (%s UTC) skipped: %s" % (index, utc_text(ns), error))
            return
        if self._receiver.pending() >= RECEIVER_BACKLOG:
            # Nobody reads the terminal (or too slowly): the message is lost, as on a serial line.
            self.dropped_nav_pvt += 1
            if self.dropped_nav_pvt == 1:
                self.warn("the receiver's terminal is not read as fast as the replay sends: NAV-PVT are dropped")
            return
        self._receiver.send(frame)

    def stop(self):
        self._stop.set()
        for cam in self.cameras:
            with cam._cond:
                cam._cond.notify_all()
        for thread in self._threads:
            thread.join(10)
        if self._receiver is not None:
            self._receiver.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc_info):
        self.stop()
        return False


def nav_pvt_fields(body):
    """The recorded NAV-PVT fields, each an integer in its field's range;
    ValueError naming the first that is not."""
    if not isinstance(body, dict):
        raise ValueError("not a NAV-PVT message")
    fields = {}
    for name, value in body.items():
        if name not in _RANGES:
            continue
        low, high = _RANGES[name]
        if isinstance(value, bool) or not isinstance(value, int):
            raise ValueError("%s is %r, not an integer" % (name, value))
        if not low <= value <= high:
            raise ValueError("%s %d is out of range (%d to %d)" % (name, value, low, high))
        fields[name] = value
    missing = [name for name in NAV_PVT_REQUIRED if name not in fields]
    if missing:
        raise ValueError("without %s" % ", ".join(missing))
    return fields
