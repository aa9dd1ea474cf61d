"""The poller: the devices' published attributes to the recorder's queues.

It runs on a thread of its own and only observes: a new frame object is a
new frame, a new message object (or a new sequence number in the receiver's
ring of accepted NAV-PVT) a new fix. What it finds goes into the queues,
which never wait: a full one drops and counts, so no device thread and not
the host is ever held up by the disk or the CPU. Flags, threads, stalls and
the wall clock are looked at every CHECK_SECONDS; frames only around the
time they are expected, since every wake-up costs the box CPU.
"""
import collections
import logging
import time

from libs.kx_record import messages
from libs.kx_record.schemas import CAMERA_TOPIC, FRAME_INFO_TOPIC

LABELS = {"basler": "Basler", "alliedvision": "Allied Vision"}
# Flags, threads, stalls, the receiver's ring and the wall clock are looked
# at this often; frames are looked for only around the time they are
# expected, since every wake-up of the poller costs the box CPU whether or
# not it finds anything.
CHECK_SECONDS = 0.25
CLOCK_NAME = "kx_record.clock"
ITOW_WEEK_MS = 604800000
# An iTOW step larger than the host's time between the two fixes, by more
# than this, is no gap but a new count (a receiver restarted, a capture
# replayed from its start): nothing is counted lost.
ITOW_SLACK_MS = 2000


def frame_shape(cam):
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


class Camera(object):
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


class Receiver(object):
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


class Poller(object):
    """Looks at the cameras and receivers (the recorder's own lists) and
    queues what is new: frames as (camera, ns, frame, info) into `frames`
    (at most queue_frames wait), fixes through queue(kind, ns, payload),
    which tells whether it took them; `work` wakes the writer, event(text,
    level, name) is a line on /log. clock and started are set at the start."""

    def __init__(self, cameras, receivers, frames, work, queue, event, max_fps, queue_frames, poll_seconds,
                 stall_seconds):
        self.cameras = cameras
        self.receivers = receivers
        self.frames = frames
        self.work = work
        self.queue = queue
        self.event = event
        self.max_fps = max_fps
        self.queue_frames = queue_frames
        self.poll_seconds = poll_seconds
        self.stall_seconds = stall_seconds
        self.clock = None
        self.started = None

    def start(self, clock, started):
        """The recording starts now: what the receivers accepted before is not its."""
        self.clock, self.started = clock, started
        for receiver in self.receivers:
            if receiver.accepted_since is not None:
                receiver.seq = int(getattr(receiver.obj, "accepted_seq", 0) or 0)
        for cam in self.cameras:
            cam.last_new = started

    def ring_read_past(self, ns):
        """Whether every receiver's ring has been read since ns."""
        return all(r.accepted_since is None or (r.looked_ns is not None and r.looked_ns >= ns)
                   for r in self.receivers if not r.thread_ended)

    def look_soon(self):
        """The receivers' fixes up to now, soon (a file is about to close)."""
        for receiver in self.receivers:
            receiver.next_look = 0.0


    def run(self, stopping):
        next_check = 0.0
        try:
            while not stopping():
                now = time.monotonic()
                slow = now >= next_check
                if slow:
                    next_check = now + CHECK_SECONDS
                    self.check_clock()
                wake = next_check
                for cam in self.cameras:
                    if slow or now >= cam.next_look:
                        self.poll_camera(cam, now, slow)
                    wake = min(wake, cam.next_look)
                for receiver in self.receivers:
                    if slow or now >= receiver.next_look:
                        self.poll_receiver(receiver, now, slow)
                    wake = min(wake, receiver.next_look)
                delay = wake - time.monotonic()
                if delay > 0:
                    time.sleep(delay)
            # A last full look, so that what changed since the last one is in the file too.
            now = time.monotonic()
            for cam in self.cameras:
                self.poll_camera(cam, now, True)
            for receiver in self.receivers:
                self.poll_receiver(receiver, now, True)
        except Exception as error:  # never a silent end: the file says why
            self.event("recorder stopped polling: %s: %s" % (type(error).__name__, error), logging.ERROR)

    def check_clock(self):
        found = self.clock.check()
        if found is not None:
            step, _at = found
            self.event(self.clock.step_text(step), logging.WARNING, CLOCK_NAME)

    def next_look(self, device, now, arrived, due=0.0):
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

    def poll_camera(self, cam, now, slow):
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
                if len(self.frames) >= self.queue_frames:
                    cam.drops += 1
                else:
                    self.frames.append((cam, ns, frame.copy() if cam.copy else frame, info))
                    self.work.set()
            self.next_look(cam, now, True, cam.next_due)
            cam.last_new = now
        else:
            self.next_look(cam, now, False, cam.next_due)
            if not cam.stalled and now - cam.last_new > self.stall_seconds:
                cam.stalled = True
                self.event("%s: stalled, no new frame for %.1f s" % (cam.label, now - cam.last_new), logging.WARNING,
                           cam.label)
        if slow:
            self.check_thread(cam)

    def poll_receiver(self, receiver, now, slow):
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
                self.take_fix(receiver, message, self.clock.ns(monotonic))
            # Every fix accepted, and every frame seen, before this pass of
            # the poller began is queued now.
            receiver.looked_ns = self.clock.ns(now)
        else:
            message = rx.parsed_data
            arrived = message is not None and message is not receiver.last
            self.next_look(receiver, now, arrived)
            if arrived:
                receiver.last_new = now
                receiver.last = message
                self.take_fix(receiver, message, self.clock.ns(now))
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
            self.check_thread(receiver)

    def take_fix(self, receiver, message, ns):
        fields = messages.nav_pvt_fields(message)
        if fields is None:
            receiver.skipped += 1
            return
        self.check_itow(receiver, fields.get("iTOW"), ns)
        utc = messages.fix_utc_ns(fields)
        if utc is not None:
            self.clock.add_fix(utc, ns)
        if self.queue("fix", ns, fields):
            receiver.fixes += 1
            self.work.set()

    def check_itow(self, receiver, itow, ns):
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

    def check_thread(self, device):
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
