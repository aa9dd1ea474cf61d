"""kx gps: live position lines from the receiver, then a summary."""
import math
import os
import time

from libs.kx_cli.errors import PROBLEM, CommandError, positive_seconds
from libs.kx_cli.interrupts import held_back
from libs.kx_cli.library_output import LibraryOutput

EARTH_RADIUS_M = 6371008.8


def add_parser(commands):
    gps = commands.add_parser("gps", help="follow the GNSS receiver: position lines, then a summary")
    gps.add_argument("--port", default="/dev/ttyACM0", help="the receiver's serial port (default: /dev/ttyACM0)")
    gps.add_argument("--seconds", type=positive_seconds, default=None, metavar="N",
                     help="stop after N seconds (default: run until Ctrl-C)")
    gps.set_defaults(run=gps_command)


def distance_m(lat1, lon1, lat2, lon2):
    """Great-circle distance in metres (haversine)."""
    p1, p2 = math.radians(lat1), math.radians(lat2)
    dp, dl = p2 - p1, math.radians(lon2 - lon1)
    a = math.sin(dp / 2) ** 2 + math.cos(p1) * math.cos(p2) * math.sin(dl / 2) ** 2
    return 2 * EARTH_RADIUS_M * math.asin(min(1.0, math.sqrt(a)))


class Track(object):
    """The accepted NAV-PVT solutions seen while the command runs."""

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


def position_line(rx):
    lon, lat, acc, sats, gspeed, _, headmot = rx.getgps()
    return "%s  lat %11.7f  lon %12.7f  pDOP %5.2f  sats %2d  fix %s  speed %6.1f km/h  heading %5.1f deg" % (
        time.strftime("%H:%M:%S"), lat, lon, acc, sats, _fix_name(rx.fixType),
        gspeed / 1000.0 * 3.6, headmot / 1e5)


def _fix_name(fix_type):
    return {0: "none", 1: "DR", 2: "2D", 3: "3D", 4: "GNSS+DR", 5: "time"}.get(fix_type, str(fix_type))


def summary_line(track, seconds):
    if not track.fixes:
        return "summary: no position from the receiver in %.1f s" % seconds
    return ("summary: %d fixes in %.1f s (%.1f/s), from %.7f,%.7f to %.7f,%.7f, %.0f m travelled, "
            "top speed %.1f km/h, %d-%d satellites, pDOP %.2f-%.2f") % (
        track.fixes, seconds, track.fixes / max(seconds, 1e-9), track.first[0], track.first[1],
        track.last[0], track.last[1], track.metres, track.max_speed * 3.6,
        min(track.satellites), max(track.satellites), min(track.pdops), max(track.pdops))


def gps_command(args):
    if not os.path.exists(args.port):
        raise CommandError("no receiver port %r" % args.port)
    import libs.kx_gps as kx_gps

    with LibraryOutput(args.verbose) as output:
        hold = held_back()  # Ctrl-C waits until the receiver object exists and can be stopped
        try:
            with hold:
                rx = kx_gps.kx_gps("NAV-PVT", args.port)
        except SystemExit:  # how the constructor reports a port it cannot open
            raise CommandError("cannot read the receiver on %r (%s)" % (args.port, output.last_line("not opened")))
        started = time.monotonic()
        try:
            hold.raise_pending()
            track = _follow(rx, args.seconds, started, output.out)
            gave_up = not rx.t1.is_alive()
        finally:
            rx.stop()
            rx.t1.join(timeout=10)
    print(summary_line(track, time.monotonic() - started))
    if gave_up:
        raise CommandError("the receiver could not be read (%s)" % output.last_line("reader ended"), PROBLEM)
    return 0 if track.fixes else PROBLEM


def _follow(rx, seconds, started, out):
    track = Track()
    seen = None
    next_line = started + 1.0
    try:
        while seconds is None or time.monotonic() - started < seconds:
            message = rx.parsed_data
            if message is not None and message is not seen:
                seen = message
                track.add(rx.lat, rx.lon, rx.gSpeed / 1000.0, rx.numofsat, rx.acc)
            now = time.monotonic()
            if now >= next_line:
                next_line += 1.0
                if rx.flag:
                    out.write(position_line(rx) + "\n")
                else:
                    out.write("%s  waiting for a position\n" % time.strftime("%H:%M:%S"))
                out.flush()
            if not rx.t1.is_alive():
                break  # the reader gave up (the library has said why)
            time.sleep(0.02)
    except KeyboardInterrupt:
        pass  # Ctrl-C ends the run; the summary follows
    return track
