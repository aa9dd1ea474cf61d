"""Recorder: polls the device objects and writes what is new into an MCAP file.

Two threads of its own. The poller reads the published attributes (a new
frame object is a new frame, a new message object a new NAV-PVT) and queues
what it finds; the writer encodes (JPEG, protobuf), writes and compresses.
Both queues are bounded and nothing waits on them: a full queue drops and
counts, so neither a device thread nor the host is ever held up by the disk
or the CPU. cv2.imencode, zstd and file writes release the interpreter's lock.

Times in the file come from the monotonic clock, anchored to UTC once at the
start, so that they never jump: a step of the wall clock (NTP or the GNSS
receiver setting a clock that had no battery) is recorded as an event on
/log, and the anchoring is in the file's kx.clock metadata.

The pieces, each in a module of its own, wired together here:
- clock.Clock: the monotonic clock anchored to UTC, and its steps;
- poller.Poller: the devices to the queues (the poller thread);
- file_writer.FileWriter: the queues to one open MCAP file (the writer thread);
- split_set.SplitSet: the files' names, when one closes, a new one published;
- ring.Ring: which file may be removed, and when, to hold the disk budget.
The writer thread's loop (_write_loop) is the whole flow: a file due to
close takes what came before its boundary, then the next one opens and the
ring holds the budget; frames and fixes interleave; a flush every
flush_seconds, a sync every sync_seconds.
"""
import collections
import errno
import logging
import os
import threading
import time

from libs.kx_record import provenance
from libs.kx_record.clock import Clock
from libs.kx_record.file_writer import FileWriter
from libs.kx_record.mcap_writer import check_compression
from libs.kx_record.poller import LABELS, Camera, Poller, Receiver
from libs.kx_record.ring import Ring, remove_if_ours
from libs.kx_record.split_set import SplitSet, publish
from libs.observed import maker_of, module_logger
# The names this module had before its pieces moved into modules of their own.
from libs.kx_record.clock import CLOCK_STEP_SECONDS, utc_text as _utc_text  # noqa: F401,E402
from libs.kx_record.file_writer import MARK_NAME  # noqa: F401,E402
from libs.kx_record.poller import (CHECK_SECONDS, CLOCK_NAME, ITOW_SLACK_MS, ITOW_WEEK_MS,  # noqa: F401,E402
                                   Camera as _Camera, Receiver as _Receiver)
from libs.kx_record.ring import (STILL_WRITTEN_SECONDS, RingFile as _File, earlier_file,  # noqa: F401,E402
                                 ring_next, ring_protected)
from libs.kx_record.split_set import split_path, split_set  # noqa: F401,E402

RECORDER_NAME = "kx_record"


class _LogHandler(logging.Handler):
    """Hands the device modules' log records to the recorder, on the thread that logs."""

    def __init__(self, recorder):
        logging.Handler.__init__(self, logging.DEBUG)
        self._recorder = recorder

    def emit(self, record):
        try:
            text = record.getMessage()
        except Exception:
            text = str(record.msg)
        self._recorder._queue_log(record.levelno, record.name, text, record.pathname, record.lineno)


