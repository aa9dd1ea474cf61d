"""What the recorder's tests share: reading a recording back with the mcap
reader, every message decoded by the mcap package's standard protobuf
decoder (or checked against its JSON schema, in a recording made before
protobuf) and compared with what the recorder's own decode gives."""
import json

import jsonschema
from mcap.reader import make_reader
from google.protobuf.unknown_fields import UnknownFieldSet
from mcap_protobuf.decoder import DecoderFactory

from libs.kx_record import messages

try:
    from foxglove_schemas_protobuf.CompressedImage_pb2 import CompressedImage
    from foxglove_schemas_protobuf.LocationFix_pb2 import LocationFix
    from foxglove_schemas_protobuf.Log_pb2 import Log
    OFFICIAL = {"foxglove.CompressedImage": CompressedImage, "foxglove.LocationFix": LocationFix,
                "foxglove.Log": Log}
except ImportError:  # the board's Python: the standard decoder alone
    OFFICIAL = {}


def _plain(value):
    """A decoded protobuf value as plain Python, for comparison."""
    if hasattr(value, "ListFields"):
        return dict((field.name, _plain(v)) for field, v in value.ListFields())
    if isinstance(value, (list, tuple)) or type(value).__name__.startswith("Repeated"):
        return [_plain(v) for v in value]
    return value


def _same(official, ours):
    """The standard decoder's message and the recorder's decode of it agree."""
    for name, value in _plain(official).items():
        mine = ours[name]
        if isinstance(value, dict) and set(value) <= {"seconds", "nanos"}:
            assert mine == {"sec": value.get("seconds", 0), "nsec": value.get("nanos", 0)}, (name, value, mine)
        elif isinstance(value, bytes):
            assert bytes(mine) == value, name
        else:
            assert mine == value, (name, value, mine)


def check_protobuf(schema, message, decoded):
    """decoded: the standard decoder's message. It has no field its schema
    lacks; the official Foxglove type reads the same bytes to the same
    fields; and the recorder's own decode says the same."""
    assert len(UnknownFieldSet(decoded)) == 0, schema.name
    official = OFFICIAL.get(schema.name)
    if official is not None:
        theirs = official.FromString(message.data)
        assert len(UnknownFieldSet(theirs)) == 0, schema.name
        assert _plain(theirs) == _plain(decoded)
    ours = messages.decode(schema.name, "protobuf", message.data)
    _same(decoded, ours)
    return ours


def read_recording(path):
    """{topic: [(log_time, message dict), ...]} of a complete file, each
    message read by the standard decoder (protobuf) or validated against its
    channel's JSON schema, as the recorder's own decode gives it (a frame's
    data as the JPEG's bytes); and the schema names."""
    topics, schema_names = {}, {}
    validators, decoders = {}, {}
    factory = DecoderFactory()
    with open(str(path), "rb") as f:
        reader = make_reader(f)
        for schema, channel, message in reader.iter_messages():
            if channel.message_encoding == "protobuf":
                assert schema.encoding == "protobuf"
                if schema.id not in decoders:
                    decoders[schema.id] = factory.decoder_for("protobuf", schema)
                decoded = decoders[schema.id](message.data)
                body = check_protobuf(schema, message, decoded)
            else:
                assert channel.message_encoding == "json" and schema.encoding == "jsonschema"
                if schema.id not in validators:
                    document = json.loads(schema.data.decode("utf-8"))
                    jsonschema.Draft7Validator.check_schema(document)
                    validators[schema.id] = jsonschema.Draft7Validator(document)
                validators[schema.id].validate(json.loads(message.data.decode("utf-8")))
                body = messages.decode(schema.name, "json", message.data)
            if schema.name == "foxglove.CompressedImage":
                body["data"] = bytes(body["data"])
            topics.setdefault(channel.topic, []).append((message.log_time, body))
            schema_names[channel.topic] = schema.name
    return topics, schema_names


def log_texts(topics):
    return [body["message"] for _, body in topics.get("/log", [])]
