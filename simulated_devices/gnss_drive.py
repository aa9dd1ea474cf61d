"""A drive through town as a u-blox receiver reports it: UBX NAV-PVT at 10 Hz.

The car starts from rest, keeps to 50 km/h on the straights, slows for each
turn and stops at the end of the route; the solution carries the small
wander, satellite count and dilution of precision of a real receiver. The
same seed gives the same bytes, so tests and the demo can rely on them.

    drive = Drive()                              # the route below, 10 solutions a second
    values = [s.values() for s in drive.solutions()]
    with SimulatedReceiver(baudrate=115200) as receiver:
        receiver.stream(rate_hz=10, values=lambda i: values[i], count=len(values))
"""
import datetime
import math
import random

from simulated_devices.ubx_receiver import nav_pvt

EARTH_RADIUS_M = 6371008.8
GPS_LEAP_SECONDS = 18  # GPS time runs ahead of UTC by this much since 2017
# A Course started at the epoch runs on POSIX time: course.position(time.time())
# is where the car is now (`kx simulate gnss --drive --host-clock`).
HOST_CLOCK = datetime.datetime(1970, 1, 1)

# A loop through the streets of a small town (latitude, longitude).
TOWN_LOOP = [
    (48.137100, 11.575300), (48.137900, 11.578900), (48.139600, 11.579600),
    (48.141200, 11.578000), (48.141800, 11.574100), (48.140300, 11.571200),
    (48.138200, 11.571800), (48.137100, 11.575300),
]


def _bearing(p, q):
    lat1, lat2 = math.radians(p[0]), math.radians(q[0])
    dl = math.radians(q[1] - p[1])
    y = math.sin(dl) * math.cos(lat2)
    x = math.cos(lat1) * math.sin(lat2) - math.sin(lat1) * math.cos(lat2) * math.cos(dl)
    return math.degrees(math.atan2(y, x)) % 360


def _metres(p, q):
    """Local flat-earth distance; the legs are a few hundred metres long."""
    north = math.radians(q[0] - p[0]) * EARTH_RADIUS_M
    east = math.radians(q[1] - p[1]) * EARTH_RADIUS_M * math.cos(math.radians((p[0] + q[0]) / 2))
    return math.hypot(north, east)


class Solution(object):
    """One navigation solution: what a NAV-PVT frame carries."""

    __slots__ = ("time", "lat", "lon", "speed", "heading", "num_sv", "pdop", "h_acc")

    def __init__(self, time, lat, lon, speed, heading, num_sv, pdop, h_acc):
        self.time, self.lat, self.lon, self.speed, self.heading = time, lat, lon, speed, heading
        self.num_sv, self.pdop, self.h_acc = num_sv, pdop, h_acc

    def values(self):
        """The NAV-PVT fields in the message's integer encoding (degrees times 1e7, mm, mm/s, 1e-5 degrees)."""
        t = self.time
        gps_seconds = _seconds_of_week(t) + t.microsecond / 1e6 + GPS_LEAP_SECONDS
        heading_rad = math.radians(self.heading)
        moving = self.speed > 0.5
        heading = int(round(self.heading * 1e5)) % 36000000
        return dict(
            iTOW=int(round(gps_seconds * 1000)) % (7 * 86400000),
            year=t.year, month=t.month, day=t.day, hour=t.hour, min=t.minute, second=t.second,
            validDate=1, validTime=1, fullyResolved=1, tAcc=25, nano=t.microsecond * 1000,
            fixType=3, gnssFixOk=1, headVehValid=int(moving), confirmedAvai=1, confirmedDate=1, confirmedTime=1,
            numSV=self.num_sv, lon=int(round(self.lon * 1e7)), lat=int(round(self.lat * 1e7)),
            height=568000, hMSL=520000, hAcc=self.h_acc, vAcc=int(self.h_acc * 1.6),
            velN=int(round(self.speed * math.cos(heading_rad) * 1000)),
            velE=int(round(self.speed * math.sin(heading_rad) * 1000)), velD=0,
            gSpeed=int(round(self.speed * 1000)), headMot=heading, sAcc=350,
            headAcc=180000 if moving else 18000000,  # the heading is known only while moving
            pDOP=int(round(self.pdop * 100)), headVeh=heading)

    def frame(self):
        """The whole UBX NAV-PVT frame."""
        return nav_pvt(**self.values())


def _seconds_of_week(t):
    """Seconds since the start of the GPS week (Sunday)."""
    return (t.weekday() + 1) % 7 * 86400 + t.hour * 3600 + t.minute * 60 + t.second


