"""Channels and schemas of a recording.

Recordings are written in protobuf: the foxglove.* types are Foxglove's
official ones, so that a viewer and the mcap package's protobuf decoder
read them as they are; NAV-PVT has a type of our own, every field in the
receiver's integer encoding, so that replay builds the same frames. The
channel schemas are the FileDescriptorSets in descriptors.py.

Earlier recordings used JSON with the JSON schemas below; they are still read.
"""
import json

CAMERA_TOPICS = "/camera/"
CAMERA_TOPIC = CAMERA_TOPICS + "%s/%s"  # maker, serial
FIX_TOPIC = "/gnss/fix"
NAV_PVT_TOPIC = "/gnss/nav_pvt"
LOG_TOPIC = "/log"
MARK_TOPIC = "/marks"  # one foxglove.Log per mark: name "mark", the text as its message
# What the camera said of each recorded frame (frame ID, its own tick
# count, the exposure's time), beside the image: the official
# CompressedImage has no place for it.
FRAME_INFO_TOPICS = "/frame_info/"
FRAME_INFO_TOPIC = FRAME_INFO_TOPICS + "%s/%s"  # maker, serial

IMAGE_SCHEMA = "foxglove.CompressedImage"
FIX_SCHEMA = "foxglove.LocationFix"
NAV_PVT_SCHEMA = "kx.NavPvt"
LOG_SCHEMA = "foxglove.Log"
FRAME_INFO_SCHEMA = "kx.FrameInfo"

PROTOBUF = "protobuf"  # message and schema encoding of new recordings
JSON = "json"  # of earlier ones, with the schema encoding "jsonschema"

# kx.FrameInfo's fields in field-number order: "time" a google.protobuf.Timestamp, "int" an optional uint64.
FRAME_INFO_FIELDS = (
    ("frame_id", "int"),  # the camera's frame ID
    ("camera_timestamp", "int"),  # the camera's tick counter at the frame
    ("exposure_time", "time"),  # the exposure, mapped to the recording's clock
    ("host_time", "time"),  # when the camera module took the frame from the SDK, same clock
)

_TIME = {
    "type": "object",
    "title": "time",
    "properties": {
        "sec": {"type": "integer", "minimum": 0},
        "nsec": {"type": "integer", "minimum": 0, "maximum": 999999999},
    },
}

_ENUM = lambda title, names: {  # noqa: E731
    "title": title, "oneOf": [{"title": name, "const": value} for value, name in enumerate(names)]}

JSON_SCHEMAS = {
    IMAGE_SCHEMA: {
        "title": IMAGE_SCHEMA,
        "description": "A compressed image",
        "type": "object",
        "properties": {
            "timestamp": dict(_TIME, description="Timestamp of image"),
            "frame_id": {"type": "string", "description": "Frame of reference for the image"},
            "data": {"type": "string", "contentEncoding": "base64", "description": "Compressed image data"},
            "format": {"type": "string", "description": "Image format"},
        },
    },
    FIX_SCHEMA: {
        "title": FIX_SCHEMA,
        "description": "A navigation satellite fix for any Global Navigation Satellite System",
        "type": "object",
        "properties": {
            "timestamp": dict(_TIME, description="Timestamp of the message"),
            "frame_id": {"type": "string", "description": "Frame for the sensor"},
            "latitude": {"type": "number", "description": "Latitude in degrees"},
            "longitude": {"type": "number", "description": "Longitude in degrees"},
            "altitude": {"type": "number", "description": "Altitude in meters"},
            "position_covariance": {
                "type": "array", "items": {"type": "number"}, "minItems": 9, "maxItems": 9,
                "description": "Position covariance (m^2), East, North and Up, in row-major order",
            },
            "position_covariance_type": _ENUM("foxglove.PositionCovarianceType",
                                              ["UNKNOWN", "APPROXIMATED", "DIAGONAL_KNOWN", "KNOWN"]),
        },
    },
    LOG_SCHEMA: {
        "title": LOG_SCHEMA,
        "description": "A log message",
        "type": "object",
        "properties": {
            "timestamp": dict(_TIME, description="Timestamp of log message"),
            "level": _ENUM("foxglove.LogLevel", ["UNKNOWN", "DEBUG", "INFO", "WARNING", "ERROR", "FATAL"]),
            "message": {"type": "string", "description": "Log message"},
            "name": {"type": "string", "description": "Process or node name"},
            "file": {"type": "string", "description": "Filename"},
            "line": {"type": "integer", "minimum": 0, "description": "Line number in the file"},
        },
    },
}

# NAV-PVT as the box's UBX reader names its fields, in payload order, with
# the range of each field's integer encoding (lon and lat in 1e-7 degrees,
# heights in mm, speeds in mm/s, headings in 1e-5 degrees, pDOP in 0.01).
_U1, _U2, _U4, _I2, _I4 = (0, 255), (0, 65535), (0, 4294967295), (-32768, 32767), (-2147483648, 2147483647)
_BIT, _U6 = (0, 1), (0, 2 ** 48 - 1)
NAV_PVT_FIELDS = (
    ("iTOW", _U4), ("year", _U2), ("month", _U1), ("day", _U1), ("hour", _U1), ("min", _U1), ("second", _U1),
    ("validDate", _BIT), ("validTime", _BIT), ("fullyResolved", _BIT), ("validMag", _BIT),
    ("tAcc", _U4), ("nano", _I4), ("fixType", _U1),
    ("gnssFixOk", _BIT), ("difSoln", _BIT), ("psmState", (0, 7)), ("headVehValid", _BIT), ("carrSoln", (0, 3)),
    ("confirmedAvai", _BIT), ("confirmedDate", _BIT), ("confirmedTime", _BIT),
    ("numSV", _U1), ("lon", _I4), ("lat", _I4), ("height", _I4), ("hMSL", _I4), ("hAcc", _U4), ("vAcc", _U4),
    ("velN", _I4), ("velE", _I4), ("velD", _I4), ("gSpeed", _I4), ("headMot", _I4), ("sAcc", _U4),
    ("headAcc", _U4), ("pDOP", _U2), ("reserved1", _U6), ("headVeh", _I4), ("magDec", _I2), ("magAcc", _U2),
)
NAV_PVT_NAMES = tuple(name for name, _ in NAV_PVT_FIELDS)
# What the GNSS module itself needs of an accepted message.
NAV_PVT_REQUIRED = ("lon", "lat", "pDOP", "numSV")

JSON_SCHEMAS[NAV_PVT_SCHEMA] = {
    "title": NAV_PVT_SCHEMA,
    "description": "A u-blox UBX NAV-PVT message, every field in the message's integer encoding",
    "type": "object",
    "properties": dict(
        [(name, {"type": "integer", "minimum": low, "maximum": high}) for name, (low, high) in NAV_PVT_FIELDS]),
    "required": list(NAV_PVT_REQUIRED),
    "additionalProperties": False,
}


def schema_bytes(name):
    """The JSON schema of earlier recordings."""
    return json.dumps(JSON_SCHEMAS[name], sort_keys=True).encode("utf-8")


def descriptor_set(name):
    """The protobuf FileDescriptorSet of a message type, as a schema record carries it."""
    from libs.kx_record.descriptors import DESCRIPTOR_SETS

    return DESCRIPTOR_SETS[name]
