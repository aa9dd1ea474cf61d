"""What the recorder's tests share: reading a recording back with the mcap
reader and checking every message against the JSON schema stored with it."""
import json

import jsonschema
from mcap.reader import make_reader


def read_recording(path):
    """{topic: [(log_time, message dict), ...]} of a complete file, each
    message validated against its channel's schema; and the schema names."""
    topics, schema_names = {}, {}
    validators = {}
    with open(str(path), "rb") as f:
        reader = make_reader(f)
        for schema, channel, message in reader.iter_messages():
            if schema.id not in validators:
                document = json.loads(schema.data.decode("utf-8"))
                jsonschema.Draft7Validator.check_schema(document)
                validators[schema.id] = jsonschema.Draft7Validator(document)
            assert channel.message_encoding == "json" and schema.encoding == "jsonschema"
            body = json.loads(message.data.decode("utf-8"))
            validators[schema.id].validate(body)
            topics.setdefault(channel.topic, []).append((message.log_time, body))
            schema_names[channel.topic] = schema.name
    return topics, schema_names


def log_texts(topics):
    return [body["message"] for _, body in topics.get("/log", [])]
