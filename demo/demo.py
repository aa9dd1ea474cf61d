"""The whole box without hardware, in one run of well under 30 seconds.

1. The logger writes a log file of the demo's own beside the modules' files.
2. The model container packs the sample model and unpacks it again.
3. Three devices run side by side, each with live status lines: a Basler
   camera on the camera SDK's emulation, an Allied Vision camera on the
   simulated Vimba API, and the GNSS module reading a simulated receiver
   over a pseudo-terminal that drives through town on the host's clock
   (NAV-PVT at 10 Hz).
   The field recorder records the three into split files of 3 s each,
   session/session_000.mcap, session_001.mcap, ...
4. A contact sheet, drawn from that recording, shows the last frame of each
   camera and the GNSS track.
5. Each file's frames are exported with their positions (kx export): the
   drive runs on the host's clock, so the frames fall between its fixes.
6. The set of files is replayed as one recording (kx replay FOLDER) through
   the GNSS module, which must give the recorded positions exactly.

Everything the run writes goes to build/demo/ in the checkout (or to the
directory KX_DEMO_OUT names).
"""
import datetime
import json
import os
import shutil
import sys
import threading
import time
import warnings

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
OUT = os.environ.get("KX_DEMO_OUT") or os.path.join(ROOT, "build", "demo")
os.makedirs(OUT, exist_ok=True)
os.environ.setdefault("PYLON_CAMEMU", "1")  # the camera SDK's own emulation
os.environ["ROOT_PATH"] = OUT  # the modules' log files go to build/demo/logs
sys.path.insert(0, ROOT)
sys.path.insert(0, os.path.join(ROOT, "demo"))
os.chdir(OUT)

import contact_sheet  # noqa: E402

from libs.kx_logger import kx_logger  # noqa: E402
from libs.kx_record import Recorder  # noqa: E402
from libs.kx_record.reading import Recording as RecordingReader  # noqa: E402
from libs.kx_record.reading import decode  # noqa: E402
from libs.kx_record.schemas import CAMERA_TOPICS, FIX_TOPIC  # noqa: E402
from simulated_devices.gnss_drive import Drive  # noqa: E402
from simulated_devices.ubx_receiver import SimulatedReceiver  # noqa: E402

SAMPLE = os.path.join(ROOT, "demo", "sample_model")
SESSION_DIR = os.path.join(OUT, "session")
SESSION = os.path.join(SESSION_DIR, "session.mcap")  # recorded as session_000.mcap, session_001.mcap, ...
SPLIT_SECONDS = 3
FRAMES_DIR = os.path.join(OUT, "frames")  # kx export's geotagged frames, a folder per file
RUN_SECONDS = 8
REPLAY_CHECK = os.path.join(ROOT, "demo", "replay_check.py")
# The replayed drive starts here: braking for the first corner, then round it.
DRIVE_FROM_SECONDS = 20


class LibraryLines(object):
    """Lines the modules print, shown indented under the demo's own."""

    def __init__(self, out):
        self._out = out
        self._pending = ""
        self._lock = threading.Lock()

    def write(self, text):
        with self._lock:
            self._pending += text
            *lines, self._pending = self._pending.split("\n")
            for line in lines:
                if line.strip():
                    self._out.write("      | %s\n" % line)
        return len(text)

    def flush(self):
        self._out.flush()


def say(text=""):
    sys.__stdout__.write(text + "\n")
    sys.__stdout__.flush()


def container_round_trip(work, log):
    import libs.kx_container as kx_container

    say("== model container ==")
    cfg = os.path.join(SAMPLE, "tiny.cfg")
    names = os.path.join(SAMPLE, "tiny.names")
    weights = os.path.join(work, "tiny.weights")
    with open(weights, "wb") as f:
        f.write(bytes(range(256)) * 20 + b"end")  # 5123 bytes of "weights"
    container = os.path.join(work, "tiny.kx")

    box = kx_container.kx_container("11")
    box.createContainer(cfg, weights, names, container, {"name": "tiny", "classes": 3, "input": [416, 416]})
    say("packed   %s, %d bytes" % (os.path.relpath(container, ROOT), os.path.getsize(container)))

    box = kx_container.kx_container()
    box.extractContainer(container)
    intact = True
    for label, source, unpacked in (("cfg", cfg, box.tmp_cfg), ("weights", weights, box.tmp_weight),
                                    ("names", names, box.tmp_names)):
        original, restored = open(source, "rb").read(), open(unpacked, "rb").read()
        same = restored.rstrip(b" ") == original.rstrip(b" ")
        intact = intact and same
        say("unpacked %-8s %5d bytes -> %s, %s" % (label, len(restored), unpacked, "intact" if same else "DIFFERENT"))
    say("description: %s" % box.meta)
    box.cleanup()
    gone = not any(os.path.exists(p) for p in (box.tmp_cfg, box.tmp_weight, box.tmp_names))
    say("unpacked files removed: %s" % gone)
    log.info("container round trip: %s", "intact" if intact and gone else "FAILED")
    return "container %d bytes, round trip %s" % (os.path.getsize(container), "intact" if intact else "FAILED")


