"""Stand-in for ``libs.pyubx2`` where pyubx2 cannot be installed (Python 3.7).

Every pyubx2 release on the package index needs a newer Python, so on the
board's interpreter the tests put this module in place of ``libs.pyubx2``
before they import ``libs.kx_gps``.  It is not a UBX library: it frames UBX
messages from the stream and checks their checksums, gives NAV-PVT back as
the box's older reader does (integers, older names, see
``ubx_receiver.decode_nav_pvt``), other UBX messages as objects with an
``identity`` only and NMEA sentences as their text.  Enough for the module's
own behaviour; what pyubx2 itself does is tested where it is installed.
"""

from simulated_devices.ubx_receiver import NAV_PVT_ID, NAV_PVT_LENGTH, UBX_SYNC, checksum, decode_nav_pvt

GET, SET, POLL = 0, 1, 2

# The identities of the messages the receiver simulator sends; others are
# named by class and ID in hex.
IDENTITIES = {(0x01, 0x02): "NAV-POSLLH", (0x01, 0x03): "NAV-STATUS", (0x01, 0x07): "NAV-PVT",
              (0x05, 0x01): "ACK-ACK", (0x06, 0x11): "CFG-RXM"}


class UBXStreamError(Exception):
    pass


class UBXParseError(Exception):
    pass


class UBXMessage(object):
    """A UBX message: ``identity`` "CLASS-ID" in hex, or "NAV-PVT" with its fields."""

    def __init__(self, ubxClass, ubxID, msgmode, payload=b""):
        self.msg_class, self.msg_id, self.msgmode = ubxClass, ubxID, msgmode
        self.payload = bytes(payload)
        self.identity = IDENTITIES.get((ubxClass, ubxID), "%02X-%02X" % (ubxClass, ubxID))
        if (ubxClass, ubxID) == NAV_PVT_ID and msgmode == GET:
            for name, value in decode_nav_pvt(self.payload).items():
                setattr(self, name, value)

    def serialize(self):
        body = bytes(bytearray((self.msg_class, self.msg_id))) + len(self.payload).to_bytes(2, "little") + \
            self.payload
        return UBX_SYNC + body + checksum(body)

    def __str__(self):
        fields = ", ".join("%s=%s" % item for item in vars(self).items()
                           if item[0] not in ("msg_class", "msg_id", "msgmode", "payload", "identity"))
        return "<UBX(%s%s)>" % (self.identity, ", " + fields if fields else "")


class UBXReader(object):
    def __init__(self, datastream):
        self._stream = datastream

    def _read(self, size):
        data = self._stream.read(size)
        if len(data) == 0:
            raise EOFError()
        if len(data) < size:
            raise UBXStreamError("Serial stream terminated unexpectedly. %d bytes requested, %d bytes returned."
                                 % (size, len(data)))
        return data

    def read(self):
        """(raw bytes, message); (None, None) when the stream stays silent."""
        try:
            while True:
                first = self._read(1)
                if first == b"$":
                    line = first + self._stream.readline()
                    return line, line.decode("ascii", "replace").strip()
                if first != UBX_SYNC[:1] or self._read(1) != UBX_SYNC[1:]:
                    continue
                head = self._read(4)
                length = int.from_bytes(head[2:4], "little")
                rest = self._read(length + 2)
                raw = UBX_SYNC + head + rest
                if checksum(head + rest[:length]) != rest[length:]:
                    raise UBXParseError("Message checksum %r invalid" % rest[length:])
                if (head[0], head[1]) == NAV_PVT_ID and length != NAV_PVT_LENGTH:
                    raise UBXParseError("Invalid NAV-PVT payload length %d - should be %d" % (length, NAV_PVT_LENGTH))
                return raw, UBXMessage(head[0], head[1], GET, payload=rest[:length])
        except EOFError:
            return None, None
