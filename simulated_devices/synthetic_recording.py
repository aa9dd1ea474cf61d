"""Recordings made without devices, for tests and benchmarks: the
recorder's own writer and messages, with times and values chosen.

    with SyntheticRecording("day_000.mcap") as rec:
        cam = rec.camera("alliedvision", "50-0536", height=48, width=64, channels=1)
        rec.frame(cam, ns, jpeg)
        rec.nav_pvt(ns, iTOW=..., lat=...)     # /gnss/nav_pvt and /gnss/fix, as the recorder writes them
        rec.mark(ns, "bump")
    SyntheticRecording("cut.mcap").close(summary=False)    # as a power cut leaves it

Values are written as given, also ones no device sends (a text for a
latitude, a field out of range), so readers can be tried on them.
"""
import logging
import os

import cv2
import numpy as np

from libs.kx_record import messages
from libs.kx_record.mcap_writer import McapWriter
from libs.kx_record.schemas import (CAMERA_TOPIC, FIX_SCHEMA, FIX_TOPIC, IMAGE_SCHEMA, LOG_SCHEMA, LOG_TOPIC,
                                    MARK_TOPIC, NAV_PVT_SCHEMA, NAV_PVT_TOPIC, schema_bytes)
from simulated_devices.ubx_receiver import NAV_PVT_DEFAULTS


def jpeg(picture, quality=85):
    ok, data = cv2.imencode(".jpg", picture, [int(cv2.IMWRITE_JPEG_QUALITY), quality])
    assert ok
    return data.tobytes()


def gray_jpeg(height, width, level, channels=3, quality=85):
    """A JPEG of a uniform picture of brightness `level`."""
    shape = (height, width) if channels == 1 else (height, width, channels)
    return jpeg(np.full(shape, level, np.uint8), quality)


class SyntheticRecording(object):
    def __init__(self, path, chunk_size=64 * 1024, compression="zstd", image_compression="none"):
        self.path = str(path)
        self._fd = os.open(self.path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o644)
        self.writer = McapWriter(self._fd, chunk_size=chunk_size, compression=compression,
                                 bulk_compression=image_compression)
        self.writer.start(profile="", library="kx_record")
        self._schemas = {}
        self._channels = {}

    def channel(self, topic, schema, metadata=None):
        if topic not in self._channels:
            if schema not in self._schemas:
                self._schemas[schema] = self.writer.register_schema(schema, "jsonschema", schema_bytes(schema))
            self._channels[topic] = self.writer.register_channel(topic, "json", self._schemas[schema], metadata)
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
        self.writer.add_message(self._channels[topic], ns, messages.compressed_image_pieces(ns, topic, data), ns,
                                bulk=True)

    def nav_pvt(self, ns, **fields):
        body = dict(NAV_PVT_DEFAULTS, **fields)
        self.raw(NAV_PVT_TOPIC, NAV_PVT_SCHEMA, ns, messages.encode(body))
        try:
            fix = messages.location_fix(ns, body)
        except (TypeError, ValueError):
            return
        self.raw(FIX_TOPIC, FIX_SCHEMA, ns, messages.encode(fix))

    def fix(self, ns, body):
        """A /gnss/fix message of exactly this content."""
        self.raw(FIX_TOPIC, FIX_SCHEMA, ns, messages.encode(body))

    def log(self, ns, text, name="kx_record", level=logging.INFO):
        self.raw(LOG_TOPIC, LOG_SCHEMA, ns, messages.encode(messages.log_entry(ns, level, name, text)))

    def mark(self, ns, text):
        self.raw(MARK_TOPIC, LOG_SCHEMA, ns, messages.encode(messages.log_entry(ns, logging.INFO, "mark", text)))

    def raw(self, topic, schema, ns, data):
        self.writer.add_message(self.channel(topic, schema), ns, data, ns)

    def close(self, summary=True):
        """summary=False: the chunks so far and nothing after them, as a power cut leaves a file."""
        try:
            if summary:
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
