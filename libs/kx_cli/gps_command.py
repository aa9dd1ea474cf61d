"""kx gps: live position lines from the receiver, then a summary; or JSON Lines for scripts."""
import datetime
import json
import math
import os
import time

from libs.kx_cli.errors import PROBLEM, CommandError, positive_count, positive_seconds
from libs.kx_cli.interrupts import held_back
from libs.kx_cli.library_output import LibraryOutput

EARTH_RADIUS_M = 6371008.8
# fixType values that carry a position: dead reckoning, 2D, 3D, GNSS with dead reckoning.
POSITION_FIX_TYPES = (1, 2, 3, 4)
FIX_NAMES = {0: "none", 1: "DR", 2: "2D", 3: "3D", 4: "3D+DR", 5: "time"}
# The keys of one `--json` line, in their order; documented in the README.
JSON_KEYS = ("time", "lat", "lon", "hMSL", "hAcc", "vAcc", "numSV", "fixType", "gSpeed", "headMot", "flag")


def add_parsers(commands):
    gps = commands.add_parser(
        "gps", help="follow the GNSS receiver: position lines, then a summary",
        description="Follows the GNSS receiver through libs.kx_gps. The module opens the port at its own "
                    "fixed 9600 baud and takes no baud rate, so there is no --baud option. A fix is a "
                    "NAV-PVT solution the module accepted that carries a position (gnssFixOk, fixType 1-4).")
    gps.add_argument("--port", default="/dev/ttyACM0", help="the receiver's serial port (default: /dev/ttyACM0)")
    gps.add_argument("--seconds", type=positive_seconds, default=None, metavar="N",
                     help="stop after N seconds (default: run until Ctrl-C or --count)")
    gps.add_argument("--count", type=positive_count, default=None, metavar="N",
                     help="stop after N fixes, with status 0")
    gps.add_argument("--json", action="store_true",
                     help="one JSON object per fix (JSON Lines), keys: %s; no summary" % ", ".join(JSON_KEYS))
    gps.set_defaults(run=gps_command)


def distance_m(lat1, lon1, lat2, lon2):
    """Great-circle distance in metres (haversine)."""
    p1, p2 = math.radians(lat1), math.radians(lat2)
    dp, dl = p2 - p1, math.radians(lon2 - lon1)
    a = math.sin(dp / 2) ** 2 + math.cos(p1) * math.cos(p2) * math.sin(dl / 2) ** 2
    return 2 * EARTH_RADIUS_M * math.asin(min(1.0, math.sqrt(a)))


class Fix(object):
    """One accepted NAV-PVT solution, read from the message object itself so
    that its values belong together (the module's attributes are written one
    by one and may mix two messages). The message carries the NAV-PVT
    integer encoding: degrees times 1e7, millimetres, mm/s, 1e-5 degrees."""

    def __init__(self, message, flag):
        self.time = utc_time(message)
        self.lat = message.lat / 1e7
        self.lon = message.lon / 1e7
        self.hmsl = _field(message, "hMSL") / 1000.0
        self.h_acc = _field(message, "hAcc") / 1000.0
        self.v_acc = _field(message, "vAcc") / 1000.0
        self.num_sv = int(message.numSV)
        self.pdop = message.pDOP / 100.0
        self.fix_type = int(_field(message, "fixType"))
        self.fix_ok = bool(getattr(message, "gnssFixOk", 1))
        self.speed = _field(message, "gSpeed") / 1000.0  # m/s
        self.heading = _field(message, "headMot") / 1e5  # degrees
        self.flag = bool(flag)

    @property
    def has_position(self):
        return self.fix_ok and self.fix_type in POSITION_FIX_TYPES

    def as_json(self):
        values = (self.time, self.lat, self.lon, self.hmsl, self.h_acc, self.v_acc, self.num_sv, self.fix_type,
                  self.speed, self.heading, self.flag)
        return json.dumps(dict(zip(JSON_KEYS, values)), sort_keys=False)


def _field(message, name):
    value = getattr(message, name, None)
    return 0 if value is None else value


def utc_time(message):
    """The solution's UTC time as ISO 8601 with nanoseconds, from its date and
    time fields and `nano` (which may be negative: the fields are rounded);
    None when the receiver marks the date or time as not valid."""
    if not (getattr(message, "validDate", 1) and getattr(message, "validTime", 1)):
        return None
    try:
        minute = datetime.datetime(message.year, message.month, message.day, message.hour, message.min)
    except (AttributeError, TypeError, ValueError):
        return None
    seconds, nanoseconds = divmod(message.second * 1000000000 + _field(message, "nano"), 1000000000)
    moment = minute + datetime.timedelta(seconds=seconds)
    return moment.strftime("%Y-%m-%dT%H:%M:%S") + ".%09dZ" % nanoseconds


def _clock(fix):
    """HH:MM:SS.ssZ of the fix, or dashes when its time is not valid."""
    if fix.time is None:
        return "--:--:--.--Z"
    return fix.time[11:22] + "Z"


def _metres(value):
    """5 characters, for the accuracy column."""
    if value < 10:
        return "%5.2f" % value
    if value < 100:
        return "%5.1f" % value
    if value < 100000:
        return "%5.0f" % value
    return " >1e5"


