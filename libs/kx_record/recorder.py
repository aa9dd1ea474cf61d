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
"""
import collections
import errno
import logging
import os
import re
import stat
import threading
import time

import cv2

from libs.kx_record import file_scan, info_digest, messages, provenance
from libs.kx_record.mcap_writer import McapWriter, check_compression
from libs.kx_record.schemas import (CAMERA_TOPIC, FIX_SCHEMA, FIX_TOPIC, FRAME_INFO_SCHEMA, FRAME_INFO_TOPIC,
                                    IMAGE_SCHEMA, LOG_SCHEMA, LOG_TOPIC, MARK_TOPIC, NAV_PVT_SCHEMA, NAV_PVT_TOPIC,
                                    PROTOBUF, descriptor_set)
from libs.observed import maker_of, module_logger

LABELS = {"basler": "Basler", "alliedvision": "Allied Vision"}
# Flags, threads, stalls, the receiver's ring and the wall clock are looked
# at this often; frames are looked for only around the time they are
# expected, since every wake-up of the poller costs the box CPU whether or
# not it finds anything.
CHECK_SECONDS = 0.25
RECORDER_NAME = "kx_record"
CLOCK_NAME = "kx_record.clock"
# A change of the wall clock against the monotonic one larger than this is a
# step; NTP's slewing stays far below it.
CLOCK_STEP_SECONDS = 0.5
ITOW_WEEK_MS = 604800000
# An iTOW step larger than the host's time between the two fixes, by more
# than this, is no gap but a new count (a receiver restarted, a capture
# replayed from its start): nothing is counted lost.
ITOW_SLACK_MS = 2000
# An earlier recording's file without its summary that changed less than this
# long ago may be another running recorder's open file.
STILL_WRITTEN_SECONDS = 60.0


class _Clock(object):
    """The recording's time: the monotonic clock, anchored to UTC once. Both
    clocks are read through the module's `time`, so a test can fake them."""

    def __init__(self):
        self.anchor_monotonic = time.monotonic()
        self.anchor_ns = int(round(time.time() * 1e9))
        self.offset = 0.0  # the wall clock less ours at the last check, seconds
        self.steps = []  # (recording time ns, step s)

    def ns(self, monotonic=None):
        """A moment of the monotonic clock (now unless given) as ns since the epoch."""
        if monotonic is None:
            monotonic = time.monotonic()
        return self.anchor_ns + int(round((monotonic - self.anchor_monotonic) * 1e9))

    def check(self):
        """The wall clock's step since the last check in seconds (and when, in
        ns), or None; slow drift is followed without a word."""
        monotonic = time.monotonic()
        offset = time.time() - self.anchor_ns / 1e9 - (monotonic - self.anchor_monotonic)
        step = offset - self.offset
        self.offset = offset
        if abs(step) < CLOCK_STEP_SECONDS:
            return None
        at = self.ns(monotonic)
        self.steps.append((at, step))
        return step, at

    def metadata(self):
        return {
            "times": "monotonic clock anchored to UTC at the start; never stepped",
            "anchor_utc": _utc_text(self.anchor_ns),
            "anchor_utc_ns": str(self.anchor_ns),
            "anchor_monotonic_s": "%.9f" % self.anchor_monotonic,
            "step_threshold_s": str(CLOCK_STEP_SECONDS),
            "steps": str(len(self.steps)),
            "wall_clock_offset_s": "%.6f" % self.offset,
        }


