"""The messages of a recording: written in protobuf's wire format, read in
protobuf or JSON (recordings made before protobuf).

The wire format is written here directly: the box's Python has no protobuf
runtime to spare, and a frame then needs no copy at all. A frame is a few
bytes of header followed by the JPEG itself, which goes to the file as its
own piece. The types are Foxglove's official ones (and two of ours); their
descriptors, in descriptors.py, are built from the official definitions by
tools/build_descriptors.py, and the tests read what is written here with the
mcap package's protobuf decoder.

decode() gives every message, whichever its encoding, as the same dict.
"""
import calendar
import json
import logging
import re
import struct

import binascii

try:
    # SIMD base64, for the frames of earlier recordings: a thirtieth of the
    # standard library's time.
    from pybase64 import b64decode
except ImportError:
    from base64 import b64decode

from libs.kx_record.schemas import (FIX_SCHEMA, FRAME_INFO_FIELDS, FRAME_INFO_SCHEMA, IMAGE_SCHEMA, JSON,
                                    LOG_SCHEMA, NAV_PVT_FIELDS, NAV_PVT_NAMES, NAV_PVT_SCHEMA, PROTOBUF)

# foxglove.Log levels by the logging package's level numbers.
LOG_LEVELS = ((logging.CRITICAL, 5), (logging.ERROR, 4), (logging.WARNING, 3), (logging.INFO, 2),
              (logging.DEBUG, 1))

_VARINT, _I64, _LEN, _I32 = 0, 1, 2, 5
_DOUBLE = struct.Struct("<d")
_U64 = 0xFFFFFFFFFFFFFFFF
# kx.NavPvt: field number, name and whether the field is zigzag (sint32).
_NAV_PVT = tuple((number, name, low < 0) for number, (name, (low, _high)) in enumerate(NAV_PVT_FIELDS, 1))
_NAV_PVT_BY_NUMBER = dict((number, (name, signed)) for number, name, signed in _NAV_PVT)


# -- writing --

def _varint(value):
    value &= _U64  # a negative int64 as its two's complement, as protobuf does
    out = bytearray()
    while value > 0x7F:
        out.append((value & 0x7F) | 0x80)
        value >>= 7
    out.append(value)
    return bytes(out)


def _key(number, wire_type):
    return _varint(number << 3 | wire_type)


def _zigzag(value):
    return (value << 1) ^ (value >> 63)


def _length_delimited(number, data):
    return _key(number, _LEN) + _varint(len(data)) + data


def _string(number, text):
    return _length_delimited(number, text.encode("utf-8")) if text else b""


def _double(number, value):
    return _key(number, _I64) + _DOUBLE.pack(value) if value else b""


def _uint(number, value):
    return _key(number, _VARINT) + _varint(value) if value else b""


def timestamp(ns):
    """google.protobuf.Timestamp of a time in ns since the epoch."""
    seconds, nanos = divmod(int(ns), 1000000000)
    return _uint(1, seconds) + _uint(2, nanos)


def compressed_image_pieces(ns, frame_id, jpeg):
    """foxglove.CompressedImage as two pieces: its fields up to the data's
    length, and the JPEG as it is (never copied: it goes to the file as a
    piece of its own). The data is written last, which protobuf allows."""
    head = (_length_delimited(1, timestamp(ns)) + _string(4, frame_id) + _string(3, "jpeg") +
            _key(2, _LEN) + _varint(len(jpeg)))
    return head, jpeg


def nav_pvt_fields(message):
    """The NAV-PVT fields the message carries, as integers; None without
    the ones the GNSS module itself reads."""
    fields = {}
    for name in NAV_PVT_NAMES:
        value = getattr(message, name, None)
        if isinstance(value, bool):
            value = int(value)
        if isinstance(value, int):
            fields[name] = value
    if not all(name in fields for name in ("lon", "lat", "pDOP", "numSV")):
        return None
    return fields


def nav_pvt(fields):
    """kx.NavPvt: every field the message carried, zeros too (proto2: a field
    it did not carry stays absent)."""
    out = []
    for number, name, signed in _NAV_PVT:
        value = fields.get(name)
        if value is not None:
            out.append(_key(number, _VARINT) + _varint(_zigzag(value) if signed else value))
    return b"".join(out)


def fix_utc_ns(fields):
    """The fix's own UTC time in ns, when the receiver says date and time are
    valid; else None."""
    if not (fields.get("validDate") and fields.get("validTime")):
        return None
    try:
        seconds = calendar.timegm((fields["year"], fields["month"], fields["day"], fields["hour"], fields["min"],
                                   fields["second"], 0, 0, 0))
    except (KeyError, TypeError, ValueError, OverflowError):
        return None
    ns = seconds * 1000000000 + fields.get("nano", 0)
    return ns if ns > 0 else None


