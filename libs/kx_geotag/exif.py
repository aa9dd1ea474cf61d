"""EXIF GPS tags in a JPEG: an APP1 "Exif" segment written directly, with
IFD0 pointing to a GPS IFD (EXIF 2.32, tags 0x0000-0x001F)."""
import collections
import datetime
import math
import struct

_SOI = b"\xff\xd8"
_EXIF_HEADER = b"Exif\x00\x00"

_BYTE, _ASCII, _LONG, _RATIONAL = 1, 2, 4, 5
_GPS_IFD_POINTER = 0x8825


def _rational(value, denominator):
    numerator = int(round(abs(value) * denominator))
    while numerator > 0xFFFFFFFF:  # keep it in 32 bits, losing digits rather than the value
        numerator //= 10
        denominator = max(1, denominator // 10)
    return numerator, denominator


def _dms(degrees):
    """Degrees as three rationals: whole degrees, whole minutes, seconds to 1e-4."""
    degrees = abs(degrees)
    whole = int(degrees)
    minutes_f = (degrees - whole) * 60.0
    minutes = int(minutes_f)
    seconds = (minutes_f - minutes) * 60.0
    if seconds >= 59.99995:  # what rounds up to 60 goes to the next minute
        seconds, minutes = 0.0, minutes + 1
        if minutes == 60:
            minutes, whole = 0, whole + 1
    return [(whole, 1), (minutes, 1), _rational(seconds, 10000)]


_Checked = collections.namedtuple("_Checked", "lat lon utc hmsl speed heading h_acc")


def _finite(value):
    return value if isinstance(value, (int, float)) and math.isfinite(value) else None


def gps_tags(position):
    """[(tag, type, value)] for a Position (or anything with utc, lat, lon,
    hmsl, speed, heading, h_acc); tags whose value is None, not a finite
    number or (the time) past year 9999 are left out. ValueError for a
    latitude or longitude that is no place on the earth."""
    lat, lon = _finite(position.lat), _finite(position.lon)
    if lat is None or lon is None or not (-90.0 <= lat <= 90.0 and -180.0 <= lon <= 180.0):
        raise ValueError("no position on the earth: latitude %r, longitude %r" % (position.lat, position.lon))
    position = _Checked(lat, lon, *(_finite(getattr(position, name, None))
                                    for name in ("utc", "hmsl", "speed", "heading", "h_acc")))
    moment = None
    if position.utc is not None:
        try:
            moment = datetime.datetime(1970, 1, 1) + datetime.timedelta(seconds=position.utc)
        except OverflowError:
            pass
    tags = [(0x0000, _BYTE, bytes(bytearray((2, 3, 0, 0)))),
            (0x0001, _ASCII, "N" if position.lat >= 0 else "S"),
            (0x0002, _RATIONAL, _dms(position.lat)),
            (0x0003, _ASCII, "E" if position.lon >= 0 else "W"),
            (0x0004, _RATIONAL, _dms(position.lon))]
    if position.hmsl is not None:
        tags.append((0x0005, _BYTE, bytes(bytearray((0 if position.hmsl >= 0 else 1,)))))
        tags.append((0x0006, _RATIONAL, [_rational(position.hmsl, 1000)]))
    if moment is not None:
        seconds = moment.second + moment.microsecond / 1e6
        tags.append((0x0007, _RATIONAL, [(moment.hour, 1), (moment.minute, 1), _rational(seconds, 1000)]))
    if position.speed is not None:
        tags.append((0x000C, _ASCII, "K"))  # km/h
        tags.append((0x000D, _RATIONAL, [_rational(position.speed * 3.6, 1000)]))
    if position.heading is not None:
        tags.append((0x000E, _ASCII, "T"))  # true north
        tags.append((0x000F, _RATIONAL, [_rational(position.heading % 360.0, 100)]))
    tags.append((0x0012, _ASCII, "WGS-84"))
    if moment is not None:
        tags.append((0x001D, _ASCII, moment.strftime("%Y:%m:%d")))
    if position.h_acc is not None and position.h_acc >= 0:
        tags.append((0x001F, _RATIONAL, [_rational(position.h_acc, 1000)]))
    return tags


def _ifd(entries, offset):
    """An IFD (big-endian) placed at `offset` in the TIFF data: its bytes."""
    count = len(entries)
    data_at = offset + 2 + count * 12 + 4
    head, tail = [struct.pack(">H", count)], []
    for tag, kind, value in sorted(entries, key=lambda entry: entry[0]):
        if kind == _ASCII:
            raw = value.encode("ascii") + b"\x00"
            n = len(raw)
        elif kind == _BYTE:
            raw, n = value, len(value)
        elif kind == _LONG:
            raw, n = struct.pack(">I", value), 1
        else:
            raw = b"".join(struct.pack(">II", num, den) for num, den in value)
            n = len(value)
        if len(raw) <= 4:
            head.append(struct.pack(">HHI", tag, kind, n) + raw.ljust(4, b"\x00"))
        else:
            head.append(struct.pack(">HHII", tag, kind, n, data_at + sum(len(t) for t in tail)))
            tail.append(raw + (b"\x00" if len(raw) % 2 else b""))
    head.append(struct.pack(">I", 0))  # no next IFD
    return b"".join(head + tail)


def exif_segment(position):
    """The APP1 segment carrying the GPS tags of `position`."""
    ifd0_at = 8
    ifd0_size = 2 + 12 + 4
    gps = _ifd(gps_tags(position), ifd0_at + ifd0_size)
    ifd0 = _ifd([(_GPS_IFD_POINTER, _LONG, ifd0_at + ifd0_size)], ifd0_at)
    tiff = b"MM\x00\x2a" + struct.pack(">I", ifd0_at) + ifd0 + gps
    body = _EXIF_HEADER + tiff
    return b"\xff\xe1" + struct.pack(">H", len(body) + 2) + body


def _segments(jpeg):
    """(start, end, marker) of each marker segment before the image data."""
    i = 2
    while i + 4 <= len(jpeg) and jpeg[i] == 0xFF:
        marker = jpeg[i + 1]
        if marker in (0xDA, 0xD9):  # start of scan, end of image
            return
        length = struct.unpack(">H", jpeg[i + 2:i + 4])[0]
        yield i, i + 2 + length, marker
        i += 2 + length


def with_gps_exif(jpeg, position):
    """The JPEG bytes with an EXIF segment of `position`'s GPS tags, right
    after SOI (and after a JFIF APP0 segment, where there is one). An EXIF
    segment it already had is replaced. ValueError for what is not a JPEG."""
    jpeg = bytes(jpeg)
    if not jpeg.startswith(_SOI):
        raise ValueError("not a JPEG image (no start-of-image marker)")
    old_exif, insert_at = [], 2
    for start, end, marker in _segments(jpeg):
        if marker == 0xE1 and jpeg[start + 4:start + 10] == _EXIF_HEADER:
            old_exif.append((start, end))
        elif marker == 0xE0 and start == insert_at:
            insert_at = end
    out = bytearray(jpeg[:insert_at]) + exif_segment(position)
    position_in = insert_at
    for start, end in old_exif:
        if start >= position_in:
            out += jpeg[position_in:start]
            position_in = end
    out += jpeg[position_in:]
    return bytes(out)
