"""Recordings made without devices, for tests and benchmarks: the
recorder's own writer and messages, with times and values chosen.

    with SyntheticRecording("day_000.mcap") as rec:
        cam = rec.camera("alliedvision", "50-0536", height=48, width=64, channels=1)
        rec.frame(cam, ns, jpeg)
        rec.nav_pvt(ns, iTOW=..., lat=...)     # /gnss/nav_pvt and /gnss/fix, as the recorder writes them
        rec.mark(ns, "bump")
    SyntheticRecording("cut.mcap").close(summary=False)    # as a power cut leaves it

Values are written as given, also ones no device sends (a text for a
latitude, a field out of range), so readers can be tried on them: in JSON,
as recordings were made before protobuf (the default), or as the recorder
writes today with encoding="protobuf" (values a device can send).
"""
import base64
import json
import logging
import os

import cv2
import numpy as np

from libs.kx_record import info_digest, messages
from libs.kx_record.mcap_writer import McapWriter
from libs.kx_record.schemas import (CAMERA_TOPIC, FIX_SCHEMA, FIX_TOPIC, IMAGE_SCHEMA, JSON, LOG_SCHEMA, LOG_TOPIC,
                                    MARK_TOPIC, NAV_PVT_SCHEMA, NAV_PVT_TOPIC, PROTOBUF, descriptor_set,
                                    schema_bytes)
from simulated_devices.ubx_receiver import NAV_PVT_DEFAULTS


def jpeg(picture, quality=85):
    ok, data = cv2.imencode(".jpg", picture, [int(cv2.IMWRITE_JPEG_QUALITY), quality])
    assert ok
    return data.tobytes()


def gray_jpeg(height, width, level, channels=3, quality=85):
    """A JPEG of a uniform picture of brightness `level`."""
    shape = (height, width) if channels == 1 else (height, width, channels)
    return jpeg(np.full(shape, level, np.uint8), quality)


def _stamp(ns):
    return {"sec": ns // 1000000000, "nsec": ns % 1000000000}


def _json(message):
    return json.dumps(message, separators=(",", ":")).encode("utf-8")


def _json_location_fix(ns, fields):
    h, v = fields.get("hAcc", 0) / 1000.0, fields.get("vAcc", 0) / 1000.0
    return {"timestamp": _stamp(ns), "frame_id": "gnss", "latitude": fields["lat"] / 1e7,
            "longitude": fields["lon"] / 1e7, "altitude": fields.get("height", 0) / 1000.0,
            "position_covariance": [h * h, 0.0, 0.0, 0.0, h * h, 0.0, 0.0, 0.0, v * v],
            "position_covariance_type": 2 if "hAcc" in fields and "vAcc" in fields else 0}


def _json_log(ns, level, name, text):
    return {"timestamp": _stamp(ns), "level": messages.log_level(level), "message": text, "name": name,
            "file": "", "line": 0}


class SyntheticRecording(object):
    def __init__(self, path, chunk_size=64 * 1024, compression="zstd", image_compression="none", encoding=JSON,
                 info=False):
        """info: write the kx.info record at the close, as the recorder does."""
        if encoding not in (JSON, PROTOBUF):
            raise ValueError("encoding %r: json or protobuf" % (encoding,))
        self.encoding = encoding
        self.path = str(path)
        self._fd = os.open(self.path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o644)
        self.writer = McapWriter(self._fd, chunk_size=chunk_size, compression=compression,
                                 bulk_compression=image_compression)
        self.writer.start(profile="", library="kx_record")
        self._schemas = {}
        self._channels = {}
        self._info = info_digest.Watch() if info else None

    def channel(self, topic, schema, metadata=None):
        if topic not in self._channels:
            if schema not in self._schemas:
                if self.encoding == JSON:
                    self._schemas[schema] = self.writer.register_schema(schema, "jsonschema", schema_bytes(schema))
                else:
                    self._schemas[schema] = self.writer.register_schema(schema, PROTOBUF, descriptor_set(schema))
            self._channels[topic] = self.writer.register_channel(topic, self.encoding, self._schemas[schema],
                                                                 metadata)
            if self._info is not None:
                self._info.install(self.writer, {topic: (self._channels[topic], schema, self.encoding)})
        return self._channels[topic]

    def camera(self, maker, serial, height=None, width=None, channels=None):
        metadata = {"maker": maker, "serial": serial}
        for key, value in (("height", height), ("width", width), ("channels", channels)):
            if value is not None:
                metadata[key] = str(value)
        topic = CAMERA_TOPIC % (maker, serial)
        self.channel(topic, IMAGE_SCHEMA, metadata)
        return topic

    def frame(self, topic, ns, data):
        """A frame message of the camera's topic with `data` as its JPEG (any bytes)."""
        if self.encoding == JSON:
            pieces = (('{"timestamp":{"sec":%d,"nsec":%d},"frame_id":%s,"format":"jpeg","data":"' % (
                ns // 1000000000, ns % 1000000000, json.dumps(topic))).encode("ascii"),
                base64.b64encode(data), b'"}')
        else:
            pieces = messages.compressed_image_pieces(ns, topic, data)
        self.writer.add_message(self._channels[topic], ns, pieces, ns, bulk=True)

    def nav_pvt(self, ns, **fields):
        body = dict(NAV_PVT_DEFAULTS, **fields)
        if self.encoding == PROTOBUF:
            self.raw(NAV_PVT_TOPIC, NAV_PVT_SCHEMA, ns, messages.nav_pvt(body))
            self.raw(FIX_TOPIC, FIX_SCHEMA, ns, messages.location_fix(ns, body))
            return
        self.raw(NAV_PVT_TOPIC, NAV_PVT_SCHEMA, ns, _json(body))
        try:
            fix = _json_location_fix(ns, body)
        except (TypeError, ValueError):
            return
        self.raw(FIX_TOPIC, FIX_SCHEMA, ns, _json(fix))

    def fix(self, ns, body):
        """A /gnss/fix message of exactly this content (JSON)."""
        self.raw(FIX_TOPIC, FIX_SCHEMA, ns, _json(body))

    def log(self, ns, text, name="kx_record", level=logging.INFO):
        self.raw(LOG_TOPIC, LOG_SCHEMA, ns, self._log(ns, level, name, text))

    def mark(self, ns, text):
        self.raw(MARK_TOPIC, LOG_SCHEMA, ns, self._log(ns, logging.INFO, "mark", text))

    def _log(self, ns, level, name, text):
        if self.encoding == PROTOBUF:
            return messages.log_entry(ns, level, name, text)
        return _json(_json_log(ns, level, name, text))

    def raw(self, topic, schema, ns, data):
        self.writer.add_message(self.channel(topic, schema), ns, data, ns)

    def close(self, summary=True):
        """summary=False: the chunks so far and nothing after them, as a power cut leaves a file."""
        try:
            if summary:
                if self._info is not None:
                    self._info.write(self.writer)
                self.writer.finish()
            else:
                self.writer.flush()
        finally:
            os.close(self._fd)

    def __enter__(self):
        return self

    def __exit__(self, *exc_info):
        self.close()
        return False