def location_fix(ns, fields):
    """foxglove.LocationFix of a NAV-PVT, stamped with `ns` (the fix's UTC
    when valid, else the host's time): hAcc and vAcc (mm) are taken as the
    standard deviations of a diagonal covariance."""
    h = fields.get("hAcc", 0) / 1000.0
    v = fields.get("vAcc", 0) / 1000.0
    known = "hAcc" in fields and "vAcc" in fields
    covariance = (h * h, 0.0, 0.0, 0.0, h * h, 0.0, 0.0, 0.0, v * v)
    return b"".join((
        _length_delimited(6, timestamp(ns)), _string(7, "gnss"),
        _double(1, fields["lat"] / 1e7), _double(2, fields["lon"] / 1e7),
        _double(3, fields.get("height", 0) / 1000.0),
        _length_delimited(4, struct.pack("<9d", *covariance)),
        _uint(5, 2 if known else 0)))


def log_level(levelno):
    for threshold, level in LOG_LEVELS:
        if levelno >= threshold:
            return level
    return 0


def log_entry(ns, levelno, name, text, file="", line=0):
    """foxglove.Log (its line is a fixed32)."""
    line = max(0, min(0xFFFFFFFF, int(line or 0)))
    return b"".join((_length_delimited(1, timestamp(ns)), _uint(2, log_level(levelno)), _string(3, text),
                     _string(4, name), _string(5, file or ""),
                     _key(6, _I32) + struct.pack("<I", line) if line else b""))


def frame_info(frame_id=None, camera_timestamp=None, exposure_ns=None, host_ns=None):
    """kx.FrameInfo: what the camera said of a frame; None stays absent."""
    out = []
    values = {"frame_id": frame_id, "camera_timestamp": camera_timestamp, "exposure_time": exposure_ns,
              "host_time": host_ns}
    for number, (name, kind) in enumerate(FRAME_INFO_FIELDS, 1):
        value = values[name]
        if value is None:
            continue
        if kind == "time":
            out.append(_length_delimited(number, timestamp(value)))
        else:
            out.append(_key(number, _VARINT) + _varint(int(value)))
    return b"".join(out)


# -- reading --

def decode(schema_name, message_encoding, data):
    """A message of a recording as a dict, the same for either encoding:
    foxglove.CompressedImage with its "data" as the JPEG's bytes (a
    memoryview into `data`, not a copy), foxglove.LocationFix,
    foxglove.Log, kx.NavPvt (the fields the message carried), kx.FrameInfo.
    message_encoding "protobuf" or "json", or None to tell by the bytes (a
    JSON message begins with "{", which none of these protobuf messages can).
    ValueError for a message that cannot be read."""
    if message_encoding is None:
        message_encoding = JSON if bytes(data[:1]) == b"{" else PROTOBUF
    if message_encoding == JSON:
        return _decode_json(schema_name, data)
    if message_encoding != PROTOBUF:
        raise ValueError("unknown message encoding %r" % (message_encoding,))
    reader = _PROTOBUF_READERS.get(schema_name)
    if reader is None:
        raise ValueError("unknown message type %r" % (schema_name,))
    try:
        return reader(_fields(memoryview(data).cast("B")))
    except (IndexError, KeyError, TypeError, ValueError, struct.error, UnicodeDecodeError) as error:
        raise ValueError("damaged %s message: %s" % (schema_name, error or type(error).__name__))


def stamp_ns(stamp_dict):
    """ns since the epoch of a {"sec", "nsec"} time."""
    return int(stamp_dict["sec"]) * 1000000000 + int(stamp_dict["nsec"])


def _decode_json(schema_name, data):
    try:
        message = json.loads(bytes(data).decode("utf-8"))
        if not isinstance(message, dict):
            raise ValueError("not an object")
        if schema_name == IMAGE_SCHEMA:
            text = message.get("data")
            if not isinstance(text, str):
                raise ValueError("a frame without its data")
            message["data"] = b64decode(text, validate=True)
    except (ValueError, TypeError, binascii.Error) as error:  # json's, UnicodeDecodeError and binascii's errors are ValueErrors
        raise ValueError("damaged %s message: %s" % (schema_name, error))
    return message


def _read_varint(view, at):
    value = shift = 0
    while True:
        byte = view[at]
        at += 1
        value |= (byte & 0x7F) << shift
        if byte < 0x80:
            return value, at
        shift += 7
        if shift >= 70:
            raise ValueError("varint too long")


def _fields(view):
    """{field number: [values]}: an int of a varint, the bytes (a memoryview)
    of the other wire types."""
    fields = {}
    at, end = 0, len(view)
    while at < end:
        key, at = _read_varint(view, at)
        number, wire_type = key >> 3, key & 7
        if wire_type == _VARINT:
            value, at = _read_varint(view, at)
        elif wire_type == _LEN:
            length, at = _read_varint(view, at)
            if at + length > end:
                raise ValueError("field %d runs past the message's end" % number)
            value, at = view[at:at + length], at + length
        elif wire_type in (_I64, _I32):
            size = 8 if wire_type == _I64 else 4
            if at + size > end:
                raise ValueError("field %d runs past the message's end" % number)
            value, at = view[at:at + size], at + size
        else:
            raise ValueError("wire type %d of field %d" % (wire_type, number))
        fields.setdefault(number, []).append(value)
    return fields


