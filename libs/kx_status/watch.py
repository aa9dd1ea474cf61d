"""What the status server knows of the devices, read the way the recorder
reads them: public attributes and accessors only, never a lock, never a call
into a module that could wait on its device (a Basler temperature read, which
asks the camera, runs at most every TEMPERATURE_SECONDS, on this thread).

One thread of its own. It looks at the flags every CHECK_SECONDS, and at a
camera's frame around the time the next one is due, so that a frame is
counted and shown without a wake-up per millisecond.
"""
import collections
import logging
import math
import os
import threading
import time

from libs.kx_geotag.gnss_clock import GnssClock, wall_clock_offset
from libs.observed import maker_of, module_logger

LABELS = {"basler": "Basler", "alliedvision": "Allied Vision"}
CHECK_SECONDS = 0.1  # flags: a failed device shows within a second
TEMPERATURE_SECONDS = 30.0
TRACK_SECONDS = 600.0  # the track of the last ten minutes, one point a second
LOG_LINES = 200
FIX_STALE_SECONDS = 3.0  # a receiver sends a solution a second at least: older ones are shown as stale


def _number(value):
    """A finite float of an attribute, or None (-1 and the like mean 'none yet' to the caller)."""
    try:
        value = float(value)
    except (TypeError, ValueError):
        return None
    return value if math.isfinite(value) else None


class CameraState(object):
    def __init__(self, obj, maker, serial, now):
        self.obj = obj
        self.maker = maker
        self.serial = serial
        self.label = "%s camera %s" % (LABELS.get(maker, maker), serial)
        self.flag = False
        self.frame = None  # the newest frame seen, the very object the module published
        self.frame_wall = None  # when it was published (the module's info) or first seen
        self.frame_seen = None  # monotonic, when this server first saw it
        self.frame_id = None
        self.seq = 0  # frames seen by this server
        self.failed = 0  # frame numbers skipped between frames seen
        self.started = now
        self.intervals = collections.deque(maxlen=8)
        self.times = collections.deque(maxlen=64)  # monotonic times of recent frames, for the rate
        self.next_look = 0.0
        self.temperature = None
        self.next_temperature = 0.0
        self.temperature_works = maker == "basler" and hasattr(obj, "getTemperature")
        self.last_error = None  # (wall time, text) of the newest ERROR line its module logged for it
        self.names = (serial,)  # what names it in a log line of a module shared by several devices


class ReceiverState(object):
    label = "GNSS receiver"

    def __init__(self, obj):
        self.obj = obj
        self.flag = False
        self.last = None  # the newest accepted message seen
        self.fix_seen = None  # monotonic
        self.fix_wall = None
        self.fixes = 0
        self.accepted_seq = 0  # the newest accepted message's number, where the module numbers them
        self.errors = 0  # errors its module logged
        self.track = collections.deque()  # (wall time, lat, lon)
        self.next_point = 0.0
        self.last_error = None
        self.names = (str(getattr(obj, "port", "") or ""),)
        # The receiver's UTC on the monotonic clock, for the wall clock's offset from GNSS time.
        self.gnss = GnssClock()


class _LogHandler(logging.Handler):
    """Hands the device modules' log lines to the watcher, on the thread that logs."""

    def __init__(self, watcher):
        logging.Handler.__init__(self, logging.INFO)
        self._watcher = watcher

    def emit(self, record):
        try:
            text = record.getMessage()
        except Exception:
            text = str(record.msg)
        self._watcher.add_log(record.created, record.levelname, record.name, text, record.levelno)


