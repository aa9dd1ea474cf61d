"""Fixes of a GNSS receiver, and the position between them at any moment.

A fix is what one NAV-PVT says, in plain units, stamped with the
receiver's own UTC. A position at time t is interpolated between the two
fixes around t: linearly in a local tangent plane, heading from the motion
between them. Nothing is made up across a gap: when t lies outside the
fixes, or the two fixes around it are more than `max_gap` seconds apart,
there is no position.
"""
import bisect
import collections
import datetime
import math
import threading
import time

from libs.kx_geotag.gnss_clock import GnssClock
from libs.kx_timesync.sample import LINE_BAUD, line_delay
from libs.observed import accepted_after

# Two fixes further apart than this (seconds) give no position between them.
MAX_GAP = 1.0

# WGS 84
_A = 6378137.0
_E2 = 6.69437999014e-3

# Slower than this (m between two fixes) the motion gives no heading; the
# receiver's own is taken.
_STANDING_M = 0.05

Fix = collections.namedtuple("Fix", "utc lat lon hmsl speed heading h_acc")
Fix.__doc__ = """One fix: utc (POSIX seconds), lat and lon (degrees), hmsl (m above mean sea
level), speed (m/s over ground), heading (degrees of motion, 0 north, 90 east),
h_acc (m, horizontal accuracy); hmsl, speed, heading and h_acc may be None."""

Position = collections.namedtuple("Position", "utc lat lon hmsl speed heading h_acc gap_before gap_after")
Position.__doc__ = """The position at time utc, between two fixes: lat and lon (degrees), hmsl (m),
speed (m/s), heading (degrees, from the motion), h_acc (m, the worse of the two
fixes); gap_before and gap_after: seconds from the fix before and to the fix
after."""


# The last second a UTC time may have (9999-12-31T23:59:59): a later one is no time of a fix.
LAST_UTC = 253402300799.0
# Larger altitudes, speeds and accuracies (m, m/s) are no receiver's: left out rather than written.
_MOST = 1e7


def _number(value):
    if not isinstance(value, (int, float)) or isinstance(value, bool):
        return None
    return value if math.isfinite(value) else None


def usable_fix(fix):
    """The fix with its values checked, or None when it has no usable time
    and position: a time in 1970..9999, latitude within +-90 and longitude
    within +-180 degrees (what `kx info` counts as a usable fix). Altitude,
    speed, heading or accuracy that is not a finite number of a sane size is
    left out (None) and the position kept."""
    utc, lat, lon = _number(fix.utc), _number(fix.lat), _number(fix.lon)
    if utc is None or not 0.0 < utc <= LAST_UTC or lat is None or lon is None or not -90.0 <= lat <= 90.0 \
            or not -180.0 <= lon <= 180.0:
        return None

    def sane(value, low=-_MOST):
        value = _number(value)
        return float(value) if value is not None and low <= value <= _MOST else None

    return Fix(float(utc), float(lat), float(lon), sane(fix.hmsl), sane(fix.speed, 0.0), sane(fix.heading),
               sane(fix.h_acc, 0.0))


def fix_from_fields(utc, fields):
    """A Fix from NAV-PVT fields in the message's integer encoding (an
    object with attributes, or a dict), stamped `utc`; None without a time,
    without a position, or when the receiver says the fix is not good;
    values out of range as usable_fix() leaves them."""
    get = fields.get if isinstance(fields, dict) else (lambda name: getattr(fields, name, None))
    lat, lon = _number(get("lat")), _number(get("lon"))
    if utc is None or lat is None or lon is None:
        return None
    if get("gnssFixOk") is not None and not get("gnssFixOk"):
        return None
    if get("fixType") is not None and get("fixType") not in (1, 2, 3, 4):  # dead reckoning, 2D, 3D, GNSS + DR
        return None
    scaled = {}
    for name, scale in (("hMSL", 1e-3), ("gSpeed", 1e-3), ("headMot", 1e-5), ("hAcc", 1e-3)):
        value = _number(get(name))
        scaled[name] = None if value is None else value * scale
    return usable_fix(Fix(float(utc), lat / 1e7, lon / 1e7, scaled["hMSL"], scaled["gSpeed"], scaled["headMot"],
                          scaled["hAcc"]))