def position_line(fix):
    """One line of at most 100 columns."""
    return "%s lat %11.7f lon %12.7f acc %s m sats %2d fix %-5s %5.1f km/h heading %5.1f" % (
        _clock(fix), fix.lat, fix.lon, _metres(fix.h_acc), fix.num_sv, FIX_NAMES.get(fix.fix_type, fix.fix_type),
        min(fix.speed * 3.6, 999.9), fix.heading % 360)


def waiting_line(fix):
    if fix is None:
        return "waiting for a position"
    return "%s no position yet: fix %s, %d sats" % (_clock(fix), FIX_NAMES.get(fix.fix_type, fix.fix_type),
                                                     fix.num_sv)


class Track(object):
    """The fixes seen while the command runs."""

    def __init__(self):
        self.fixes = 0
        self.first = None
        self.last = None
        self.metres = 0.0
        self.max_speed = 0.0  # m/s
        self.satellites = []
        self.pdops = []

    def add(self, lat, lon, speed, satellites, pdop):
        self.fixes += 1
        if self.last is not None:
            self.metres += distance_m(self.last[0], self.last[1], lat, lon)
        else:
            self.first = (lat, lon)
        self.last = (lat, lon)
        self.max_speed = max(self.max_speed, speed)
        self.satellites.append(satellites)
        self.pdops.append(pdop)


def summary_line(track, seconds):
    if not track.fixes:
        return "summary: no position from the receiver in %.1f s" % seconds
    return ("summary: %d fixes in %.1f s (%.1f/s), from %.7f,%.7f to %.7f,%.7f, %.0f m travelled, "
            "top speed %.1f km/h, %d-%d satellites, pDOP %.2f-%.2f") % (
        track.fixes, seconds, track.fixes / max(seconds, 1e-9), track.first[0], track.first[1],
        track.last[0], track.last[1], track.metres, track.max_speed * 3.6,
        min(track.satellites), max(track.satellites), min(track.pdops), max(track.pdops))


def _import_gps_module():
    try:
        import libs.kx_gps as kx_gps
    except ImportError as error:
        if error.name in ("pyubx2", "libs.pyubx2"):
            raise CommandError("pyubx2 is not installed: kx gps needs the extra kx-libs[gnss] "
                               "(pip install 'kx-libs[gnss]')", PROBLEM)
        raise CommandError("the GNSS module cannot be imported: %s" % error, PROBLEM)
    return kx_gps


def gps_command(args):
    if not os.path.exists(args.port):
        raise CommandError("no receiver port %r" % args.port, PROBLEM)
    kx_gps = _import_gps_module()

    with LibraryOutput(args.verbose) as output:
        hold = held_back()  # Ctrl-C waits until the receiver object exists and can be stopped
        rx = None
        try:
            try:
                with hold:
                    rx = kx_gps.kx_gps("NAV-PVT", args.port)
            except SystemExit:  # how the constructor reports a port it cannot open
                raise CommandError("cannot read the receiver on %r (%s)" % (
                    args.port, output.last_line("not opened")), PROBLEM)
            started = time.monotonic()
            follower = Follower(rx, args, output.out)
            hold.raise_pending()
            follower.follow(started)
            gave_up = not rx.t1.is_alive() and not follower.done
        finally:
            if rx is not None:  # also for a Ctrl-C as the held block is left
                rx.stop()
                rx.t1.join(timeout=10)
    elapsed = time.monotonic() - started
    track = follower.track
    if not args.json:
        print(summary_line(track, elapsed))
    if follower.interrupted:
        raise KeyboardInterrupt  # status 130, after the summary
    if gave_up:
        raise CommandError("the receiver could not be read (%s)" % output.last_line("reader ended"), PROBLEM)
    if not track.fixes:
        if args.json:
            raise CommandError("no position from the receiver in %.1f s" % elapsed, PROBLEM)
        return PROBLEM
    return 0


class Follower(object):
    """Polls the receiver object; prints a line a second (or each fix as JSON)."""

    def __init__(self, rx, args, out):
        self.rx = rx
        self.args = args
        self.out = out
        self.track = Track()
        self.interrupted = False
        self.done = False  # --count reached
        self._latest = None  # the newest solution, with or without a position
        self._shown = None  # the fix the last line showed

    def follow(self, started):
        seen = None
        next_line = started + 1.0
        seconds = self.args.seconds
        try:
            while seconds is None or time.monotonic() - started < seconds:
                message = self.rx.parsed_data
                if message is not None and message is not seen:
                    seen = message
                    self._take(Fix(message, self.rx.flag))
                    if self.done:
                        break
                now = time.monotonic()
                if now >= next_line and not self.args.json:
                    next_line += 1.0
                    self._show_latest()
                if not self.rx.t1.is_alive():
                    break  # the reader gave up (the library has said why)
                time.sleep(0.02)
        except KeyboardInterrupt:
            self.interrupted = True  # the summary follows, then status 130

    def _take(self, fix):
        self._latest = fix
        if not fix.has_position:
            return
        self.track.add(fix.lat, fix.lon, fix.speed, fix.num_sv, fix.pdop)
        if self.args.json:
            self._write(fix.as_json())
        if self.args.count is not None and self.track.fixes >= self.args.count:
            self.done = True
            if not self.args.json and self._shown is not fix:
                self._show_latest()

    def _show_latest(self):
        fix = self._latest
        if fix is not None and fix.has_position:
            self._shown = fix
            self._write(position_line(fix))
        else:
            self._write(waiting_line(fix))

    def _write(self, line):
        self.out.write(line + "\n")
        self.out.flush()