class Camera(object):
    """A camera module's kx_camera and what the demo saw of it."""

    def __init__(self, label, serial, cam):
        self.label, self.serial, self.cam = label, serial, cam
        self.frames = 0
        self._last = None
        self._since = time.monotonic()
        self._count_then = 0

    def begin(self):
        """Counts the frame rate from now on, once every device has started."""
        self._since, self._count_then = time.monotonic(), self.frames

    def poll(self):
        flag, frame = self.cam.getFlagAndFrame()
        if frame is not None and frame is not self._last:
            self._last = frame
            self.frames += 1
        return flag, frame

    def status(self):
        flag, frame = self.cam.getFlagAndFrame()
        now = time.monotonic()
        rate = (self.frames - self._count_then) / max(now - self._since, 1e-6)
        self._since, self._count_then = now, self.frames
        shape = "%dx%d" % (frame.shape[1], frame.shape[0]) if frame is not None else "no frame"
        return "%-13s %-10s flag %-5s %-10s %5.1f frames/s" % (self.label, self.serial, flag, shape, rate)

    @property
    def last_frame(self):
        return self.cam.getFlagAndFrame()[1]

    def stop(self):
        self.cam.stop()
        self.cam.t1.join(timeout=15)


def start_basler():
    import libs.kx_camera_basler as basler

    # Newer pypylon prefers `.Value =` to assigning a feature; the box's knows only assignment.
    warnings.filterwarnings("ignore", "Setting a feature value by direct assignment", DeprecationWarning)
    # The emulated cameras are of their own device class, which listCameras
    # leaves out; the camera is opened by its serial number.
    return Camera("Basler", "0815-0000", basler.kx_camera("0815-0000", lastImage=True))


def start_alliedvision():
    # The vendor's binding ships only with its SDK; the simulated API stands in.
    from simulated_devices import allied_vimba

    allied_vimba.install()  # `import vimba` finds the simulation from here on
    allied_vimba.system().add_camera("50-0536", model="1800 U-240c", width=640, height=480, fps=30)
    import libs.kx_camera_alliedvision as alliedvision

    serial = alliedvision.listCameras()[0]["serial"]
    return Camera("Allied Vision", serial, alliedvision.kx_camera(serial))


class Receiver(object):
    def __init__(self, drive):
        import libs.kx_gps as kx_gps

        self.drive = drive
        # The drive runs on this host's clock, as a receiver's time is the true one: the
        # cameras' frames, stamped with the host's time, fall between its fixes.
        values = [s.values() for s in drive.solutions()]
        start = (drive.start - datetime.datetime(1970, 1, 1)).total_seconds()
        last = len(values) - 1

        def values_at(moment):  # the solution of that moment: its time is the moment's
            return values[max(0, min(last, int(round((moment - start) * drive.rate_hz))))]

        # 115200 baud, as a receiver sending 10 solutions a second is set up.
        self.receiver = SimulatedReceiver(baudrate=115200)
        try:
            self.rx = kx_gps.kx_gps("NAV-PVT", self.receiver.port)
        except BaseException:
            self.receiver.close()
            raise
        self.receiver.stream_on_host_clock(drive.rate_hz, values_at)
        self.track = []
        self._seen = None

    def poll(self):
        message = self.rx.parsed_data
        if message is not None and message is not self._seen:
            self._seen = message
            self.track.append((self.rx.lat, self.rx.lon))

    def status(self):
        lon, lat, acc, sats, gspeed, _, headmot = self.rx.getgps()
        if not self.rx.flag:
            return "%-13s %-10s flag %-5s waiting for a position" % ("GNSS", "ttyACM0", False)
        return "%-13s %-10s flag %-5s %.7f N %.7f E  sats %d  pDOP %.2f  %.0f km/h  %d fixes" % (
            "GNSS", "ttyACM0", True, lat, lon, sats, acc, gspeed * 0.0036, len(self.track))

    def stop(self):
        self.rx.stop()
        self.rx.t1.join(timeout=15)
        self.receiver.close()