def _days_from_civil(year, month, day):
    return (datetime.date(year, month, day) - datetime.date(1970, 1, 1)).days


def utc_from_fields(fields):
    """POSIX seconds of a NAV-PVT's date, time and nano (integer encoding,
    an object or a dict) when validDate and validTime say so, else None:
    what the receiver's accepted_since() gives as utc."""
    get = fields.get if isinstance(fields, dict) else (lambda name: getattr(fields, name, None))
    values = [get(name) for name in ("validDate", "validTime", "year", "month", "day", "hour", "min", "second",
                                     "nano")]
    if any(not isinstance(v, int) or isinstance(v, bool) for v in values):
        return None
    valid_date, valid_time, year, month, day, hour, minute, second, nano = values
    if valid_date != 1 or valid_time != 1 or not (0 <= hour <= 23 and 0 <= minute <= 59 and 0 <= second <= 60):
        return None
    if not -1000000000 <= nano <= 1000000000:
        return None
    try:
        days = _days_from_civil(year, month, day)
    except ValueError:
        return None
    return float(days * 86400 + hour * 3600 + minute * 60 + second) + nano * 1e-9


def fix_from_record(record):
    """A Fix from a record of a receiver's accepted_since(); None when the
    message has no valid UTC (see fix_from_fields)."""
    return fix_from_fields(record.utc, record.message)


def _radii(lat):
    """Metres per radian north and east at latitude `lat` (degrees), WGS 84."""
    s = math.sin(math.radians(lat))
    w = 1.0 - _E2 * s * s
    north = _A * (1.0 - _E2) / (w * math.sqrt(w))
    east = _A / math.sqrt(w) * math.cos(math.radians(lat))
    return north, east


def _between(before, after, t):
    span = after.utc - before.utc
    share = (t - before.utc) / span if span > 0 else 0.0
    m_north, m_east = _radii(before.lat)
    # The tangent plane at the fix before: (east, north) in metres.
    north = math.radians(after.lat - before.lat) * m_north
    east = math.radians(((after.lon - before.lon + 180.0) % 360.0) - 180.0) * m_east
    lat = before.lat + math.degrees(north * share / m_north)
    lon = before.lon + math.degrees(east * share / m_east)
    lon = ((lon + 180.0) % 360.0) - 180.0
    distance = math.hypot(north, east)
    if distance >= _STANDING_M:
        heading = math.degrees(math.atan2(east, north)) % 360.0
    else:
        heading = (after if share >= 0.5 else before).heading
    if before.speed is not None and after.speed is not None:
        speed = before.speed + (after.speed - before.speed) * share
    else:
        speed = distance / span if span > 0 else None
    if before.hmsl is not None and after.hmsl is not None:
        hmsl = before.hmsl + (after.hmsl - before.hmsl) * share
    else:
        hmsl = None
    accuracies = [a for a in (before.h_acc, after.h_acc) if a is not None]
    return Position(t, lat, lon, hmsl, speed, heading, max(accuracies) if accuracies else None,
                    t - before.utc, after.utc - t)


def bracket(fixes, t, times=None):
    """(the last fix at or before t, the first fix at or after t) of fixes
    sorted by utc; either is None past the ends."""
    times = times if times is not None else [fix.utc for fix in fixes]
    right = bisect.bisect_left(times, t)
    after = fixes[right] if right < len(fixes) else None
    if after is not None and after.utc == t:
        return after, after
    before = fixes[right - 1] if right > 0 else None
    return before, after


def interpolate(fixes, t, max_gap=MAX_GAP, times=None):
    """The Position at UTC time t (POSIX seconds) from fixes sorted by utc,
    or None: t outside the fixes, or the fixes around it more than max_gap
    seconds apart. `times`, the fixes' utc in a list, saves making it."""
    before, after = bracket(fixes, t, times)
    if before is None or after is None or after.utc - before.utc > max_gap:
        return None
    return _between(before, after, t)


def gaps(fixes, t, times=None):
    """(seconds since the fix before t, seconds to the fix after t), None for a missing side."""
    before, after = bracket(fixes, t, times)
    return (None if before is None else t - before.utc, None if after is None else after.utc - t)


