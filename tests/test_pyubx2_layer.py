"""libs.pyubx2: the current pyubx2, with NAV-PVT in the box's older reader's
integer encoding and names, checked field by field against raw payloads."""
import io

import pytest

from simulated_devices.ubx_receiver import (GPGGA, NAV_POSLLH, NAV_PVT_FIELDS, decode_nav_pvt, nav_pvt,
                                            nav_pvt_payload, ubx_frame)
from tests.gps_helpers import needs_pyubx2

pytestmark = needs_pyubx2

I1_MIN, I2_MIN, I2_MAX, I4_MIN, I4_MAX = -2 ** 7, -2 ** 15, 2 ** 15 - 1, -2 ** 31, 2 ** 31 - 1
U1_MAX, U2_MAX, U4_MAX, U6_MAX = 2 ** 8 - 1, 2 ** 16 - 1, 2 ** 32 - 1, 2 ** 48 - 1

SIGNED4 = ["nano", "lon", "lat", "height", "hMSL", "velN", "velE", "velD", "gSpeed", "headMot", "headVeh"]
UNSIGNED4 = ["iTOW", "tAcc", "hAcc", "vAcc", "sAcc", "headAcc"]
UNSIGNED1 = ["month", "day", "hour", "min", "second", "fixType", "numSV"]
BITS = dict(validDate=1, validTime=1, fullyResolved=1, validMag=1, gnssFixOk=1, difSoln=1, psmState=7,
            headVehValid=1, carrSoln=3, confirmedAvai=1, confirmedDate=1, confirmedTime=1)


def extremes(which):
    values = dict.fromkeys(NAV_PVT_FIELDS, 0)
    if which == "zero":
        return values
    low = which == "lowest"
    values.update({name: I4_MIN if low else I4_MAX for name in SIGNED4})
    values.update({name: 0 if low else U4_MAX for name in UNSIGNED4})
    values.update({name: 0 if low else U1_MAX for name in UNSIGNED1})
    values.update({name: 0 if low else top for name, top in BITS.items()})
    values.update(year=0 if low else U2_MAX, pDOP=0 if low else U2_MAX, magAcc=0 if low else U2_MAX,
                  magDec=I2_MIN if low else I2_MAX, reserved1=0 if low else U6_MAX)
    return values


CASES = {
    "zero": extremes("zero"),
    "lowest": extremes("lowest"),
    "highest": extremes("highest"),
    "negative position and headings": dict(lon=-2240310, lat=-534506629, height=-100, hMSL=-42000, velN=-1,
                                           velE=-56, velD=-254, gSpeed=-3, headMot=-17999999, headVeh=-1,
                                           magDec=-1, nano=-999999999),
    "one in the last digit": dict(lon=1, lat=-1, pDOP=1, headMot=1, headAcc=1, headVeh=-1, magDec=1, magAcc=1),
    "reserved bytes apart": dict(reserved1=0x0102030405A6, pDOP=0x8001, headVeh=I1_MIN),
    "a real fix": dict(lon=-22403097, lat=534506629, numSV=15, pDOP=135, headMot=770506, headAcc=4155871,
                       psmState=2, carrSoln=1, difSoln=1, confirmedTime=1),
}


def read_one(data):
    from libs.pyubx2 import UBXReader
    return UBXReader(io.BytesIO(data)).read()


@pytest.mark.parametrize("values", list(CASES.values()), ids=list(CASES))
def test_every_nav_pvt_field_in_the_older_encoding(values):
    payload = nav_pvt_payload(**values)
    expected = decode_nav_pvt(payload)
    raw, msg = read_one(nav_pvt(**values) + GPGGA)
    assert raw == nav_pvt(**values) and msg.identity == "NAV-PVT"
    got = {name: getattr(msg, name) for name in NAV_PVT_FIELDS}
    assert got == dict(expected)
    assert all(type(value) is int for value in got.values())
    # The older reader's names only, in the payload's order.
    public = [name for name in vars(msg) if not name.startswith("_")]
    assert "diffSoln" not in public and "reserved0" not in public and "flags3" not in public
    assert public.index("difSoln") < public.index("numSV") < public.index("pDOP") < public.index("reserved1") \
        < public.index("headVeh")
    assert "difSoln=%d" % values.get("difSoln", 0) in str(msg) and "lon=%d" % expected["lon"] in str(msg)
    assert msg.payload == payload and msg.serialize() == raw


def test_everything_else_is_pyubx2_own():
    import pyubx2
    import libs.pyubx2 as layer
    assert layer.UBXMessage is pyubx2.UBXMessage and layer.SET == pyubx2.SET
    assert issubclass(layer.UBXReader, pyubx2.UBXReader)
    raw, msg = read_one(NAV_POSLLH)
    assert msg.identity == "NAV-POSLLH" and msg.lon == 8.8015 and raw == NAV_POSLLH  # scaled, as pyubx2 gives it
    raw, msg = read_one(GPGGA)
    assert msg.identity == "GPGGA" and raw == GPGGA
    assert read_one(b"") == (None, None)
    # A frame with a bad checksum is pyubx2's to report; the next good one is read.
    damaged = bytearray(nav_pvt(lon=5))
    damaged[-1] ^= 0xFF
    raw, msg = read_one(bytes(damaged) + nav_pvt(lon=7))
    assert msg.lon == 7


@pytest.mark.parametrize("length", [1, 30, 78, 91, 93, 150])
def test_nav_pvt_of_another_length_is_refused(length):
    from libs.pyubx2 import UBXParseError, UBXReader
    payload = (nav_pvt_payload(lon=123456789, lat=-5) * 2)[:length]
    reader = UBXReader(io.BytesIO(ubx_frame(0x01, 0x07, payload) + nav_pvt(lon=7)))
    with pytest.raises(UBXParseError, match="NAV-PVT payload length %d - should be 92" % length):
        reader.read()
    # The frame is consumed whole: the next one is read as usual.
    raw, msg = reader.read()
    assert msg.lon == 7 and len(msg.payload) == 92


def test_power_mode_message_bytes():
    from libs.pyubx2 import SET, UBXMessage
    assert UBXMessage(0x06, 0x11, SET, payload=b"\x08\x00").serialize() == bytes.fromhex("b562061102000800 2191")