def _utc_text(ns):
    return "%s.%09dZ" % (time.strftime("%Y-%m-%dT%H:%M:%S", time.gmtime(ns // 1000000000)), ns % 1000000000)


MARK_NAME = "mark"
# Split files: NAME_000.mcap, NAME_001.mcap, ...
SPLIT_DIGITS = 3
# Files that cannot be hard-linked (FAT on a USB stick) are renamed into place instead.
_NO_LINKS = (errno.EPERM, errno.EOPNOTSUPP, errno.ENOTSUP, errno.EMLINK, errno.ENOSYS)


def split_path(path, index):
    """The name of the index-th file of a split recording named `path`."""
    root, ext = os.path.splitext(str(path))
    return "%s_%0*d%s" % (root, SPLIT_DIGITS, index, ext or ".mcap")


def split_set(path):
    """The files of a split recording named `path` that exist, in order."""
    root, ext = os.path.splitext(os.path.abspath(str(path)))
    directory, stem = os.path.split(root)
    pattern = re.compile(re.escape(stem) + r"_(\d{%d,})" % SPLIT_DIGITS + re.escape(ext or ".mcap") + "$")
    try:
        names = os.listdir(directory)
    except OSError:
        return []
    found = sorted((int(m.group(1)), name) for m, name in ((pattern.match(n), n) for n in names) if m)
    return [os.path.join(os.path.dirname(str(path)), name) for _, name in found]


def _sync_directory(directory):
    try:
        fd = os.open(directory or ".", os.O_RDONLY)
    except OSError:
        return
    try:
        os.fsync(fd)
    except OSError:
        pass
    finally:
        os.close(fd)


def _frame_shape(cam):
    """height, width and channels of the camera's current frame, as texts; {}
    before its first. A replay recreates the camera from them, also one that
    records no frame, and a Mono8 one with its single channel."""
    try:
        shape = getattr(cam.getFlagAndFrame()[1], "shape", None)
    except Exception:
        return {}
    if not shape or len(shape) not in (2, 3):
        return {}
    return {"height": str(shape[0]), "width": str(shape[1]), "channels": str(shape[2] if len(shape) == 3 else 1)}


class _Camera(object):
    def __init__(self, obj, maker, serial, now, settings_file=None):
        self.obj = obj
        self.maker = maker
        self.serial = serial
        self.settings_file = settings_file
        self.topic = CAMERA_TOPIC % (maker, serial)
        self.info_topic = FRAME_INFO_TOPIC % (maker, serial)
        # Frame ID, the camera's time stamp and the exposure's time, where the module tells them.
        self.get_info = getattr(obj, "getFrameAndInfo", None)
        self.info_channel = None
        self.shape = None
        self.label = "%s camera %s" % (LABELS.get(maker, maker), serial)
        # An Allied Vision frame is the API's buffer, filled again after
        # ten more frames: a recorded one is copied before it waits in the queue.
        self.copy = maker == "alliedvision"
        self.channel = None
        self.last = None
        self.next_due = 0.0
        self.next_look = 0.0
        self.intervals = collections.deque(maxlen=4)
        self.last_new = now
        self.stalled = False
        self.flag = None
        self.thread = None
        self.thread_ended = False
        self.seen = 0
        self.added = 0  # handed to the file writer
        self.frames = 0  # known to be on the disk (synced)
        self.drops = 0


class _Receiver(object):
    label = "GNSS receiver"

    def __init__(self, obj):
        self.obj = obj
        # Every accepted NAV-PVT, read by sequence number from the module's
        # ring, where it has one; else the newest, sampled.
        self.accepted_since = getattr(obj, "accepted_since", None)
        self.looked_ns = None  # when the ring was last read (recording time)
        self.seq = None
        self.itow = None
        self.itow_ns = None  # when the fix of that iTOW was stamped (recording time)
        self.itow_steps = collections.deque(maxlen=8)
        self.lost = 0  # accepted messages that did not reach the recording
        self.last = None
        self.last_new = None
        self.next_look = 0.0
        self.intervals = collections.deque(maxlen=4)
        self.flag = None
        self.index = None
        self.thread = None
        self.thread_ended = False
        self.fixes = 0
        self.skipped = 0  # accepted messages without the fields a fix needs


class _File(object):
    """One file of the folder's kx recordings, as the ring sees it."""

    def __init__(self, path, index, opened_ns, identity, ours=True):
        self.path = path
        self.index = index
        self.opened_ns = opened_ns
        self.closed_ns = None  # None while it is open
        self.size = 0
        self.identity = identity  # (st_dev, st_ino): a file put in its place later is not ours to remove
        self.has_data = False  # a message has reached the disk
        self.removed = False
        self.ours = ours  # of this recording; else of an earlier one in the same folder
        self.marks = []  # times (ns) of the marks the file holds
        self.busy_until_ns = 0  # another recorder may still write to it until then
        self.home = None  # with uploads on: whether the file is in the fleet's store


def ring_protected(f, marks, keep_around_ns, now_ns):
    """Whether the ring must keep the file: it is open, holds a mark, lies
    within keep_around of a mark, or closed less than keep_around ago (a mark
    made now still claims it)."""
    if f.closed_ns is None or f.marks or now_ns < f.busy_until_ns:
        return True
    if now_ns - f.closed_ns < keep_around_ns:
        return True
    opened = f.opened_ns if f.opened_ns is not None else f.closed_ns
    return any(opened - keep_around_ns <= ns <= f.closed_ns + keep_around_ns for ns in marks)


def ring_next(files, marks, keep_around_ns, now_ns):
    """The file the ring removes next: the oldest that is not protected, or
    None. files: those of this recording and of the earlier kx recordings in
    its folder, not yet removed; marks: every mark's time (ns)."""
    candidates = [f for f in files if not f.removed and not ring_protected(f, marks, keep_around_ns, now_ns)]
    if not candidates:
        return None
    # A file already home goes before one that is not: its loss costs nothing.
    return min(candidates, key=lambda f: (f.home is False, f.opened_ns if f.opened_ns is not None else f.closed_ns,
                                          f.ours, f.index or 0))


def earlier_file(path, st):
    """A file of an earlier kx recording, as the ring sees it; None for a file
    another program wrote, or one that cannot be read (those stay). What
    wrote it is told by the file's own header and metadata, not its name."""
    try:
        found = file_scan.contents(path)
    except (OSError, ValueError):
        return None
    library = found.library or ""
    if not library.startswith(provenance.LIBRARY + " ") or provenance.BOX not in [n for n, _ in found.metadata]:
        return None
    mtime_ns = st.st_mtime_ns
    f = _File(path, None, found.first_ns if found.first_ns is not None else mtime_ns, (st.st_dev, st.st_ino),
              ours=False)
    f.closed_ns = found.last_ns if found.last_ns is not None else mtime_ns
    if not found.complete:
        # Without its summary it may be the open file of another recorder: kept while it changes.
        f.busy_until_ns = mtime_ns + int(STILL_WRITTEN_SECONDS * 1e9)
    f.size = st.st_size
    f.has_data = True
    mark_ids = set(cid for cid, channel in found.channels.items() if channel.topic == MARK_TOPIC)
    if mark_ids and any(found.counts.get(cid) for cid in mark_ids):
        times = []
        try:
            with open(path, "rb") as opened:
                for ref in found.chunks:
                    if not ref.channels.isdisjoint(mark_ids):
                        times.extend(t for _, t, _ in file_scan.read_chunk(opened, ref, mark_ids))
        except (OSError, ValueError):
            pass
        # Marked even where its marks' times cannot be read back.
        f.marks = times or [f.closed_ns]
    return f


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
    """

    def __init__(self, path, max_fps=5.0, quality=85, queue_frames=8, queue_messages=10000,
                 chunk_size=1024 * 1024, compression="zstd", image_compression="none", stall_seconds=3.0,
                 flush_seconds=1.0, poll_seconds=0.005, overwrite=False, sync_seconds=None, split_seconds=None,
                 split_bytes=None, keep_bytes=None, min_free_bytes=None, keep_around=60.0, upload=None):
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
        if isinstance(upload, str):
            from libs.kx_fleet.upload import beside

            upload = beside(upload, os.path.dirname(os.path.abspath(str(path))))
        self.upload = upload  # sends each closed file home (kx_fleet.upload.Beside)
        if upload is not None:
            upload.keep_around_ns = int(float(keep_around) * 1e9)  # "marked": as the ring protects
        if (keep_bytes is not None or min_free_bytes is not None) and not self.split:
            raise ValueError("a disk budget (keep_bytes, min_free_bytes) needs split files "
                             "(split_seconds or split_bytes)")
        self.split_seconds = None if split_seconds is None else float(split_seconds)
        self.split_bytes = None if split_bytes is None else int(split_bytes)
        self.keep_bytes = None if keep_bytes is None else int(keep_bytes)
        self.min_free_bytes = None if min_free_bytes is None else int(min_free_bytes)
        self.keep_around = float(keep_around)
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
        self.files = []  # _File, oldest first; the last one is open while recording
        self.marks = []  # times (ns) of the marks
        self.removed_files = []  # paths the ring removed
        self._file = None
        self._file_opened = 0.0
        self._boundary = None  # time (ns) at which the open file is to end
        self._closed_bytes = 0
        self._budget_warned = False
        self._earlier = {}  # (path, dev, ino, size, mtime) -> _File of an earlier kx recording, or None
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
        self._poller = None
        self._writer_thread = None
        self._fd = None
        self._mcap = None
        self._channels = {}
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
        self.cameras.append(_Camera(cam, maker, serial, time.monotonic(),
                                    str(settings_file) if settings_file is not None else None))
        self._watch_logger(cam)

    def add_receiver(self, receiver):
        """A kx_gps receiver; one per recording (there is one /gnss/fix)."""
        self._not_started()
        if self.receivers:
            raise ValueError("one GNSS receiver per recording")
        self.receivers.append(_Receiver(receiver))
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
        return split_path(self.path, index) if self.split else self.path

    def start(self):
        """Creates the first file and starts recording; errors of the file
        come from here. Interrupted (Ctrl-C) or failing, it leaves either no
        file or a complete one."""
        self._not_started()
        if self.split and not self.overwrite:
            existing = split_set(self.path)
            if existing:
                raise FileExistsError(errno.EEXIST, "a split recording of that name exists already", existing[0])
        self.clock = _Clock()
        self._describe()
        self._open_next()
        try:
            if self.upload is not None:
                self.upload.start()
            self._last_sync = self.started = time.monotonic()
            for receiver in self.receivers:
                if receiver.accepted_since is not None:
                    # what was accepted before the start is not this recording's
                    receiver.seq = int(getattr(receiver.obj, "accepted_seq", 0) or 0)
            now = self.started
            for cam in self.cameras:
                cam.last_new = now
            self.event("recording started: %s" % ", ".join(
                [c.label for c in self.cameras] + [r.label for r in self.receivers]) or "recording started")
            for logger in self._loggers:
                logger.addHandler(self._handler)
            self._writer_thread = threading.Thread(target=self._write_loop, name="kx-record-writer", daemon=True)
            self._poller = threading.Thread(target=self._poll_loop, name="kx-record-poller", daemon=True)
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
        self._remove_ours(self._file)
        self.files = []
        self.started = None

    def _open_next(self):
        """The recording's next file, under its name only once its header,
        schemas and channels are on the disk: a power cut never leaves an
        empty file as the newest, and a failure leaves no file."""
        index = len(self.files)
        path = self.file_path(index)
        directory, name = os.path.split(os.path.abspath(path))
        temp = os.path.join(directory, ".%s.%s.part" % (name, os.urandom(4).hex()))
        fd = os.open(temp, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o644)
        st = os.fstat(fd)
        published = _File(path, index, None, (st.st_dev, st.st_ino))
        try:
            mcap = self._open_writer(fd)
            os.fsync(fd)
            self._publish(temp, path)
            published.opened_ns = self._now_ns()
            _sync_directory(directory)
        except BaseException:
            os.close(fd)
            try:
                os.remove(temp)
            except OSError:
                pass
            self._remove_ours(published)  # if it got its name already
            raise
        self._fd, self._mcap, self._file = fd, mcap, published
        self._file_opened = time.monotonic()
        self.files.append(published)
        if self.upload is not None:
            self.upload.opened(path)

    def _publish(self, temp, path):
        if self.overwrite:
            os.replace(temp, path)
            return
        try:
            os.link(temp, path)  # never over a file that is there
        except OSError as error:
            if error.errno not in _NO_LINKS or os.path.lexists(path):
                raise
            os.rename(temp, path)
            return
        os.remove(temp)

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
        """An MCAP writer on fd with the recording's header, schemas,
        channels (the same ids in every file), metadata and attachments."""
        mcap = McapWriter(fd, chunk_size=self.chunk_size, compression=self.compression,
                          bulk_compression=self.image_compression)
        mcap.on_full = self._make_room
        mcap.start(profile="", library=provenance.library())
        schema_ids = {}
        for name in (IMAGE_SCHEMA, FIX_SCHEMA, NAV_PVT_SCHEMA, LOG_SCHEMA, FRAME_INFO_SCHEMA):
            schema_ids[name] = mcap.register_schema(name, PROTOBUF, descriptor_set(name))
        for cam in self.cameras:
            known = {"maker": cam.maker, "serial": cam.serial, "max_fps": repr(self.max_fps),
                     "quality": str(self.quality)}
            if cam.shape is not None:
                known.update(height=str(cam.shape[0]), width=str(cam.shape[1]),
                             channels=str(cam.shape[2] if len(cam.shape) > 2 else 1))
            cam.channel = mcap.register_channel(cam.topic, PROTOBUF, schema_ids[IMAGE_SCHEMA], known)
            if cam.get_info is not None:
                cam.info_channel = mcap.register_channel(cam.info_topic, PROTOBUF, schema_ids[FRAME_INFO_SCHEMA],
                                                         {"maker": cam.maker, "serial": cam.serial})
        if self.receivers:
            self._channels[FIX_TOPIC] = mcap.register_channel(FIX_TOPIC, PROTOBUF, schema_ids[FIX_SCHEMA])
            self._channels[NAV_PVT_TOPIC] = mcap.register_channel(NAV_PVT_TOPIC, PROTOBUF, schema_ids[NAV_PVT_SCHEMA])
        self._channels[LOG_TOPIC] = mcap.register_channel(LOG_TOPIC, PROTOBUF, schema_ids[LOG_SCHEMA])
        self._channels[MARK_TOPIC] = mcap.register_channel(MARK_TOPIC, PROTOBUF, schema_ids[LOG_SCHEMA])
        for name, record in self.metadata + [(provenance.CLOCK, self.clock.metadata())]:
            mcap.add_metadata(name, record)
        # What kx info tells of the file, gathered as it is written and stored at its close.
        mcap.info_watch = info_digest.Watch()
        mcap.info_watch.install(mcap, dict((topic, (self._channels[topic], schema, PROTOBUF)) for topic, schema in (
            (FIX_TOPIC, FIX_SCHEMA), (LOG_TOPIC, LOG_SCHEMA), (MARK_TOPIC, LOG_SCHEMA)) if topic in self._channels))
        for name, media_type, data, log_time, create_time in self.attachments:
            mcap.add_attachment(name, media_type, data, log_time, create_time)
        return mcap

    def _finish_writer(self, mcap):
        """The file's last records: the clock's steps while it was open, the summary."""
        if self.clock.steps:
            record = self.clock.metadata()
            for number, (at, step) in enumerate(self.clock.steps, 1):
                record["step_%d" % number] = "%+.6f s at %s" % (step, _utc_text(at))
            mcap.add_metadata(provenance.CLOCK_STEPS, record)
        mcap.info_watch.write(mcap)
        mcap.finish()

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
        current, files = self._file, list(self.files)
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

    # -- the poller --

    def _poll_loop(self):
        next_check = 0.0
        try:
            while not self._stop_polling and self.error is None:
                now = time.monotonic()
                slow = now >= next_check
                if slow:
                    next_check = now + CHECK_SECONDS
                    self._check_clock()
                wake = next_check
                for cam in self.cameras:
                    if slow or now >= cam.next_look:
                        self._poll_camera(cam, now, slow)
                    wake = min(wake, cam.next_look)
                for receiver in self.receivers:
                    if slow or now >= receiver.next_look:
                        self._poll_receiver(receiver, now, slow)
                    wake = min(wake, receiver.next_look)
                delay = wake - time.monotonic()
                if delay > 0:
                    time.sleep(delay)
            # A last full look, so that what changed since the last one is in the file too.
            now = time.monotonic()
            for cam in self.cameras:
                self._poll_camera(cam, now, True)
            for receiver in self.receivers:
                self._poll_receiver(receiver, now, True)
        except Exception as error:  # never a silent end: the file says why
            self.event("recorder stopped polling: %s: %s" % (type(error).__name__, error), logging.ERROR)

    def _check_clock(self):
        found = self.clock.check()
        if found is not None:
            step, _at = found
            self.event("clock step: the wall clock jumped %s by %.3f s (it now reads %s UTC); the recording's "
                       "times stay on the monotonic clock anchored at %s UTC" % (
                           "forward" if step > 0 else "back", abs(step), _utc_text(int(round(time.time() * 1e9))),
                           _utc_text(self.clock.anchor_ns)), logging.WARNING, CLOCK_NAME)

    def _next_look(self, device, now, arrived, due=0.0):
        """When to look for the device's next frame or fix: not before it is
        due, nor before 0.85 of its shortest recent interval has
        passed; from then on every poll_seconds (a twentieth of the interval
        for slow devices) until it comes. A device silent for long is left to
        the regular checks."""
        intervals = device.intervals
        if arrived:
            if device.last_new is not None:
                intervals.append(now - device.last_new)
            soonest = now + 0.85 * min(intervals) if intervals else now
            device.next_look = max(due, soonest, now + self.poll_seconds)
            return
        if now < device.next_look:
            return
        period = max(self.poll_seconds, 0.05 * min(intervals)) if intervals else self.poll_seconds
        since = now - (device.last_new if device.last_new is not None else self.started)
        if since > 1.0 + 2.0 * (max(intervals) if intervals else 0.0):
            period = CHECK_SECONDS
        device.next_look = max(due, now + period)

    def _poll_camera(self, cam, now, slow):
        if cam.get_info is not None:
            flag = cam.obj.getFlagAndFrame()[0]
            frame, info = cam.get_info()
        else:
            flag, frame = cam.obj.getFlagAndFrame()
            info = None
        flag = bool(flag)
        if flag != cam.flag:
            if cam.flag is not None:
                self.event("%s: flag %s" % (cam.label, flag), logging.INFO if flag else logging.WARNING, cam.label)
            cam.flag = flag
        arrived = frame is not None and frame is not cam.last
        if arrived:
            ns = self.clock.ns(now)
            cam.last = frame
            cam.seen += 1
            if cam.stalled:
                cam.stalled = False
                self.event("%s: frames again after %.1f s" % (cam.label, now - cam.last_new), logging.INFO, cam.label)
            if now >= cam.next_due:
                # At most max_fps: a frame period between recorded frames, less
                # a little for the poll's own jitter (30 fps stays 30, not 15).
                cam.next_due = now + 0.98 / self.max_fps
                if len(self._frames) >= self.queue_frames:
                    cam.drops += 1
                else:
                    self._frames.append((cam, ns, frame.copy() if cam.copy else frame, info))
                    self._work.set()
            self._next_look(cam, now, True, cam.next_due)
            cam.last_new = now
        else:
            self._next_look(cam, now, False, cam.next_due)
            if not cam.stalled and now - cam.last_new > self.stall_seconds:
                cam.stalled = True
                self.event("%s: stalled, no new frame for %.1f s" % (cam.label, now - cam.last_new), logging.WARNING,
                           cam.label)
        if slow:
            self._check_thread(cam)

    def _poll_receiver(self, receiver, now, slow):
        rx = receiver.obj
        if receiver.accepted_since is not None:
            # The ring holds the last 64 accepted: a look at every check is plenty.
            receiver.next_look = now + CHECK_SECONDS
            for record in receiver.accepted_since(receiver.seq or 0):
                seq, monotonic, message = record[0], record[2], record[5]
                if receiver.seq is not None and seq > receiver.seq + 1:
                    lost = seq - receiver.seq - 1
                    receiver.lost += lost
                    self.event("%s: %d NAV-PVT lost before the recorder read them (sequence %d to %d)" % (
                        receiver.label, lost, receiver.seq + 1, seq - 1), logging.WARNING, receiver.label)
                    receiver.itow = None  # the gap is counted
                receiver.seq = seq
                receiver.last = message
                receiver.last_new = now
                self._take_fix(receiver, message, self.clock.ns(monotonic))
            # Every fix accepted, and every frame seen, before this pass of
            # the poller began is queued now.
            receiver.looked_ns = self.clock.ns(now)
        else:
            message = rx.parsed_data
            arrived = message is not None and message is not receiver.last
            self._next_look(receiver, now, arrived)
            if arrived:
                receiver.last_new = now
                receiver.last = message
                self._take_fix(receiver, message, self.clock.ns(now))
        flag = bool(rx.flag)
        if flag != receiver.flag:
            if receiver.flag is not None:
                self.event("%s: flag %s" % (receiver.label, flag), logging.INFO if flag else logging.WARNING,
                           receiver.label)
            receiver.flag = flag
        if slow:
            index = getattr(rx, "index", None)
            if receiver.index is not None and index != receiver.index:
                self.event("%s: restarted (index %s)" % (receiver.label, index), logging.WARNING, receiver.label)
            receiver.index = index
            self._check_thread(receiver)

    def _take_fix(self, receiver, message, ns):
        fields = messages.nav_pvt_fields(message)
        if fields is None:
            receiver.skipped += 1
            return
        self._check_itow(receiver, fields.get("iTOW"), ns)
        if self._queue("fix", ns, fields):
            receiver.fixes += 1
            self._work.set()

    def _check_itow(self, receiver, itow, ns):
        """A gap in iTOW of more than half again the receiver's interval counts
        the solutions missing in it as lost (also those the receiver itself
        never delivered, or the sampling missed). A step back, or one longer
        than the time that passed between the two fixes, is a new count (a
        receiver restarted, a capture replayed from its start): from there on,
        nothing lost."""
        if itow is None:
            return
        last, receiver.itow = receiver.itow, itow
        last_ns, receiver.itow_ns = receiver.itow_ns, ns
        if last is None:
            return
        step = (itow - last) % ITOW_WEEK_MS  # across the week's end too
        if step == 0:
            return
        if last_ns is not None and step > (ns - last_ns) / 1e6 + ITOW_SLACK_MS:
            self.event("%s: iTOW went from %d to %d ms, which is no gap in its fixes: counting from here" % (
                receiver.label, last, itow), logging.INFO, receiver.label)
            return
        interval = min(receiver.itow_steps) if receiver.itow_steps else None
        receiver.itow_steps.append(step)
        if interval is not None and step > 1.5 * interval:
            missing = int(round(step / float(interval))) - 1
            if missing > 0:
                receiver.lost += missing
                self.event("%s: iTOW gap of %d ms: %d NAV-PVT missing" % (receiver.label, step, missing),
                           logging.WARNING, receiver.label)

    def _check_thread(self, device):
        thread = getattr(device.obj, "t1", None)
        if thread is None:
            return
        if thread is not device.thread:
            if device.thread is not None:
                self.event("%s: a new thread runs" % device.label, logging.INFO, device.label)
            device.thread = thread
            device.thread_ended = False
        if not device.thread_ended and not thread.is_alive():
            device.thread_ended = True
            self.event("%s: its thread has ended" % device.label, logging.ERROR, device.label)

    # -- the writer --

    def _write_loop(self):
        params = [int(cv2.IMWRITE_JPEG_QUALITY), self.quality]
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
                    self._write_frame(params, *self._frames.popleft())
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
            where = error.filename or (self._file.path if self._file is not None else self.path)
            self.error = "%s: %s" % (os.strerror(error.errno) if error.errno else type(error).__name__, where)
            self._stop_polling = True
        except Exception as error:
            self.error = "%s: %s" % (type(error).__name__, error)
            self._stop_polling = True
        finally:
            self._frames.clear()
            self._messages.clear()
            self._close_file()
            if not self.finished and self._file is not None and not (self._file.has_data or self._mcap.chunk_indexes):
                # Nothing of it reached the disk: no file rather than one without data.
                self._remove_ours(self._file)

    def _write_frame(self, params, cam, ns, frame, info):
        """A frame as JPEG; its time stamp is the exposure's where the camera
        module maps it, else when the frame reached the host. The log time
        stays when the recorder saw it."""
        ok, jpeg = cv2.imencode(".jpg", frame, params)
        del frame
        if not ok:
            return
        stamp = ns
        if info is not None:
            exposure = info.get("exposure_monotonic")
            arrival = info.get("host_monotonic")
            exposure_ns = self.clock.ns(exposure) if exposure is not None else None
            arrival_ns = self.clock.ns(arrival) if arrival is not None else None
            stamp = exposure_ns if exposure_ns is not None else (arrival_ns if arrival_ns is not None else ns)
            self._mcap.add_message(cam.info_channel, ns, messages.frame_info(
                info.get("frame_id"), info.get("timestamp"), exposure_ns, arrival_ns), ns)
        self._mcap.add_message(cam.channel, ns, messages.compressed_image_pieces(stamp, cam.topic, jpeg), stamp,
                               bulk=True)
        cam.added += 1

    def _write_message(self, kind, ns, payload):
        if kind == "fix":
            utc = messages.fix_utc_ns(payload)
            self._mcap.add_message(self._channels[NAV_PVT_TOPIC], ns, messages.nav_pvt(payload), ns)
            self._mcap.add_message(self._channels[FIX_TOPIC], ns,
                                   messages.location_fix(utc if utc is not None else ns, payload), ns)
            self._fixes_added += 1
        elif kind == "mark":
            # The file that holds it is kept, whatever its times (a mark made
            # during a rollover goes into the next file).
            self._file.marks.append(ns)
            self._mcap.add_message(self._channels[MARK_TOPIC], ns,
                                   messages.log_entry(ns, logging.INFO, MARK_NAME, payload), ns)
        else:
            levelno, name, text, file, line = payload
            self._mcap.add_message(self._channels[LOG_TOPIC], ns,
                                   messages.log_entry(ns, levelno, name, text, file, line), ns)
            self.log_lines += 1

    def _flush(self):
        """The chunks so far go to the file, and to the disk every sync_seconds:
        a power loss costs at most that much."""
        self._mcap.flush()
        now = time.monotonic()
        if now - self._last_sync >= self.sync_seconds - 0.01:
            self._retry_full(os.fdatasync, self._fd)
            self._last_sync = now
            self._synced()
        self._enforce_budget()

    def _synced(self):
        """Everything handed to the writer so far is on the disk."""
        for cam in self.cameras:
            cam.frames = cam.added
        self.fixes_written = self._fixes_added
        if any(self._mcap.message_counts.values()):
            self._file.has_data = True
        self._file.size = self._mcap.offset
        self.bytes_written = self._closed_bytes + self._mcap.offset

    def _close_current(self):
        """The open file completed: its summary and footer, synced."""
        self._finish_writer(self._mcap)
        self._retry_full(os.fsync, self._fd)
        self._synced()
        self._file.closed_ns = self._now_ns()
        self._closed_bytes += self._file.size
        self._close_file()
        if self.upload is not None:
            self.upload.closed(self._file.path)

    # -- split files and the ring --

    def _rollover_due(self):
        if not self._mcap.chunk_indexes:
            return False  # nothing in it yet: never a file of headers alone, however small the split
        if self.split_seconds is not None and time.monotonic() - self._file_opened >= self.split_seconds:
            return True
        return self.split_bytes is not None and self._mcap.offset >= self.split_bytes

    def _rollover_ready(self):
        """Once a file is due to close, what was taken before that moment
        still goes into it (a frame waits for its encoding a while); then
        it closes, and the files follow one another in time."""
        if self._boundary is None:
            if not self._rollover_due():
                return False
            self._boundary = self._now_ns()
            for receiver in self.receivers:
                receiver.next_look = 0.0  # its fixes up to the boundary, soon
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
        return all(r.accepted_since is None or (r.looked_ns is not None and r.looked_ns >= ns)
                   for r in self.receivers if not r.thread_ended)

    def _before_boundary(self, queue):
        """Whether the queue's next item goes into the open file."""
        return bool(queue) and (self._boundary is None or queue[0][1] <= self._boundary)

    def _rollover(self):
        """The open file completed, the next one opened, and only then, if
        over the budget, the oldest files removed."""
        previous = self._file
        self._boundary = None
        ended = self._mcap.end_time
        self._close_current()
        self._open_next()
        # A fix the receiver stamped just before the boundary but handed over
        # just after it (its reader thread between its clock and its ring)
        # gets the boundary's time, a few ms later, and the files never overlap.
        self._mcap.min_log_time = ended
        self.event("recording continues from %s" % os.path.basename(previous.path))
        self._enforce_budget()

    def _ring_files(self):
        """Every file the budget counts, not yet removed: the earlier kx
        recordings' in the folder, then this recording's."""
        files = [f for f in self._earlier_files() if not f.removed] + [f for f in self.files if not f.removed]
        if self.upload is not None:
            for f in files:
                f.home = self.upload.is_home(f.path)
        return files

    def _earlier_files(self):
        """The files that earlier kx recordings left in this recording's folder
        (read once each; a file another program wrote is never counted)."""
        directory = os.path.dirname(os.path.abspath(self.path))
        try:
            names = os.listdir(directory)
        except OSError:
            return []
        ours = set(f.identity for f in self.files)
        known, found = self._earlier, {}
        for name in names:
            if not name.endswith(".mcap"):
                continue
            path = os.path.join(directory, name)
            try:
                st = os.lstat(path)
            except OSError:
                continue
            if not stat.S_ISREG(st.st_mode) or (st.st_dev, st.st_ino) in ours:
                continue
            key = (path, st.st_dev, st.st_ino, st.st_size, st.st_mtime_ns)
            found[key] = known[key] if key in known else earlier_file(path, st)
        self._earlier = found
        return [f for f in found.values() if f is not None]

    def _over_budget(self, files):
        if self.keep_bytes is not None:
            kept = sum(f.size for f in files if f is not self._file) + self._mcap.offset
            if kept > self.keep_bytes:
                return True
        if self.min_free_bytes is not None:
            st = os.statvfs(os.path.dirname(os.path.abspath(self._file.path)))
            if st.f_bavail * st.f_frsize < self.min_free_bytes:
                return True
        return False

    def _ring_marks(self, files):
        return list(self.marks) + [ns for f in files if not f.ours for ns in f.marks]

    def _remove_next(self, files):
        """Removes the oldest file the ring may remove; False when none is left."""
        oldest = ring_next(files, self._ring_marks(files), int(self.keep_around * 1e9), self._now_ns())
        if oldest is None:
            return False
        if self._remove_ours(oldest):
            self.removed_files.append(oldest.path)
            self.event("removed %s (%.1f MB), the oldest file, to stay within the disk budget"
                       % (os.path.basename(oldest.path), oldest.size / 1e6))
        else:
            self.event("%s is no longer the file %s wrote; left as it is" % (
                os.path.basename(oldest.path), "this recording" if oldest.ours else "a kx recording"),
                logging.WARNING)
        return True

    @property
    def _ring(self):
        return self.keep_bytes is not None or self.min_free_bytes is not None

    def _enforce_budget(self):
        if not self._ring:
            return
        files = self._ring_files()
        while self._over_budget(files):
            if not self._remove_next(files):
                if not self._budget_warned:
                    self._budget_warned = True
                    self.event("over the disk budget, and every file left is marked or open: keeping them and "
                               "recording on", logging.WARNING)
                return
            files = [f for f in files if not f.removed]
        self._budget_warned = False

    def _make_room(self):
        """A full disk (another program filled it since the last look): the
        ring's next file goes, and the write is tried again. False when
        nothing is left to remove: the disk is really full."""
        if not self._ring:
            return False
        files = self._ring_files()
        return self._remove_next(files) or self._lose_marked(files)

    def _lose_marked(self, files):
        """The disk really full with only marked files left: with uploads on,
        the oldest closed one goes, one already home first; a loss of one not
        yet home is said on /log by name."""
        if self.upload is None:
            return False
        closed = [f for f in files if not f.removed and f.closed_ns is not None and f is not self._file]
        if not closed:
            return False
        oldest = min(closed, key=lambda f: (f.home is False, f.closed_ns))
        if self._remove_ours(oldest):
            self.removed_files.append(oldest.path)
            if oldest.home:
                self.event("removed %s (%.1f MB), marked but already uploaded, as the disk is full"
                           % (os.path.basename(oldest.path), oldest.size / 1e6), logging.WARNING)
            else:
                self.event("removed %s (%.1f MB), the disk is full: this marked file was lost before it was "
                           "uploaded" % (os.path.basename(oldest.path), oldest.size / 1e6), logging.ERROR)
        return True

    def _retry_full(self, call, *args):
        while True:
            try:
                return call(*args)
            except OSError as error:
                if error.errno != errno.ENOSPC or not self._make_room():
                    raise

    def _remove_ours(self, f):
        """Removes the file if it is still the one this recording wrote; it is forgotten either way."""
        if f is None or f.removed:
            return False
        f.removed = True
        try:
            st = os.lstat(f.path)
            if (st.st_dev, st.st_ino) != f.identity:
                return False
            os.remove(f.path)
        except OSError:
            return False
        return True

    def _close_file(self):
        fd, self._fd = self._fd, None
        if fd is not None:
            try:
                os.close(fd)
            except OSError:
                pass