def _last(fields, number, default):
    values = fields.get(number)
    return values[-1] if values else default


def _text(fields, number):
    value = _last(fields, number, b"")
    if isinstance(value, int):  # a varint where text belongs: bytes(n) would be n zero bytes
        raise ValueError("field %d is a number, not a text" % number)
    return bytes(value).decode("utf-8")


def _int64(value):
    return value - (1 << 64) if value >> 63 else value


def _time(fields, number):
    view = _last(fields, number, None)
    if view is None:
        return None
    inner = _fields(view)
    return {"sec": _int64(_last(inner, 1, 0)), "nsec": _last(inner, 2, 0)}


def _zero_time(fields, number):
    return _time(fields, number) or {"sec": 0, "nsec": 0}


def _doubles(fields, number):
    values = []
    for value in fields.get(number, []):
        values.extend(struct.unpack("<%dd" % (len(value) // 8), value))  # packed, or one by one
    return values


def _read_image(fields):
    return {"timestamp": _zero_time(fields, 1), "frame_id": _text(fields, 4), "format": _text(fields, 3),
            "data": _last(fields, 2, memoryview(b""))}


def _read_fix(fields):
    def double(number):
        value = _last(fields, number, None)
        return _DOUBLE.unpack(value)[0] if value is not None else 0.0

    # Both unset is no position at all, not one at 0, 0 (one of them 0.0 is
    # left out by the writer, as protobuf leaves out a default).
    placed = 1 in fields or 2 in fields
    return {"timestamp": _zero_time(fields, 6), "frame_id": _text(fields, 7),
            "latitude": double(1) if placed else None, "longitude": double(2) if placed else None, "altitude": double(3), "position_covariance": _doubles(fields, 4),
            "position_covariance_type": _last(fields, 5, 0)}


def _read_log(fields):
    line = _last(fields, 6, None)
    return {"timestamp": _zero_time(fields, 1), "level": _last(fields, 2, 0), "message": _text(fields, 3),
            "name": _text(fields, 4), "file": _text(fields, 5),
            "line": struct.unpack("<I", line)[0] if line is not None else 0}


def _read_nav_pvt(fields):
    message = {}
    for number, values in fields.items():
        known = _NAV_PVT_BY_NUMBER.get(number)
        if known is None or not isinstance(values[-1], int):
            continue
        name, signed = known
        value = values[-1]
        message[name] = ((value >> 1) ^ -(value & 1)) if signed else value
    return message


def _read_frame_info(fields):
    message = {}
    for number, (name, kind) in enumerate(FRAME_INFO_FIELDS, 1):
        message[name] = _time(fields, number) if kind == "time" else _last(fields, number, None)
    return message


_PROTOBUF_READERS = {
    IMAGE_SCHEMA: _read_image,
    FIX_SCHEMA: _read_fix,
    LOG_SCHEMA: _read_log,
    NAV_PVT_SCHEMA: _read_nav_pvt,
    FRAME_INFO_SCHEMA: _read_frame_info,
}


# A LocationFix as earlier recordings wrote it in JSON: its position found
# without decoding the rest, since `kx info` bounds every fix of a day.
_JSON_POSITION = re.compile(rb'"latitude":(-?[0-9][0-9.eE+-]*),"longitude":(-?[0-9][0-9.eE+-]*)[,}]')


# A LocationFix exactly as location_fix() writes it: timestamp (a varint or
# two), frame "gnss", latitude, longitude, maybe altitude, the covariance,
# maybe its type. Its position is read without decoding the rest, which a
# match shows to be well formed; any other message is decoded in full.
_RECORDED_FIX = re.compile(
    rb"\x32([\x00-\x7f])((?:\x08[\x80-\xff]{0,9}[\x00-\x7f])?(?:\x10[\x80-\xff]{0,9}[\x00-\x7f])?)"
    rb"\x3a\x04gnss\x09(.{8})\x11(.{8})(?:\x19.{8})?\x22\x48.{72}(?:\x28[\x80-\xff]{0,9}[\x00-\x7f])?\Z", re.S)


def fix_position(schema_name, message_encoding, data):
    """(latitude, longitude) of a foxglove.LocationFix message as they are
    recorded (any JSON value, None when missing); ValueError when the
    message cannot be decoded."""
    if message_encoding == PROTOBUF and schema_name == FIX_SCHEMA:
        found = _RECORDED_FIX.match(data)
        if found is not None and len(found.group(2)) == found.group(1)[0]:
            return _DOUBLE.unpack(found.group(3))[0], _DOUBLE.unpack(found.group(4))[0]
    if message_encoding == JSON:
        found = _JSON_POSITION.search(data)
        if found is not None:
            try:
                return float(found.group(1)), float(found.group(2))
            except ValueError:
                pass
    body = decode(schema_name, message_encoding, data)
    return body.get("latitude"), body.get("longitude")
