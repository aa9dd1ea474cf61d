"""The UBX reader and message builder that libs.kx_gps imports.

On the box the application ships its own copy of this package here: an
older pyubx2 whose reader hands over NAV-PVT in the message's integer
encoding (``lon``, ``lat`` in 1e-7 degrees, ``pDOP`` in hundredths,
``headMot``, ``headAcc``, ``headVeh`` in 1e-5 degrees, ``magDec``, ``magAcc``
in hundredths) and under that reader's names (``difSoln``, ``reserved1``).
The package index holds only later releases, which scale these fields to
floats and rename them.  This layer forwards everything to the current
pyubx2 and gives NAV-PVT back in the older form; framing, checksums and all
other messages stay pyubx2's own work.
"""
from pyubx2 import *  # noqa: F401,F403
from pyubx2 import SET, UBXMessage, UBXParseError  # noqa: F401
from pyubx2 import UBXReader as _CurrentReader

# The only NAV-PVT length the older reader takes.  pyubx2 pads a shorter
# payload with zeros (and leaves fields past its end scaled), so a short
# frame with a good checksum would pass for a position.
_NAV_PVT_LENGTH = 92

# Scaled fields of the NAV-PVT payload: name, offset, size, signed.
_NAV_PVT_INTEGERS = (
    ("lon", 24, 4, True),
    ("lat", 28, 4, True),
    ("headMot", 64, 4, True),
    ("headAcc", 72, 4, False),
    ("pDOP", 76, 2, False),
    ("headVeh", 84, 4, True),
    ("magDec", 88, 2, True),
    ("magAcc", 90, 2, False),
)
# The bytes after pDOP up to headVeh, one unsigned little-endian integer
# for the older reader.  Later releases split them into flags3 (whose bit
# fields include one of the same name) and reserved0.
_RESERVED1 = (78, 84)
_SPLIT_RESERVED = frozenset(
    ("flags3", "invalidLlh", "lastCorrectionAge", "reserved1", "authTime", "nmaFixStatus", "reserved0"))
_RENAMED = {"diffSoln": "difSoln"}


def _older_nav_pvt(msg):
    """Rewrites a freshly parsed NAV-PVT message in place, keeping the order
    of its fields (which is the order of its text form)."""
    payload = msg.payload
    integers = {}
    for name, offset, size, signed in _NAV_PVT_INTEGERS:
        if offset + size <= len(payload):
            integers[name] = int.from_bytes(payload[offset:offset + size], "little", signed=signed)
    fields = {}
    for name, value in vars(msg).items():
        if name in _SPLIT_RESERVED:
            if "reserved1" not in fields and len(payload) >= _RESERVED1[1]:
                fields["reserved1"] = int.from_bytes(payload[_RESERVED1[0]:_RESERVED1[1]], "little")
            continue
        name = _RENAMED.get(name, name)
        fields[name] = integers.get(name, value)
    # The message refuses attribute assignment once made; its dictionary is
    # rewritten directly, on an object nobody else holds yet.
    state = vars(msg)
    state.clear()
    state.update(fields)
    return msg


class UBXReader(_CurrentReader):
    """pyubx2's reader; ``read`` returns (raw bytes, message) with NAV-PVT in
    the older reader's integer encoding and names, and raises UBXParseError
    for a NAV-PVT whose payload is not 92 bytes long, as that reader does."""

    def read(self):
        raw, parsed = super(UBXReader, self).read()
        if isinstance(parsed, UBXMessage) and parsed.identity == "NAV-PVT":
            if len(parsed.payload) != _NAV_PVT_LENGTH:
                raise UBXParseError("Invalid NAV-PVT payload length %d - should be %d"
                                    % (len(parsed.payload), _NAV_PVT_LENGTH))
            parsed = _older_nav_pvt(parsed)
        return raw, parsed