class Recorder(object):
    """Records cameras and a GNSS receiver into the MCAP file `path`.

    max_fps: frames recorded per camera and second at most; quality: JPEG
    quality; queue_frames: frames that may wait for the writer before new
    ones are dropped; stall_seconds: a camera without a new frame for this
    long is recorded as stalled. The file is created anew (an existing
    file is kept unless overwrite is true); it appears under its name only
    once its header is on the disk, so an interrupted start leaves no file.
    compression: of the chunks of fixes and log lines; image_compression: of
    the chunks of frames (JPEG gains next to nothing from it). flush_seconds:
    how often what is recorded goes to the file; sync_seconds: how often the
    file is synced to the disk (default: at every flush), which bounds what
    a power cut can take.

    Split files: with split_seconds and/or split_bytes the recording goes
    to NAME_000.mcap, NAME_001.mcap, ... (NAME.mcap being `path`); a file
    is closed, complete with its summary, once it has been open that long or
    holds that many bytes (at the next chunk), and the next one is opened.
    A disk budget makes them a ring: keep_bytes (all files of this
    recording together) and min_free_bytes (free space on its file system).
    Over the budget, the oldest closed file of this recording is removed,
    never the open one, never one that another program put in its place, and
    never one that overlaps keep_around seconds before or after a mark
    (mark()). When only protected files are left the recording goes on and
    keeps them; a warning goes to /log once each time this happens.

    gnss_baud: the receiver's line rate (default: the 9600 kx_gps opens at),
    for the fixes' least delay from epoch to arrival, which the mapping of
    the receiver's UTC onto the recording's clock takes off.
    """

    def __init__(self, path, max_fps=5.0, quality=85, queue_frames=8, queue_messages=10000,
                 chunk_size=1024 * 1024, compression="zstd", image_compression="none", stall_seconds=3.0,
                 flush_seconds=1.0, poll_seconds=0.005, overwrite=False, sync_seconds=None, split_seconds=None,
                 split_bytes=None, keep_bytes=None, min_free_bytes=None, keep_around=60.0, upload=None,
                 gnss_baud=None):
        if not max_fps > 0:
            raise ValueError("max_fps must be positive, not %r" % (max_fps,))
        if not 0 <= int(quality) <= 100:
            raise ValueError("quality must lie in 0..100, not %r" % (quality,))
        check_compression(compression)
        check_compression(image_compression)
        for name, value in (("split_seconds", split_seconds), ("split_bytes", split_bytes),
                            ("keep_bytes", keep_bytes), ("min_free_bytes", min_free_bytes)):
            if value is not None and not value > 0:
                raise ValueError("%s must be positive, not %r" % (name, value))
        if not keep_around >= 0:
            raise ValueError("keep_around must be 0 or more seconds, not %r" % (keep_around,))
        self.split = split_seconds is not None or split_bytes is not None
        if (keep_bytes is not None or min_free_bytes is not None) and not self.split:
            raise ValueError("a disk budget (keep_bytes, min_free_bytes) needs split files "
                             "(split_seconds or split_bytes)")
        self.split_seconds = None if split_seconds is None else float(split_seconds)
        self.split_bytes = None if split_bytes is None else int(split_bytes)
        self.keep_bytes = None if keep_bytes is None else int(keep_bytes)
        self.min_free_bytes = None if min_free_bytes is None else int(min_free_bytes)
        self.keep_around = float(keep_around)
        self.gnss_baud = gnss_baud
        if self.split_bytes is not None:
            # Files are closed at a chunk's end: small chunks keep them near the size asked.
            chunk_size = min(int(chunk_size), max(64 * 1024, self.split_bytes // 8))
        self.path = str(path)
        self.max_fps = float(max_fps)
        self.quality = int(quality)
        self.queue_frames = max(1, int(queue_frames))
        self.queue_messages = max(1, int(queue_messages))
        self.chunk_size = int(chunk_size)
        self.compression = compression
        self.image_compression = image_compression
        self.stall_seconds = float(stall_seconds)
        self.flush_seconds = float(flush_seconds)
        self.sync_seconds = float(flush_seconds if sync_seconds is None else sync_seconds)
        self.poll_seconds = float(poll_seconds)
        self.overwrite = overwrite
        self.cameras = []
        self.receivers = []
        self.error = None  # why writing ended early (disk full, ...)
        self.bytes_written = 0  # on the disk, over all files of the recording
        self.log_lines = 0
        self.dropped_messages = 0
        self.fixes_written = 0  # on the disk
        self._fixes_added = 0
        self.files = []  # RingFile, oldest first; the last one is open while recording
        self.marks = []  # times (ns) of the marks
        self.removed_files = []  # paths the ring removed
        self._split = SplitSet(self.path, self.split_seconds, self.split_bytes, overwrite)
        self._ring = Ring(os.path.dirname(os.path.abspath(self.path)), self.keep_bytes, self.min_free_bytes,
                          self.keep_around, self.files, self.marks)
        if isinstance(upload, str):
            from libs.kx_fleet.upload import beside

            upload = beside(upload, os.path.dirname(os.path.abspath(self.path)))
        self.upload = upload  # sends each closed file home (kx_fleet.upload.Beside)
        if upload is not None:
            upload.keep_around_ns = int(self.keep_around * 1e9)  # "marked": as the ring protects
            self._ring.upload = upload
        self._boundary = None  # time (ns) at which the open file is to end
        self._closed_bytes = 0
        self.clock = None  # set at start
        self.metadata = []  # (name, {key: text}): written into every file
        self.attachments = []  # (name, media type, bytes, log time ns, create time ns)
        self._frames = collections.deque()
        self._work = threading.Event()
        self._messages = collections.deque()
        self._stop_polling = False
        self._stop_writing = False
        self._handler = _LogHandler(self)
        self._loggers = []
        self._device_poller = Poller(self.cameras, self.receivers, self._frames, self._work, self._queue, self.event,
                                     self.max_fps, self.queue_frames, self.poll_seconds, self.stall_seconds)
        self._poller = None  # its thread
        self._writer_thread = None
        self._out = None  # FileWriter of the open file
        self.started = None
        self.finished = False

    # -- devices --

    def add_camera(self, cam, maker=None, serial=None, settings_file=None):
        """A kx_camera of either camera module (maker and serial are asked
        of the object unless given). settings_file: the XML settings file
        the Allied Vision camera was set up with (its xml_config), attached
        to the recording; the object keeps no record of it itself."""
        self._not_started()
        maker = maker or maker_of(cam)
        if maker not in LABELS:
            raise ValueError("cannot tell the camera's maker from %r; give maker='basler' or 'alliedvision'"
                             % type(cam).__name__)
        serial = str(serial if serial is not None else cam.getSerial())
        if any(c.maker == maker and c.serial == serial for c in self.cameras):
            raise ValueError("%s camera %s is recorded already" % (LABELS[maker], serial))
        if settings_file is None:
            settings_file = getattr(cam, "xml_config", None)
        self.cameras.append(Camera(cam, maker, serial, time.monotonic(),
                                   str(settings_file) if settings_file is not None else None))
        self._watch_logger(cam)

    def add_receiver(self, receiver):
        """A kx_gps receiver; one per recording (there is one /gnss/fix)."""
        self._not_started()
        if self.receivers:
            raise ValueError("one GNSS receiver per recording")
        self.receivers.append(Receiver(receiver))
        self._watch_logger(receiver)

    def _watch_logger(self, obj):
        logger = module_logger(obj)
        if logger is not None and logger not in self._loggers:
            self._loggers.append(logger)

    def _not_started(self):
        if self.started is not None:
            raise RuntimeError("devices are added before the recording starts")

    # -- life --

    def file_path(self, index=0):
        """The name of the recording's index-th file."""
        return self._split.file_path(index)

    def start(self):
        """Creates the first file and starts recording; errors of the file
        come from here. Interrupted (Ctrl-C) or failing, it leaves either no
        file or a complete one."""
        self._not_started()
        self._split.check_new()
        self.clock = Clock(self.gnss_baud)
        self._describe()
        self._open_next()
        try:
            if self.upload is not None:
                self.upload.start()
            self._last_sync = self.started = time.monotonic()
            self._device_poller.start(self.clock, self.started)
            self.event("recording started: %s" % ", ".join(
                [c.label for c in self.cameras] + [r.label for r in self.receivers]) or "recording started")
            for logger in self._loggers:
                logger.addHandler(self._handler)
            self._writer_thread = threading.Thread(target=self._write_loop, name="kx-record-writer", daemon=True)
            self._poller = threading.Thread(target=self._device_poller.run, name="kx-record-poller", daemon=True,
                                            args=(lambda: self._stop_polling or self.error is not None,))
            self._writer_thread.start()
            self._poller.start()
        except BaseException:
            self._abandon_start()
            raise
        return self

    def _abandon_start(self):
        """A start cut short: once the writer runs it completes the file, else the file goes."""
        for logger in self._loggers:
            logger.removeHandler(self._handler)
        writer = self._writer_thread
        if writer is not None and writer.ident is not None and (self._poller is None or self._poller.ident is None):
            self._poller = threading.Thread(target=lambda: None)  # never started: the writer sees no poller
        self._stop_polling = self._stop_writing = True
        if writer is not None and writer.ident is not None:
            self._work.set()
            writer.join(60.0)
            return
        self._close_file()
        remove_if_ours(self._out.file if self._out is not None else None)
        del self.files[:]
        self.started = None

    def _open_next(self):
        """The recording's next file, under its name only once its header,
        schemas and channels are on the disk: a power cut never leaves an
        empty file as the newest, and a failure leaves no file."""
        _fd, out, published = self._split.open(len(self.files), self._open_writer, self._publish, self._now_ns)
        out.file = published
        self._out = out
        self.files.append(published)
        if self.upload is not None:
            self.upload.opened(published.path)

    def _publish(self, temp, path):
        publish(temp, path, self.overwrite)

    def _describe(self):
        """The metadata and attachments every file of the recording carries."""
        self.metadata = [(provenance.BOX, provenance.box())]
        self.attachments = []
        for cam in self.cameras:
            frame = cam.obj.getFlagAndFrame()[1]
            cam.shape = tuple(frame.shape) if getattr(frame, "shape", None) is not None else None
            self.metadata.append((provenance.CAMERA % (cam.maker, cam.serial),
                                  provenance.camera(cam.obj, cam.maker, cam.serial, cam.shape)))
            if cam.settings_file is not None:
                try:
                    with open(cam.settings_file, "rb") as f:
                        data = f.read()
                    created = int(os.stat(cam.settings_file).st_mtime * 1e9)
                except OSError as error:
                    self.event("%s: settings file %s not attached: %s" % (
                        cam.label, cam.settings_file, error.strerror or error), logging.WARNING)
                else:
                    self.attachments.append(("%s.%s.%s" % (cam.maker, cam.serial, os.path.basename(cam.settings_file)),
                                             "application/xml", data, self.clock.anchor_ns, created))
        for receiver in self.receivers:
            self.metadata.append((provenance.RECEIVER, provenance.receiver(receiver.obj)))

    def _open_writer(self, fd):
        """The writer of a new file on fd, its beginning written."""
        return FileWriter(fd, self.clock, self.quality, self.chunk_size, self.compression, self.image_compression,
                          self._make_room).start(self.cameras, self.receivers, self.max_fps, self.metadata,
                                                 self.attachments)

    @property
    def running(self):
        return self._writer_thread is not None and self._writer_thread.is_alive()

    def stop(self, timeout=60.0):
        """Ends the recording: what is queued is written, then the summary and
        the index. Returns the status; its "finished" is False when the file
        could not be completed within `timeout` seconds (a disk that hangs):
        the writer goes on in the background and the file is readable up to
        its last synced chunk. Safe to call more than once."""
        if self.started is None:
            return self.status()
        deadline = time.monotonic() + timeout
        for logger in self._loggers:
            logger.removeHandler(self._handler)
        self._stop_polling = True
        if self._poller is not None:
            self._poller.join(max(0.0, deadline - time.monotonic()))
        self._stop_writing = True
        self._work.set()
        if self._writer_thread is not None:
            self._writer_thread.join(max(0.0, deadline - time.monotonic()))
        if self.upload is not None:
            self.upload.stop(max(0.0, deadline - time.monotonic()))
        return self.status()

    def mark(self, text=""):
        """A mark on /marks at this moment, with the text; the files within
        keep_around seconds of it, either side, are kept by the ring.
        Returns its time (ns since the epoch, as the messages' log times)."""
        if self.started is None or self._stop_writing or not self.running:
            raise RuntimeError("a mark goes into a running recording")
        ns = self._now_ns()
        self.marks.append(ns)
        # Not bounded by queue_messages: marks are few and none may be lost.
        self._messages.append(("mark", ns, str(text)))
        self._work.set()
        return ns

    def __enter__(self):
        if self.started is None:
            self.start()
        return self

    def __exit__(self, *exc_info):
        self.stop()
        return False

    def event(self, text, level=logging.INFO, name=RECORDER_NAME):
        """A line of our own on /log."""
        self._queue_log(level, name, text)

    # -- status --

    def status(self):
        """Counts of what is on the disk (synced): frames and fixes still in
        the writer's hands are not counted."""
        out, files = self._out, list(self.files)
        current = out.file if out is not None else None
        return {
            "cameras": [{"topic": c.topic, "label": c.label, "frames": c.frames, "drops": c.drops, "seen": c.seen,
                         "stalled": c.stalled} for c in self.cameras],
            "fixes": self.fixes_written,
            "log_lines": self.log_lines,
            "dropped_messages": self.dropped_messages,
            "bytes": self.bytes_written,
            "seconds": (time.monotonic() - self.started) if self.started is not None else 0.0,
            "fixes_lost": sum(r.lost for r in self.receivers),
            "clock_steps": len(self.clock.steps) if self.clock is not None else 0,
            # The wall clock less GNSS time, seconds; None before a fix.
            "clock_offset": self.clock.gnss_offset() if self.clock is not None else None,
            "error": self.error,
            "finished": self.finished,
            "files": [f.path for f in self.files if not f.removed],
            "removed_files": list(self.removed_files),
            "marks": len(self.marks),
            # The file being written, and what the kept files hold now (bytes
            # counts everything written, the ring's removed files included).
            "file": current.path if current is not None else (files[-1].path if files else self.path),
            "bytes_on_disk": sum(f.size for f in files if not f.removed),
        }

    def status_line(self):
        status = self.status()
        parts = ["%s %d frames %d dropped" % (c["topic"].split("/", 2)[2], c["frames"], c["drops"])
                 for c in status["cameras"]]
        if self.receivers:
            parts.append("%d fixes" % status["fixes"])
        parts.append("%.1f MB" % (status["bytes"] / 1e6))
        return "%6.1f s  %s" % (status["seconds"], ", ".join(parts))

    def _totals(self, written=True):
        """written: what is on the disk; else all that the writer was handed."""
        parts = ["%s: %d frames, %d dropped" % (c.label, c.frames if written else c.added, c.drops)
                 for c in self.cameras]
        if self.receivers:
            parts.append("%d fixes" % (self.fixes_written if written else self._fixes_added))
        if self.marks:
            parts.append("%d mark%s" % (len(self.marks), "" if len(self.marks) == 1 else "s"))
        return "; ".join(parts) or "no devices"

    # -- queues (never wait) --

    def _queue_log(self, levelno, name, text, file="", line=0):
        if len(self._messages) >= self.queue_messages or self._stop_writing:
            self.dropped_messages += 1
            return
        self._messages.append(("log", self._now_ns(), (levelno, name, text, file, line)))

    def _now_ns(self):
        return self.clock.ns() if self.clock is not None else int(round(time.time() * 1e9))

    def _queue(self, kind, ns, payload):
        if len(self._messages) >= self.queue_messages:
            self.dropped_messages += 1
            return False
        self._messages.append((kind, ns, payload))
        return True

    # -- the writer --

    def _write_loop(self):
        last_flush = time.monotonic()
        try:
            while True:
                if self.split and self._rollover_ready():
                    self._rollover()
                    last_flush = time.monotonic()
                busy = False
                # Interleaved, so that a steady stream of frames does not hold back the fixes.
                for _ in range(100):
                    if not self._before_boundary(self._messages):
                        break
                    self._write_message(*self._messages.popleft())
                    busy = True
                if self._before_boundary(self._frames):
                    self._out.write_frame(*self._frames.popleft())
                    busy = True
                if not busy:
                    if self._boundary is not None:
                        # what is left comes after the file's end, into the next file,
                        # which opens once the poller has read the receivers' rings
                        self._work.wait(0.005)
                        self._work.clear()
                        continue
                    if self._stop_writing and self._stop_polling and not self._poller.is_alive():
                        # Written last, once every queued frame is in: the totals are the file's.
                        self._write_message("log", self._now_ns(), (
                            logging.INFO, RECORDER_NAME, "recording ended: %s" % self._totals(False), "", 0))
                        break
                    # Woken by the poller for frames and fixes; log lines
                    # (queued on the device threads, which never wait on our
                    # event) would only wait in the open chunk until the next
                    # flush anyway, so the writer sleeps until then.
                    self._work.wait(max(0.0, last_flush + self.flush_seconds - time.monotonic()))
                    self._work.clear()
                if time.monotonic() - last_flush >= self.flush_seconds:
                    self._flush()
                    last_flush = time.monotonic()
            self._close_current()
            self.finished = True
        except OSError as error:
            where = error.filename or (self._out.file.path if self._out is not None else self.path)
            self.error = "%s: %s" % (os.strerror(error.errno) if error.errno else type(error).__name__, where)
            self._stop_polling = True
        except Exception as error:
            self.error = "%s: %s" % (type(error).__name__, error)
            self._stop_polling = True
        finally:
            self._frames.clear()
            self._messages.clear()
            self._close_file()
            out = self._out
            if not self.finished and out is not None and not (out.file.has_data or out.mcap.chunk_indexes):
                # Nothing of it reached the disk: no file rather than one without data.
                remove_if_ours(out.file)

    def _write_message(self, kind, ns, payload):
        if kind == "fix":
            self._out.write_fix(ns, payload)
            self._fixes_added += 1
        elif kind == "mark":
            self._out.write_mark(ns, payload)
        else:
            self._out.write_log(ns, payload)
            self.log_lines += 1

    def _flush(self):
        """The chunks so far go to the file, and to the disk every sync_seconds:
        a power loss costs at most that much."""
        self._out.flush()
        now = time.monotonic()
        if now - self._last_sync >= self.sync_seconds - 0.01:
            self._retry_full(os.fdatasync, self._out.fd)
            self._last_sync = now
            self._synced()
        self._enforce_budget()

    def _synced(self):
        """Everything handed to the writer so far is on the disk."""
        for cam in self.cameras:
            cam.frames = cam.added
        self.fixes_written = self._fixes_added
        out = self._out
        if out.has_messages():
            out.file.has_data = True
        out.file.size = out.size
        self.bytes_written = self._closed_bytes + out.size

    def _close_current(self):
        """The open file completed: its summary and footer, synced."""
        self._out.finish()
        self._retry_full(os.fsync, self._out.fd)
        self._synced()
        self._out.file.closed_ns = self._now_ns()
        self._closed_bytes += self._out.file.size
        self._close_file()
        if self.upload is not None:
            self.upload.closed(self._out.file.path)

    # -- split files and the ring --

    def _rollover_due(self):
        return self._split.rollover_due(self._out.mcap)

    def _rollover_ready(self):
        """Once a file is due to close, what was taken before that moment
        still goes into it (a frame waits for its encoding a while); then
        it closes, and the files follow one another in time."""
        if self._boundary is None:
            if not self._rollover_due():
                return False
            self._boundary = self._now_ns()
            self._device_poller.look_soon()  # the receivers' fixes up to the boundary
        if not self._ring_read_past(self._boundary):
            return False
        return not (self._before_boundary(self._messages) or self._before_boundary(self._frames))

    def _ring_read_past(self, ns):
        """Whether every receiver's ring has been read since ns. A fix is
        stamped when the receiver accepted it but queued only at the next
        look, so the open file can end only then, and the files follow one
        another in time."""
        if self._stop_polling or self._poller is None or not self._poller.is_alive():
            return True  # no look is to come
        return self._device_poller.ring_read_past(ns)

    def _before_boundary(self, queue):
        """Whether the queue's next item goes into the open file."""
        return bool(queue) and (self._boundary is None or queue[0][1] <= self._boundary)

    def _rollover(self):
        """The open file completed, the next one opened, and only then, if
        over the budget, the oldest files removed."""
        previous = self._out.file
        self._boundary = None
        ended = self._out.mcap.end_time
        self._close_current()
        self._open_next()
        # A fix the receiver stamped just before the boundary but handed over
        # just after it (its reader thread between its clock and its ring)
        # gets the boundary's time, a few ms later, and the files never overlap.
        self._out.mcap.min_log_time = ended
        self.event("recording continues from %s" % os.path.basename(previous.path))
        self._enforce_budget()

    def _remove_next(self, files):
        """Removes the oldest file the ring may remove; False when none is left."""
        oldest = self._ring.next(files, self._now_ns())
        if oldest is None:
            return False
        if remove_if_ours(oldest):
            self.removed_files.append(oldest.path)
            self.event("removed %s (%.1f MB), the oldest file, to stay within the disk budget"
                       % (os.path.basename(oldest.path), oldest.size / 1e6))
        else:
            self.event("%s is no longer the file %s wrote; left as it is" % (
                os.path.basename(oldest.path), "this recording" if oldest.ours else "a kx recording"),
                logging.WARNING)
        return True

    def _enforce_budget(self):
        ring = self._ring
        if not ring.active:
            return
        files = ring.files()
        while ring.over_budget(files, self._out.file, self._out.size):
            if not self._remove_next(files):
                if not ring.warned:
                    ring.warned = True
                    self.event("over the disk budget, and every file left is marked or open: keeping them and "
                               "recording on", logging.WARNING)
                return
            files = [f for f in files if not f.removed]
        ring.warned = False

    def _make_room(self):
        """A full disk (another program filled it since the last look): the
        ring's next file goes, and the write is tried again. False when
        nothing is left to remove: the disk is really full."""
        if not self._ring.active:
            return False
        files = self._ring.files()
        return self._remove_next(files) or self._lose_marked(files)

    def _lose_marked(self, files):
        """The disk really full with only marked files left: with uploads on,
        the oldest closed one goes, one already home first; a loss of one not
        yet home is said on /log by name."""
        f = self._ring.last_resort(files, self._out.file if self._out is not None else None)
        if f is None:
            return False
        if remove_if_ours(f):
            self.removed_files.append(f.path)
            if f.home:
                self.event("removed %s (%.1f MB), marked but already uploaded, as the disk is full"
                           % (os.path.basename(f.path), f.size / 1e6), logging.WARNING)
            else:
                self.event("removed %s (%.1f MB), the disk is full: this marked file was lost before it was "
                           "uploaded" % (os.path.basename(f.path), f.size / 1e6), logging.ERROR)
        return True

    def _retry_full(self, call, *args):
        while True:
            try:
                return call(*args)
            except OSError as error:
                if error.errno != errno.ENOSPC or not self._make_room():
                    raise

    def _close_file(self):
        out = self._out
        fd = out.fd if out is not None else None
        if fd is not None:
            out.fd = None
            try:
                os.close(fd)
            except OSError:
                pass

