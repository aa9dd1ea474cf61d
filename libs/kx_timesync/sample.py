"""One sample for chrony's SOCK reference clock, from one accepted NAV-PVT.

chrony reads `struct sock_sample` (its refclock_sock.c) from a Unix datagram
socket, in the host's native layout:

    struct timeval tv;   the host's clock at the measurement
    double offset;       true time minus the host's clock then, in seconds
    int pulse;           0: the sample carries the whole time, not a PPS edge
    int leap;            0 none, 1 insert, 2 delete a leap second at midnight
    int _pad;
    int magic;           0x534f434b ("SOCK")

chronyd drops a datagram of any other size, so the layout follows the C
compiler's (native sizes and alignment): 40 bytes on a 64-bit box.
"""
import struct

SOCK_MAGIC = 0x534F434B
SAMPLE_FORMAT = "@lldiiii"
SAMPLE_SIZE = struct.calcsize(SAMPLE_FORMAT)

# What the fix's time is late by when the host reads it.  The receiver sends
# a solution some tens of milliseconds after the epoch it describes (it is
# computed after the measurement; u-blox receivers take 20-100 ms, more with
# many satellites and higher rates), and the frame then takes its length in
# bit times on the line.  50 ms is a middle figure for the first part: a PPS
# line (see the README) shows what it is on a given receiver, and `latency`
# sets it.
RECEIVER_LATENCY = 0.05  # seconds from the epoch to the frame's first byte
NAV_PVT_FRAME_BYTES = 100  # sync 2, class and ID 2, length 2, payload 92, checksum 2
BITS_PER_BYTE = 10  # 8N1: a start and a stop bit with each byte
LINE_BAUD = 9600  # the rate kx_gps opens its port at


def line_delay(baud=LINE_BAUD, latency=RECEIVER_LATENCY, frame_bytes=NAV_PVT_FRAME_BYTES):
    """Seconds from a fix's epoch to its last byte's arrival: the receiver's
    output latency and the frame's time on a line of `baud`."""
    return latency + frame_bytes * BITS_PER_BYTE / float(baud)


def time_is_resolved(message):
    """True when the NAV-PVT says its date and time are valid and the time
    fully resolved (no ambiguity of whole seconds left)."""
    return all(getattr(message, name, None) == 1 for name in ("validDate", "validTime", "fullyResolved"))


def pack_sample(host_time, offset, leap=0):
    """The datagram of one sample: at host clock `host_time` (POSIX seconds)
    the true time was `host_time + offset`."""
    seconds = int(host_time // 1)
    micros = int(round((host_time - seconds) * 1e6))
    if micros >= 1000000:
        seconds, micros = seconds + 1, micros - 1000000
    return struct.pack(SAMPLE_FORMAT, seconds, micros, float(offset), 0, int(leap), 0, SOCK_MAGIC)


def unpack_sample(data):
    """(host_time, offset, pulse, leap, magic) of a datagram, as chronyd reads it."""
    seconds, micros, offset, pulse, leap, _pad, magic = struct.unpack(SAMPLE_FORMAT, data)
    return seconds + micros / 1e6, offset, pulse, leap, magic


def sample_of(record, delay, wake_up=0.0):
    """The datagram for a record of a receiver's accepted_since(), or None when
    its time is not valid and fully resolved: the fix's UTC, `delay` seconds
    before it reached the host, against the host's clock when it was read
    less the reader's `wake_up` (the part of its lateness the delay does not
    cover, see wakeup.py)."""
    if record.utc is None or record.host_time is None or not time_is_resolved(record.message):
        return None
    arrived = float(record.host_time) - wake_up
    return pack_sample(arrived, float(record.utc) + delay - arrived)