class FixHistory(object):
    """The recent fixes of a kx_gps receiver, read through its numbered ring
    (accepted_since), so that no fix between two looks is missed; answers
    the position at any recent UTC time.

        history = FixHistory(gps, seconds=60)
        history.start()                      # looks every 0.5 s on a thread of its own; or call poll()
        position = history.position_at(info["exposure_time"], wait=0.3,
                                       monotonic=info["exposure_monotonic"])
        if position is not None: ...         # lat, lon, hmsl, speed, heading, h_acc

Given the exposure on the monotonic clock, the frame is placed by the
receiver's UTC mapped onto that clock from the fixes' arrivals (`clock`, a
GnssClock): the host's wall clock plays no part.

    The ring holds 64 messages: poll at least that often (6 s at 10 Hz);
    `dropped` counts the messages a late poll found gone."""

    def __init__(self, receiver, seconds=60.0, max_gap=MAX_GAP, baud=None):
        """baud: the receiver's line rate, for the fixes' least delay (default: the 9600 kx_gps opens at)."""
        self.receiver = receiver
        self.seconds = float(seconds)
        self.max_gap = float(max_gap)
        self.dropped = 0
        self.error = None  # the last error of the polling thread
        self._seq = None
        self._fixes = []
        self._times = []
        self.clock = GnssClock(line_delay(baud or LINE_BAUD))
        self._lock = threading.Lock()
        self._stop = threading.Event()
        self._thread = None

    def poll(self):
        """Takes in what the receiver accepted since the last poll; the number of new fixes."""
        with self._lock:
            records, lost = accepted_after(self.receiver, self._seq)
            if not records:
                return 0
            self.dropped += lost
            self._seq = records[-1].seq
            added = 0
            for record in records:
                fix = fix_from_record(record)
                if fix is None:
                    continue
                self.clock.add(fix.utc, record.host_monotonic)
                if self._times and fix.utc <= self._times[-1]:
                    if fix.utc == self._times[-1]:
                        continue  # the same epoch again
                    at = bisect.bisect_left(self._times, fix.utc)
                    self._times.insert(at, fix.utc)
                    self._fixes.insert(at, fix)
                else:
                    self._times.append(fix.utc)
                    self._fixes.append(fix)
                added += 1
            cut = bisect.bisect_left(self._times, self._times[-1] - self.seconds) if self._times else 0
            if cut:
                del self._times[:cut], self._fixes[:cut]
            if self._times:
                self.clock.forget_before(self._times[0])
            return added

    def fixes(self):
        """The fixes held now, oldest first."""
        with self._lock:
            return list(self._fixes)

    def position_at(self, utc, wait=0.0, monotonic=None):
        """The Position at UTC time `utc` (POSIX seconds), or None (see
        interpolate). Given `monotonic`, the moment on the host's monotonic
        clock (a frame's exposure_monotonic), its UTC is the receiver's, mapped
        from the fixes' arrivals, and `utc` (the host's wall clock) is used
        only before the first fix. A moment after the newest fix has its
        position only once the next fix is in: `wait` gives it that many
        seconds to come."""
        deadline = time.monotonic() + wait
        while True:
            self.poll()
            with self._lock:
                if monotonic is not None and self.clock.ready:
                    utc = self.clock.utc_at(monotonic)
                if utc is None:
                    return None
                position = interpolate(self._fixes, utc, self.max_gap, self._times)
                waiting = position is None and (not self._times or self._times[-1] < utc)
            if not waiting or time.monotonic() >= deadline:
                return position
            time.sleep(0.01)

    def start(self, interval=0.5):
        """Polls every `interval` seconds on a daemon thread until stop()."""
        if self._thread is not None and self._thread.is_alive():
            return self
        self._stop.clear()
        self._thread = threading.Thread(target=self._run, args=(interval,), name="kx_geotag-fixes", daemon=True)
        self._thread.start()
        return self

    def stop(self):
        self._stop.set()
        if self._thread is not None:
            self._thread.join()
            self._thread = None

    def _run(self, interval):
        while not self._stop.wait(interval):
            try:
                self.poll()
            except Exception as error:  # a receiver object gone wrong: kept for the caller, polling goes on
                self.error = error

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc_info):
        self.stop()