class Drive(object):
    def __init__(self, route=TOWN_LOOP, rate_hz=10, cruise_kmh=50.0, turn_kmh=18.0, accel=2.0, seed=1,
                 start=datetime.datetime(2026, 5, 14, 9, 30, 0)):
        self.route = list(route)
        self.rate_hz = rate_hz
        self.start = start
        self._cruise = cruise_kmh / 3.6
        self._turn = turn_kmh / 3.6
        self._accel = accel
        self._seed = seed
        legs = [_metres(p, q) for p, q in zip(self.route, self.route[1:])]
        self._ends = [sum(legs[:i + 1]) for i in range(len(legs))]  # distance at each leg's end
        self.length_m = self._ends[-1]

    def _leg(self, s):
        for i, end in enumerate(self._ends):
            if s <= end:
                return i
        return len(self._ends) - 1

    def _limit(self, s):
        """Fastest speed at distance s that still allows braking for the next turn, or the final stop."""
        i = self._leg(s)
        to_turn = self._ends[i] - s
        end_speed = 0.0 if i == len(self._ends) - 1 else self._turn
        return min(self._cruise, math.sqrt(end_speed ** 2 + 2 * self._accel * max(to_turn, 0.0)))

    def _position(self, s):
        i = self._leg(s)
        begin = self._ends[i - 1] if i else 0.0
        share = (s - begin) / max(self._ends[i] - begin, 1e-9)
        p, q = self.route[i], self.route[i + 1]
        return p[0] + (q[0] - p[0]) * share, p[1] + (q[1] - p[1]) * share, _bearing(p, q)

    def solutions(self):
        """The whole drive, one Solution per 1/rate_hz seconds, from rest to rest."""
        rng = random.Random(self._seed)
        dt = 1.0 / self.rate_hz
        s, v, n = 0.0, 0.0, 0
        wander_n = wander_e = 0.0
        while True:
            lat, lon, heading = self._position(s)
            # A receiver's position wanders by a few decimetres around the truth.
            wander_n = 0.9 * wander_n + rng.gauss(0, 0.08)
            wander_e = 0.9 * wander_e + rng.gauss(0, 0.08)
            lat += math.degrees(wander_n / EARTH_RADIUS_M)
            lon += math.degrees(wander_e / (EARTH_RADIUS_M * math.cos(math.radians(lat))))
            t = self.start + datetime.timedelta(seconds=n * dt)
            num_sv = 13 + int(round(2 * math.sin(n / 173.0) + rng.random() - 0.5))
            pdop = 1.15 + 0.25 * (1 + math.sin(n / 97.0)) / 2 + rng.random() * 0.03
            yield Solution(t, lat, lon, v, heading, num_sv, pdop, int(1400 + 600 * rng.random()))
            if s >= self.length_m and v == 0.0:
                return
            v = max(0.0, min(v + self._accel * dt, self._limit(s)))
            if s < self.length_m and v < 0.3:
                v = 0.3  # creep the last centimetres to the stop line
            s = min(s + v * dt, self.length_m)
            if s >= self.length_m:
                v = 0.0
            n += 1

    def frames(self):
        for solution in self.solutions():
            yield solution.frame()


# --- a known path: the town loop at a steady 20 m/s, corners as arcs --------------------------------

