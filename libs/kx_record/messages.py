"""The JSON messages of a recording, built from what the devices published."""
import json
import logging

import binascii
import re

try:
    # SIMD base64: a frame's JPEG in a thirtieth of the standard library's
    # time, about half a millisecond less per 1920x1200 frame.
    from pybase64 import b64decode, b64encode
except ImportError:
    from base64 import b64decode, b64encode

from libs.kx_record.schemas import IMAGE_SCHEMA, NAV_PVT_NAMES

# foxglove.Log levels by the logging package's level numbers.
LOG_LEVELS = ((logging.CRITICAL, 5), (logging.ERROR, 4), (logging.WARNING, 3), (logging.INFO, 2),
              (logging.DEBUG, 1))


def stamp(ns):
    return {"sec": ns // 1000000000, "nsec": ns % 1000000000}


def compressed_image_pieces(ns, frame_id, jpeg):
    """The message text in three pieces around the base64 data, which is
    never copied again: a JSON encoder would scan the few hundred kilobytes
    once more for escapes, and joining them would copy them."""
    head = '{"timestamp":{"sec":%d,"nsec":%d},"frame_id":%s,"format":"jpeg","data":"' % (
        ns // 1000000000, ns % 1000000000, json.dumps(frame_id))
    return head.encode("ascii"), b64encode(jpeg), b'"}'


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


def location_fix(ns, fields):
    """foxglove.LocationFix of a NAV-PVT: hAcc and vAcc (mm) are taken as the
    standard deviations of a diagonal covariance."""
    h = fields.get("hAcc", 0) / 1000.0
    v = fields.get("vAcc", 0) / 1000.0
    known = "hAcc" in fields and "vAcc" in fields
    return {
        "timestamp": stamp(ns),
        "frame_id": "gnss",
        "latitude": fields["lat"] / 1e7,
        "longitude": fields["lon"] / 1e7,
        "altitude": fields.get("height", 0) / 1000.0,
        "position_covariance": [h * h, 0.0, 0.0, 0.0, h * h, 0.0, 0.0, 0.0, v * v],
        "position_covariance_type": 2 if known else 0,
    }


def log_level(levelno):
    for threshold, level in LOG_LEVELS:
        if levelno >= threshold:
            return level
    return 0


def log_entry(ns, levelno, name, text, file="", line=0):
    return {"timestamp": stamp(ns), "level": log_level(levelno), "message": text, "name": name,
            "file": file or "", "line": max(0, int(line or 0))}


def encode(message):
    return json.dumps(message, separators=(",", ":")).encode("utf-8")


def decode(schema_name, message_encoding, data):
    """A recorded message as a dict, as the recorder built it; a frame's
    `data` as the JPEG's bytes. ValueError for what cannot be decoded."""
    if message_encoding != "json":
        raise ValueError("messages encoded as %r cannot be read here" % (message_encoding,))
    body = json.loads(bytes(data).decode("utf-8"))
    if not isinstance(body, dict):
        raise ValueError("not a JSON object")
    if schema_name == IMAGE_SCHEMA:
        text = body.get("data")
        if not isinstance(text, str):
            raise ValueError("a frame without its data")
        try:
            body["data"] = b64decode(text, validate=True)
        except (binascii.Error, ValueError) as error:
            raise ValueError("a frame's data is not base64: %s" % error)
    return body


# A LocationFix as the recorder writes it in JSON: its position found without
# decoding the rest, since `kx info` bounds every fix of a day.
_JSON_POSITION = re.compile(rb'"latitude":(-?[0-9][0-9.eE+-]*),"longitude":(-?[0-9][0-9.eE+-]*)[,}]')


def fix_position(schema_name, message_encoding, data):
    """(latitude, longitude) of a foxglove.LocationFix message as they are
    recorded (any JSON value, None when missing); ValueError when the
    message cannot be decoded."""
    if message_encoding == "json":
        found = _JSON_POSITION.search(data)
        if found is not None:
            try:
                return float(found.group(1)), float(found.group(2))
            except ValueError:
                pass
    body = decode(schema_name, message_encoding, data)
    return body.get("latitude"), body.get("longitude")