def start(label, starter, devices):
    """Starts one device; one that cannot start is reported and left out."""
    try:
        devices.append(starter())
    except ImportError as error:
        say("(%s module not available: %s)" % (label, error))
    except SystemExit:
        say("(%s did not start: the module ended the start-up, see above)" % label)
    except Exception as error:
        say("(%s did not start: %s: %s)" % (label, type(error).__name__, error))


def host_clock_drive():
    """The demo's drive, DRIVE_FROM_SECONDS in by now on the host's UTC clock (at a whole tenth of a second)."""
    now = datetime.datetime.utcfromtimestamp(round(time.time(), 1))
    return Drive(start=now - datetime.timedelta(seconds=DRIVE_FROM_SECONDS))


def run_devices():
    say("== devices: %d seconds of live status ==" % RUN_SECONDS)
    drive = host_clock_drive()
    devices = []
    try:
        start("Basler", start_basler, devices)
        start("Allied Vision", start_alliedvision, devices)
        start("GNSS", lambda: Receiver(drive), devices)
        recorder = start_recorder(devices)
        for device in devices:
            if isinstance(device, Camera):
                device.begin()
        began = time.monotonic()
        next_status = began + 1
        try:
            while time.monotonic() - began < RUN_SECONDS:
                for device in devices:
                    device.poll()
                if time.monotonic() >= next_status:
                    next_status += 1
                    for device in devices:
                        say("  t+%ds  %s" % (round(time.monotonic() - began), device.status()))
                    say("  t+%ds  %-13s %s" % (round(time.monotonic() - began), "recorder", recorder.status_line()))
                time.sleep(0.01)
        finally:
            recorder.stop()
        say("recorded %s: %d files of %d s, %s" % (os.path.relpath(SESSION_DIR, ROOT), len(session_files()),
                                                    SPLIT_SECONDS, recorder._totals()))
    finally:
        for device in devices:
            try:
                device.stop()
            except Exception as error:  # the others are stopped all the same
                say("(%s did not stop cleanly: %s)" % (type(device).__name__, error))
    return devices, drive


def session_files():
    return [os.path.join(SESSION_DIR, name) for name in sorted(os.listdir(SESSION_DIR)) if name.endswith(".mcap")]


def start_recorder(devices):
    """The field recorder over the devices that started: the demo goes through it."""
    shutil.rmtree(SESSION_DIR, ignore_errors=True)  # the demo's own session of its last run
    os.makedirs(SESSION_DIR)
    recorder = Recorder(SESSION, max_fps=10, split_seconds=SPLIT_SECONDS)
    for device in devices:
        if isinstance(device, Camera):
            recorder.add_camera(device.cam)
        else:
            recorder.add_receiver(device.rx)
    return recorder.start()


class Recording(object):
    """What the contact sheet shows, read back from the session's files."""

    LABELS = {"basler": "Basler", "alliedvision": "Allied Vision"}

    def __init__(self, paths):
        self.frames = {}  # topic -> (count, its Topic, last frame message)
        self.track = []
        recording = RecordingReader(paths)
        topics = [t.topic for t in recording.channels() if t.topic.startswith(CAMERA_TOPICS) or t.topic == FIX_TOPIC]
        for topic, ns, data in recording.messages(topics):
            if topic.topic == FIX_TOPIC:
                fix = decode(topic, data)
                self.track.append((fix["latitude"], fix["longitude"]))
            else:
                count = self.frames.get(topic.topic, (0, None, None))[0]
                self.frames[topic.topic] = (count + 1, topic, data)

    def tiles(self):
        for name, (count, topic, data) in sorted(self.frames.items()):
            _, _, maker, serial = name.split("/")
            jpeg = decode(topic, data)["data"]
            image = contact_sheet.cv2.imdecode(contact_sheet.np.frombuffer(jpeg, "uint8"), 1)
            yield "%s %s, %d frames recorded" % (self.LABELS.get(maker, maker), serial, count), image