class Course(object):
    """The town loop driven at a steady speed, lap after lap, with every
    corner taken as a circular arc: a path whose true position is known at
    any time, for tests of what is made of the fixes between them.

        course = Course()                          # 20 m/s, arcs of 80 m radius
        course.position(12.34)                     # (lat, lon, heading) 12.34 s after the start
        course.utc(12.34)                          # POSIX seconds of that moment
        course.solution(12.34).values()            # the NAV-PVT fields of a fix then (no wander)

    The plane is a local flat earth around the loop's first point; a
    position is exact to well under a millimetre at the loop's size, and the
    frames round it to 1e-7 degrees (about a centimetre)."""

    def __init__(self, route=TOWN_LOOP, speed=20.0, radius=80.0, start=datetime.datetime(2026, 5, 14, 9, 30, 0)):
        points = list(route)
        if points[0] == points[-1]:
            points = points[:-1]
        self.speed, self.radius, self.start = float(speed), float(radius), start
        self._origin = points[0]
        self._cos0 = math.cos(math.radians(points[0][0]))
        xy = [self._plane(p) for p in points]
        count = len(xy)
        # Each corner: where its arc begins and ends, its centre and turn.
        corners = []
        for i in range(count):
            prev, here, nxt = xy[i - 1], xy[i], xy[(i + 1) % count]
            d_in, d_out = _unit(here, prev), _unit(nxt, here)
            turn = math.atan2(d_in[0] * d_out[1] - d_in[1] * d_out[0], d_in[0] * d_out[0] + d_in[1] * d_out[1])
            tangent = self.radius * math.tan(abs(turn) / 2)
            begin = (here[0] - d_in[0] * tangent, here[1] - d_in[1] * tangent)
            end = (here[0] + d_out[0] * tangent, here[1] + d_out[1] * tangent)
            side = 1.0 if turn > 0 else -1.0  # left turn: centre to the left
            centre = (begin[0] - d_in[1] * self.radius * side, begin[1] + d_in[0] * self.radius * side)
            corners.append((begin, end, centre, turn))
        # The pieces of one lap from the middle of the first leg: straight,
        # arc, straight, arc, ...  (length, kind, data)
        pieces = []
        first_mid = None
        for i in range(count):
            _, end, _, _ = corners[i]
            begin_next, _, centre, turn = corners[(i + 1) % count]
            if first_mid is None:
                first_mid = ((end[0] + begin_next[0]) / 2, (end[1] + begin_next[1]) / 2)
                start_point = first_mid
            else:
                start_point = end
            pieces.append((math.hypot(begin_next[0] - start_point[0], begin_next[1] - start_point[1]), "line",
                           (start_point, begin_next)))
            pieces.append((self.radius * abs(turn), "arc", (centre, begin_next, turn)))
        _, end0, _, _ = corners[0]
        pieces.append((math.hypot(first_mid[0] - end0[0], first_mid[1] - end0[1]), "line", (end0, first_mid)))
        if any(length < 0 for length, _, _ in pieces):
            raise ValueError("corner radius too large for the route")
        self._pieces = pieces
        self._ends = []
        total = 0.0
        for length, _, _ in pieces:
            total += length
            self._ends.append(total)
        self.lap_m = total

    def _plane(self, p):
        """(east, north) in metres of a (lat, lon)."""
        return (math.radians(p[1] - self._origin[1]) * EARTH_RADIUS_M * self._cos0,
                math.radians(p[0] - self._origin[0]) * EARTH_RADIUS_M)

    def _latlon(self, east, north):
        return (self._origin[0] + math.degrees(north / EARTH_RADIUS_M),
                self._origin[1] + math.degrees(east / (EARTH_RADIUS_M * self._cos0)))

    def plane_position(self, seconds):
        """(east, north, heading in degrees) `seconds` after the start."""
        s = (self.speed * seconds) % self.lap_m
        i = 0
        while i < len(self._ends) - 1 and s > self._ends[i]:
            i += 1
        length, kind, data = self._pieces[i]
        into = s - (self._ends[i] - length)
        if kind == "line":
            (x0, y0), (x1, y1) = data
            share = into / length if length else 0.0
            east, north = x0 + (x1 - x0) * share, y0 + (y1 - y0) * share
            heading = math.degrees(math.atan2(x1 - x0, y1 - y0)) % 360
        else:
            centre, begin, turn = data
            swept = (into / self.radius) * (1.0 if turn > 0 else -1.0)
            rx, ry = begin[0] - centre[0], begin[1] - centre[1]
            c, s_ = math.cos(swept), math.sin(swept)
            east, north = centre[0] + rx * c - ry * s_, centre[1] + rx * s_ + ry * c
            # Moving at right angles to the radius, to the left of it on a left turn.
            tx, ty = (-(north - centre[1]), east - centre[0]) if turn > 0 else (north - centre[1], -(east - centre[0]))
            heading = math.degrees(math.atan2(tx, ty)) % 360
        return east, north, heading

    def position(self, seconds):
        """The true (lat, lon, heading) `seconds` after the start."""
        east, north, heading = self.plane_position(seconds)
        lat, lon = self._latlon(east, north)
        return lat, lon, heading

    def utc(self, seconds):
        """POSIX seconds of the moment `seconds` after the start (UTC)."""
        epoch = datetime.datetime(1970, 1, 1)
        return (self.start - epoch).total_seconds() + seconds

    def seconds_at(self, utc):
        return utc - self.utc(0.0)

    def solution(self, seconds):
        """The fix a perfect receiver gives `seconds` after the start."""
        lat, lon, heading = self.position(seconds)
        t = self.start + datetime.timedelta(seconds=seconds)
        return Solution(t, lat, lon, self.speed, heading, 14, 1.2, 1200)

    def frames(self, rate_hz, first=0):
        """NAV-PVT frames `rate_hz` times a second of the course's time, without end."""
        index = first
        while True:
            yield self.solution(index / float(rate_hz)).frame()
            index += 1


def _unit(to, frm):
    dx, dy = to[0] - frm[0], to[1] - frm[1]
    norm = math.hypot(dx, dy)
    return dx / norm, dy / norm
