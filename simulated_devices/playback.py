"""A recording played back as simulated devices, at the recorded pace.

    playback = Playback("session.mcap", speed=1.0, loop=False)
    playback.install_alliedvision()            # the simulated Vimba API, one camera per recorded one
    basler.pylon = playback.basler_world().activate()
    receiver = playback.receiver()             # a SimulatedReceiver; its .port is the pseudo-terminal
    playback.start()                           # the clock starts: frames and NAV-PVT at their recorded times
    playback.done.wait()                       # the end of the file (never, with loop)
    playback.stop()

Cameras deliver the recorded frames decoded, at their recorded size and
serial; the receiver sends NAV-PVT frames built from the recorded fields,
so that the GNSS module reads exactly what it read in the field. Times are
the recorded host times, relative to the first message, divided by speed.
"""
import threading
import time

import cv2
import numpy as np

from libs.kx_record.file_scan import scan
from libs.kx_record import messages
from libs.kx_record.schemas import IMAGE_SCHEMA, NAV_PVT_SCHEMA, NAV_PVT_TOPIC
from simulated_devices.ubx_receiver import NAV_PVT_FIELDS, SimulatedReceiver, nav_pvt


class RecordedCamera(object):
    def __init__(self, maker, serial):
        self.maker = maker
        self.serial = serial
        self.frames = []  # (log time ns, JPEG bytes)
        self.width = self.height = None
        self.delivered = 0


class Playback(object):
    def __init__(self, path, speed=1.0, loop=False):
        if not speed > 0:
            raise ValueError("speed must be positive, not %r" % (speed,))
        self.path = str(path)
        self.speed = float(speed)
        self.loop = loop
        self.cameras = []
        self.nav_pvt = []  # (log time ns, fields)
        self._cameras = {}
        found = scan(self.path, self._take)
        self.complete = found.complete
        self.first_ns = found.first_ns or 0
        self.span_ns = max(1, (found.last_ns or 0) - self.first_ns)
        for cam in self.cameras:
            if cam.frames:
                cam.height, cam.width = self._decode(cam.frames[0][1]).shape[:2]
        self.done = threading.Event()
        self._stop = threading.Event()
        self._started = None
        self._receiver = None
        self._threads = []

    def _take(self, topic, ns, data):
        parts = topic.split("/")
        if len(parts) == 4 and parts[1] == "camera":
            key = (parts[2], parts[3])
            if key not in self._cameras:
                self._cameras[key] = RecordedCamera(*key)
                self.cameras.append(self._cameras[key])
            self._cameras[key].frames.append((ns, _jpeg_of(data)))
        elif topic == NAV_PVT_TOPIC:
            fields = messages.decode(NAV_PVT_SCHEMA, None, data)
            self.nav_pvt.append((ns, dict((k, v) for k, v in fields.items() if k in NAV_PVT_FIELDS)))

    @staticmethod
    def _decode(jpeg):
        return cv2.imdecode(np.frombuffer(jpeg, np.uint8), cv2.IMREAD_COLOR)

    # -- the clock --

    def _wait_until(self, ns, cycle):
        """Waits until a message of that recorded time is due; False once stopped."""
        while self._started is None:
            if self._stop.wait(0.01):
                return False
        offset = (ns - self.first_ns + cycle * self.span_ns) / 1e9 / self.speed
        delay = self._started + offset - time.monotonic()
        return not (delay > 0 and self._stop.wait(delay))

    def _source(self, cam):
        """frame_source of a simulated camera: the recorded frame due next, decoded."""
        state = {"index": 0}

        def next_frame(_number):
            index = state["index"]
            count = len(cam.frames)
            cycle, position = divmod(index, count)
            if cycle and not self.loop:
                # The file has ended: the picture stays, one frame period apart.
                self._stop.wait(0.2)
                return self._decode(cam.frames[-1][1])
            state["index"] = index + 1
            self._wait_until(cam.frames[position][0], cycle)
            cam.delivered += 1
            return self._decode(cam.frames[position][1])

        return next_frame

    # -- the devices --

    def install_alliedvision(self):
        """The simulated Vimba API in place of the vendor's, with the recorded Allied Vision cameras."""
        from simulated_devices import allied_vimba

        allied_vimba.install()
        for cam in self.cameras:
            if cam.maker == "alliedvision" and cam.frames:
                device = allied_vimba.system().add_camera(cam.serial, width=cam.width, height=cam.height, fps=None)
                device.frame_source = self._source(cam)
        return allied_vimba

    def basler_world(self):
        """A Basler stand-in world with the recorded Basler cameras."""
        from simulated_devices import basler_pylon

        world = basler_pylon.World(timeout_scale=1.0)
        for cam in self.cameras:
            if cam.maker == "basler" and cam.frames:
                world.add_camera(cam.serial, device_class="BaslerUsb", model="recorded", width=cam.width,
                                 height=cam.height, frame_source=self._source(cam))
        return world

    def receiver(self, baudrate=115200):
        """The simulated receiver that will send the recorded NAV-PVT; None without any."""
        if not self.nav_pvt:
            return None
        self._receiver = SimulatedReceiver(baudrate=baudrate)
        return self._receiver

    def start(self):
        """The clock starts; `done` is set when it passes the file's last message (never with loop)."""
        targets = [self._mark_end] + ([self._send_nav_pvt] if self._receiver is not None else [])
        for target in targets:
            thread = threading.Thread(target=target, name="playback", daemon=True)
            thread.start()
            self._threads.append(thread)
        self._started = time.monotonic()
        return self

    def _mark_end(self):
        if not self.loop and self._wait_until(self.first_ns + self.span_ns, 0):
            if self._receiver is not None:
                self._receiver.drain()
            self.done.set()

    def _send_nav_pvt(self):
        cycle = 0
        while True:
            for ns, fields in self.nav_pvt:
                if not self._wait_until(ns, cycle):
                    return
                self._receiver.send(nav_pvt(**fields))
            if not self.loop:
                return
            cycle += 1

    def stop(self):
        self._stop.set()
        for thread in self._threads:
            thread.join(10)
        if self._receiver is not None:
            self._receiver.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc_info):
        self.stop()
        return False


def _jpeg_of(data):
    """The JPEG bytes of a foxglove.CompressedImage message."""
    return bytes(messages.decode(IMAGE_SCHEMA, None, data)["data"])