def replay_through_gnss_module():
    """The set of files replayed as one recording, through the GNSS module once
    more (demo/replay_check.py inside kx replay): the positions must come out
    exactly as recorded."""
    recorded = Recording(session_files()).track
    if not recorded:
        return "no GNSS in the recording"
    expected = os.path.join(OUT, "work", "recorded_track.json")
    result = os.path.join(OUT, "work", "replayed_track.json")
    with open(expected, "w") as f:
        json.dump(recorded, f)
    if os.path.exists(result):
        os.remove(result)
    from libs.kx_cli.main import main as kx

    status = kx(["replay", SESSION_DIR, "--speed", "4", "--run", REPLAY_CHECK, expected, result])
    if status != 0 or not os.path.exists(result):
        return "kx replay ended with status %s" % status
    with open(result) as f:
        return json.load(f)["line"]


def export_frames(kx):
    """Each file's frames as JPEG files with the position at their exposure
    (kx export FILE --frames frames/FILE), and how many got one."""
    import csv

    shutil.rmtree(FRAMES_DIR, ignore_errors=True)  # the demo's own frames of its last run
    os.makedirs(FRAMES_DIR)
    frames = placed = 0
    for path in session_files():
        folder = os.path.join(FRAMES_DIR, os.path.splitext(os.path.basename(path))[0])
        if kx(["export", path, "--frames", folder]) != 0:
            return "kx export of %s failed" % os.path.relpath(path, ROOT)
        with open(os.path.join(folder, "index.csv")) as index:
            rows = list(csv.DictReader(index))
        frames += len(rows)
        placed += sum(1 for row in rows if row["lat"])
    return "geotagged %d of %d frames into %s" % (placed, frames, os.path.relpath(FRAMES_DIR, ROOT))


def write_contact_sheet(devices, drive, footer):
    recording = Recording(session_files())
    tiles = list(recording.tiles())
    if recording.track:
        tiles.append(("GNSS track, %d fixes recorded" % len(recording.track),
                      contact_sheet.track_map(recording.track, drive.route)))
    if not tiles:
        return None
    sheet = contact_sheet.compose(tiles, footer)
    path = os.path.join(OUT, "contact_sheet.png")
    if not contact_sheet.cv2.imwrite(path, sheet):
        raise OSError("could not write %s" % path)
    return path


def show_logs(logdir):
    say("== log files (%s) ==" % os.path.relpath(logdir, ROOT))
    for name in sorted(os.listdir(logdir)):
        if name.endswith(".log"):
            with open(os.path.join(logdir, name)) as f:
                lines = f.read().splitlines()
            say("%-42s %4d lines, last: %s" % (name, len(lines), lines[-1].split(" - ", 3)[-1] if lines else ""))


def main():
    started = time.monotonic()
    logdir = os.path.join(OUT, "logs")
    shutil.rmtree(logdir, ignore_errors=True)  # log files append; each run starts with its own
    os.makedirs(logdir)
    day = datetime.date.today().strftime("%d_%m_%Y")
    log = kx_logger().createlogger("demo", os.path.join(logdir, "demo_%s.log" % day))
    log.info("demo started")
    sys.stdout = LibraryLines(sys.__stdout__)  # what the modules print, indented
    try:
        work = os.path.join(OUT, "work")
        os.makedirs(work, exist_ok=True)
        container_line = container_round_trip(work, log)
        devices, drive = run_devices()
    finally:
        sys.stdout = sys.__stdout__
    footer = ["kx demo %s UTC: %s" % (datetime.datetime.utcnow().strftime("%Y-%m-%d %H:%M"), container_line),
              "Basler on pylon emulation, Allied Vision on the simulated Vimba API, GNSS replayed over a "
              "pseudo-terminal"]
    sheet = write_contact_sheet(devices, drive, footer)
    say("== the recording (kx info of each file) ==")
    from libs.kx_cli.main import main as kx
    for path in session_files():
        kx(["info", path])
    say("== geotagged frames (kx export of each file) ==")
    export_line = export_frames(kx)
    say(export_line)
    say("== replay of the set through the GNSS module (kx replay %s) ==" % os.path.relpath(SESSION_DIR, ROOT))
    sys.stdout = LibraryLines(sys.__stdout__)
    try:
        replay_line = replay_through_gnss_module()
    finally:
        sys.stdout = sys.__stdout__
    say("replayed %s: %s" % (os.path.relpath(SESSION_DIR, ROOT), replay_line))
    log.info("demo finished")
    show_logs(logdir)
    say("== done in %.1f s ==" % (time.monotonic() - started))
    if sheet:
        say("contact sheet: %s" % sheet)


if __name__ == "__main__":
    main()