class Watcher(object):
    """Keeps the state of cameras, receivers and a recorder current for the page and /metrics."""

    def __init__(self, cameras=(), receivers=(), recorder=None, stall_seconds=2.0, disk_path=None):
        now = time.monotonic()
        self.cameras = []
        for cam in cameras:
            maker = maker_of(cam) or "camera"
            try:
                serial = str(cam.getSerial())
            except Exception:
                serial = str(getattr(cam, "serial", "?"))
            self.cameras.append(CameraState(cam, maker, serial, now))
        self.receivers = [ReceiverState(rx) for rx in receivers]
        self.recorder = recorder
        self.stall_seconds = float(stall_seconds)
        self.disk_path = disk_path
        self.changed = threading.Condition()
        self.version = 0  # counts changes the page should hear of
        self.logs = collections.deque(maxlen=LOG_LINES)  # (seq, wall, level, name, text, levelno)
        self.log_seq = 0
        self._handler = _LogHandler(self)
        self._loggers = []
        self._devices_of_logger = {}
        for device in self.cameras + self.receivers:
            logger = module_logger(device.obj)
            if logger is not None and logger not in self._loggers:
                self._loggers.append(logger)
            if logger is not None:
                self._devices_of_logger.setdefault(logger.name, []).append(device)
        self._stop = threading.Event()
        self._thread = None
        self.polls = 0
        self._error = ("", 0.0)  # the last failure said, and when

    # -- life --

    def start(self):
        for logger in self._loggers:
            logger.addHandler(self._handler)
        self._thread = threading.Thread(target=self._run, name="kx-status-watch", daemon=True)
        self._thread.start()

    def stop(self):
        for logger in self._loggers:
            logger.removeHandler(self._handler)
        self._stop.set()
        if self._thread is not None:
            self._thread.join(10)
        self._notify()

    def _notify(self):
        with self.changed:
            self.version += 1
            self.changed.notify_all()

    def add_log(self, created, level, name, text, levelno=logging.INFO):
        if levelno >= logging.ERROR:
            devices = self._devices_of_logger.get(name, ())
            for rx in devices:
                if isinstance(rx, ReceiverState):
                    rx.errors += 1
            for device in self._devices_named(devices, text):
                device.last_error = (created, text)
        with self.changed:
            self.log_seq += 1
            self.logs.append((self.log_seq, created, level, name, text, levelno))
            self.version += 1
            self.changed.notify_all()

    @staticmethod
    def _devices_named(devices, text):
        """The devices a module's line is about: the module's only one, else
        those it names (a shared module's line that names none is nobody's)."""
        if len(devices) == 1:
            return devices
        return [d for d in devices if any(name and name in text for name in d.names)]

    # -- the thread --

    def _run(self):
        next_check = 0.0
        while not self._stop.is_set():
            now = time.monotonic()
            changed = False
            full = now >= next_check
            if full:
                next_check = now + CHECK_SECONDS
            wake = next_check
            try:
                for cam in self.cameras:
                    if full or now >= cam.next_look:
                        changed |= self._look_camera(cam, now, full)
                    wake = min(wake, cam.next_look)
                if full:
                    for rx in self.receivers:
                        changed |= self._look_receiver(rx, now)
            except Exception as error:  # a device object that raises: said on the page, and looked at again
                text = "looking at the devices failed: %s: %s" % (type(error).__name__, error)
                if text != self._error[0] or now - self._error[1] > 60.0:
                    self._error = (text, now)
                    self.add_log(time.time(), "ERROR", "kx_status", text, logging.ERROR)
            self.polls += 1
            if changed:
                self._notify()
            self._stop.wait(max(0.002, wake - time.monotonic()))

    def _look_camera(self, cam, now, full):
        obj = cam.obj
        info = None
        get_info = getattr(obj, "getFrameAndInfo", None)
        if get_info is not None:
            frame, info = get_info()
            flag = obj.getFlagAndFrame()[0]
        else:
            flag, frame = obj.getFlagAndFrame()
        changed = False
        flag = bool(flag)
        if flag != cam.flag:
            cam.flag = flag
            changed = True
        if frame is not None and frame is not cam.frame:
            if cam.frame_seen is not None:
                cam.intervals.append(now - cam.frame_seen)
            cam.frame = frame
            cam.seq += 1
            cam.frame_seen = now
            cam.times.append(now)
            cam.frame_wall = time.time()
            if isinstance(info, dict):
                if info.get("host_time") is not None:
                    cam.frame_wall = float(info["host_time"])
                frame_id = info.get("frame_id")
                if isinstance(frame_id, int):
                    if cam.frame_id is not None and frame_id > cam.frame_id + 1:
                        cam.failed += frame_id - cam.frame_id - 1
                    cam.frame_id = frame_id
            # The next look: a little before the next frame is due, then often until it comes.
            shortest = min(cam.intervals) if cam.intervals else CHECK_SECONDS
            cam.next_look = now + max(0.004, min(CHECK_SECONDS, 0.8 * shortest))
            changed = True
        else:
            shortest = min(cam.intervals) if cam.intervals else CHECK_SECONDS
            period = max(0.004, min(CHECK_SECONDS, 0.2 * shortest))
            if cam.frame_seen is None or now - cam.frame_seen > 1.0 + 2.0 * max(cam.intervals or [0.0]):
                period = CHECK_SECONDS  # a silent camera is left to the regular checks
            cam.next_look = now + period
        if full and cam.temperature_works and now >= cam.next_temperature:
            cam.next_temperature = now + TEMPERATURE_SECONDS
            try:
                cam.temperature = _number(obj.getTemperature())
            except Exception:  # a camera without the feature: asked no more
                cam.temperature_works = False
                cam.temperature = None
            changed = True
        return changed

    def _look_receiver(self, rx, now):
        obj = rx.obj
        changed = False
        flag = bool(obj.flag)
        if flag != rx.flag:
            rx.flag = flag
            changed = True
        message = obj.parsed_data
        if message is not None and message is not rx.last:
            rx.last = message
            rx.fixes += 1
            rx.fix_seen = now
            rx.fix_wall = time.time()
            records = None
            since = getattr(obj, "accepted_since", None)
            if since is not None:
                try:
                    records = since(rx.accepted_seq)
                except Exception:
                    records = None
            for record in records or ():
                if record[4] is not None:
                    rx.gnss.add(float(record[4]), float(record[2]))
                    rx.gnss.forget_before(float(record[4]))
            if records:
                newest = records[-1]
                rx.accepted_seq = int(newest[0])
                rx.fix_seen = now - max(0.0, time.monotonic() - float(newest[2]))
                rx.fix_wall = float(newest[1])
            wall = time.time()
            lat, lon = _number(obj.lat), _number(obj.lon)
            if lat is not None and lon is not None and (lat or lon) and wall >= rx.next_point:
                rx.next_point = wall + 1.0
                rx.track.append((wall, lat, lon))
                while rx.track and rx.track[0][0] < wall - TRACK_SECONDS:
                    rx.track.popleft()
            changed = True
        return changed

    # -- what the page and /metrics read --

    def camera_up(self, cam, now):
        age = None if cam.frame_seen is None else now - cam.frame_seen
        return cam.flag and age is not None and age <= self.stall_seconds

    def camera_trouble(self, cam, now):
        """Why the camera's card is red, in words; None while it is up."""
        if self.camera_up(cam, now):
            return None
        why = [] if cam.flag else ["camera not grabbing (flag false)"]
        if cam.frame_seen is None:
            why.append("no frame yet")
        elif now - cam.frame_seen > self.stall_seconds:
            why.append("no frame for %d s" % int(now - cam.frame_seen))
        return ", ".join(why)

    def camera_fps(self, cam, now):
        times = [t for t in cam.times if t >= now - 2.0]
        if len(times) < 2:
            return 0.0
        return (len(times) - 1) / max(1e-6, times[-1] - times[0])

    def disk(self):
        """(path, free bytes, total bytes) of the recording's disk, else of the working directory."""
        path = self.disk_path
        if path is None and self.recorder is not None:
            path = os.path.dirname(os.path.abspath(str(getattr(self.recorder, "path", "."))))
        path = path or os.getcwd()
        try:
            st = os.statvfs(path)
        except OSError:
            return path, None, None
        return path, st.f_bavail * st.f_frsize, st.f_blocks * st.f_frsize

    def recorder_status(self):
        rec = self.recorder
        if rec is None:
            return None
        try:
            status = rec.status()
        except Exception:
            return None
        dropped = sum(int(c.get("drops", 0)) for c in status.get("cameras", ())) + int(
            status.get("dropped_messages", 0))
        kept, removed = status.get("files"), status.get("removed_files")
        on_disk = status.get("bytes_on_disk")
        return {"file": str(status.get("file") or getattr(rec, "path", "")), "bytes": int(status.get("bytes", 0)),
                "bytes_on_disk": None if on_disk is None else int(on_disk),
                "files_kept": None if kept is None else len(kept),
                "files_removed": None if removed is None else len(removed), "dropped": dropped,
                "seconds": float(status.get("seconds", 0.0)), "error": status.get("error"),
                "running": bool(getattr(rec, "running", not status.get("finished")))}

    def snapshot(self, log_after=0, track_after=0.0):
        """The page's view, as plain values; log lines and track points newer than given."""
        now = time.monotonic()
        wall = time.time()
        cams = []
        for index, cam in enumerate(self.cameras):
            frame = cam.frame
            cams.append({
                "index": index, "label": cam.label, "maker": cam.maker, "serial": cam.serial,
                "flag": cam.flag, "up": self.camera_up(cam, now), "seq": cam.seq,
                "fps": round(self.camera_fps(cam, now), 1),
                "age": None if cam.frame_seen is None else round(now - cam.frame_seen, 2),
                "temperature": cam.temperature,
                "size": None if frame is None else [int(frame.shape[1]), int(frame.shape[0])],
                "trouble": self.camera_trouble(cam, now), "last_error": _error_text(cam.last_error),
            })
        gnss = [self._receiver_view(rx, now, track_after) for rx in self.receivers]
        path, free, total = self.disk()
        logs = [{"seq": s, "time": t, "level": lv, "levelno": no, "name": n, "text": x}
                for s, t, lv, n, x, no in list(self.logs) if s > log_after]
        return {"time": wall, "cameras": cams, "gnss": gnss, "recorder": self.recorder_status(),
                "disk": {"path": path, "free": free, "total": total}, "logs": logs, "model": self._model()}

    def _model(self):
        if not getattr(self, "model_dir", None):
            return None
        from libs.kx_fleet.status import model_view
        return model_view(self.model_dir)

    @staticmethod
    def clock_offset(rx):
        """The wall clock less the receiver's UTC (seconds), None before a fix with a valid time."""
        offset = wall_clock_offset(rx.gnss)
        return None if offset is None else round(offset, 3)

    def _receiver_view(self, rx, now, track_after):
        obj = rx.obj
        fix_type = _int_or_none(getattr(obj, "fixType", None))
        age = None if rx.fix_seen is None else now - rx.fix_seen
        # After an unplug the module's attributes keep the last solution: shown, but as old.
        stale = not rx.flag or age is None or age > FIX_STALE_SECONDS
        if not rx.flag:
            port = str(getattr(obj, "port", "") or "")
            trouble = "receiver unplugged" if port and not os.path.exists(port) else \
                "receiver not reading (flag false)"
        elif age is None:
            trouble = "no solution yet"
        elif stale:
            trouble = "no solution for %d s" % int(age)
        elif fix_type is None or fix_type < 2:
            trouble = "no position fix"
        else:
            trouble = None
        return {
            "label": rx.label, "flag": rx.flag, "up": trouble is None, "stale": stale, "trouble": trouble,
            "last_error": _error_text(rx.last_error),
            "lat": _number(obj.lat) if rx.last is not None else None,
            "lon": _number(obj.lon) if rx.last is not None else None,
            "fix_type": fix_type, "satellites": _int_or_none(getattr(obj, "numSV", None)),
            "h_acc": _scaled(getattr(obj, "hAcc", None), 1e-3),  # mm to m
            "speed": _scaled(getattr(obj, "gSpeed", None), 1e-3),  # mm/s to m/s
            "heading": _scaled(getattr(obj, "headMot", None), 1e-5),
            "age": None if age is None else round(age, 2),
            "fixes": rx.fixes, "errors": rx.errors,
            "clock_offset": self.clock_offset(rx),
            "track": [[t, lat, lon] for t, lat, lon in list(rx.track) if t > track_after],
        }


def _error_text(error):
    return None if error is None else {"time": error[0], "text": error[1]}


def _int_or_none(value):
    try:
        value = int(value)
    except (TypeError, ValueError):
        return None
    return None if value < 0 else value


def _scaled(value, factor):
    value = _int_or_none(value)
    return None if value is None else value * factor
