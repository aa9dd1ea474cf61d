"""A box's recording written as the recorder writes its split files (the
same schemas, channels, kx.clock and kx.info records), without devices:
for the upload tests, the benchmarks and the fleet demo, where many boxes'
hours are needed in seconds. Filler frames make a file as large as asked.

    write_split_set(folder, "drive", files=[
        {"start_s": 0, "seconds": 60, "track": [(48.1, 11.5), ...], "marks": ["pothole"], "bytes": 10 << 20},
    ])
"""
import logging
import os

from libs.kx_record import info_digest, messages, provenance
from libs.kx_record.mcap_writer import McapWriter
from libs.kx_record.clock import Clock as _Clock
from libs.kx_record.file_writer import MARK_NAME
from libs.kx_record.split_set import split_path
from libs.kx_record.schemas import (CAMERA_TOPIC, FIX_SCHEMA, FIX_TOPIC, IMAGE_SCHEMA, LOG_SCHEMA, LOG_TOPIC,
                                    MARK_TOPIC, PROTOBUF, descriptor_set)

EPOCH_NS = 1780000000 * 10 ** 9
FRAME_BYTES = 256 * 1024


def write_file(path, start_ns, seconds, track=(), marks=(), size=0, seed=0, clock=None):
    """One complete file: fixes spread over `seconds`, the marks at its
    middle, and frames of random bytes until it holds about `size` bytes."""
    clock = clock or _Clock()
    fd = os.open(str(path), os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o644)
    try:
        w = McapWriter(fd)
        w.start(profile="", library=provenance.library())
        ids = dict((n, w.register_schema(n, PROTOBUF, descriptor_set(n))) for n in (IMAGE_SCHEMA, FIX_SCHEMA,
                                                                                      LOG_SCHEMA))
        camera = w.register_channel(CAMERA_TOPIC % ("alliedvision", "50-0536"), PROTOBUF, ids[IMAGE_SCHEMA],
                                    {"maker": "alliedvision", "serial": "50-0536"})
        fix = w.register_channel(FIX_TOPIC, PROTOBUF, ids[FIX_SCHEMA])
        log = w.register_channel(LOG_TOPIC, PROTOBUF, ids[LOG_SCHEMA])
        mark = w.register_channel(MARK_TOPIC, PROTOBUF, ids[LOG_SCHEMA])
        w.add_metadata(provenance.CLOCK, clock.metadata())
        watch = info_digest.Watch()
        watch.install(w, {FIX_TOPIC: (fix, FIX_SCHEMA, PROTOBUF), LOG_TOPIC: (log, LOG_SCHEMA, PROTOBUF),
                          MARK_TOPIC: (mark, LOG_SCHEMA, PROTOBUF)})
        span = int(seconds * 1e9)
        for i, (lat, lon) in enumerate(track):
            ns = start_ns + span * i // max(1, len(track))
            w.add_message(fix, ns, messages.location_fix(ns, {"lat": int(lat * 1e7), "lon": int(lon * 1e7)}), ns)
        for text in marks:
            ns = start_ns + span // 2
            w.add_message(mark, ns, messages.log_entry(ns, logging.INFO, MARK_NAME, text), ns)
        frames = max(0, int(size) // FRAME_BYTES)
        rng = _Random(seed)
        for i in range(frames):
            ns = start_ns + span * i // max(1, frames)
            data = b"".join(messages.compressed_image_pieces(ns, "50-0536", rng.bytes(FRAME_BYTES)))
            w.add_message(camera, ns, data, ns, bulk=True)
        w.add_message(log, start_ns + span, messages.log_entry(start_ns + span, logging.INFO, "kx_record",
                                                               "file closes"), start_ns + span)
        watch.write(w)
        w.finish()
    finally:
        os.close(fd)
    return str(path)


class _Random(object):
    def __init__(self, seed):
        import random

        self.random = random.Random(seed)

    def bytes(self, n):
        return self.random.getrandbits(8 * n).to_bytes(n, "little")


def write_split_set(folder, name, files, start_ns=EPOCH_NS):
    """NAME_000.mcap, NAME_001.mcap, ... in `folder`, one after another in
    time; each item: start_s (after start_ns), seconds, track, marks, bytes."""
    clock = _Clock()
    paths = []
    for index, part in enumerate(files):
        paths.append(write_file(split_path(os.path.join(str(folder), name + ".mcap"), index),
                                start_ns + int(part.get("start_s", index * part.get("seconds", 60)) * 1e9),
                                part.get("seconds", 60), part.get("track", ()), part.get("marks", ()),
                                part.get("bytes", 0), seed=index, clock=clock))
    return paths
