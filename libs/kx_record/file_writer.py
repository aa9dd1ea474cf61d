"""The writer of one file: what the queues hand over, into the open MCAP file.

Frames are encoded here (JPEG; cv2.imencode releases the interpreter's
lock) and go to the file as pieces, never joined: the JPEG is written as it
came out of the encoder. Fixes, marks and log lines are protobuf. Every file
of a recording starts alike: header, schemas, channels (the same ids in
every file), metadata and attachments; it ends with the clock's steps, the
kx.info digest and the summary.
"""
import logging

import cv2

from libs.kx_record import info_digest, messages, provenance
from libs.kx_record.mcap_writer import McapWriter
from libs.kx_record.schemas import (FIX_SCHEMA, FIX_TOPIC, FRAME_INFO_SCHEMA, IMAGE_SCHEMA, LOG_SCHEMA, LOG_TOPIC,
                                    MARK_TOPIC, NAV_PVT_SCHEMA, NAV_PVT_TOPIC, PROTOBUF, descriptor_set)

MARK_NAME = "mark"


class FileWriter(object):
    """One open file of the recording on `fd`: start() writes its beginning,
    write_frame/write_fix/write_mark/write_log its messages, flush() hands
    the chunks so far to the file, finish() completes it. `file` is its
    RingFile once it has its name; `mcap` the record writer beneath."""

    def __init__(self, fd, clock, quality, chunk_size, compression, image_compression, on_full):
        self.fd = fd
        self.clock = clock
        self.params = [int(cv2.IMWRITE_JPEG_QUALITY), int(quality)]
        self.mcap = McapWriter(fd, chunk_size=chunk_size, compression=compression,
                               bulk_compression=image_compression)
        self.mcap.on_full = on_full
        self.channels = {}  # topic -> channel id of the fixes, log lines and marks
        self.file = None

    def start(self, cameras, receivers, max_fps, metadata, attachments):
        """Header, schemas, channels, metadata (the clock's anchoring last) and attachments."""
        mcap = self.mcap
        mcap.start(profile="", library=provenance.library())
        schema_ids = {}
        for name in (IMAGE_SCHEMA, FIX_SCHEMA, NAV_PVT_SCHEMA, LOG_SCHEMA, FRAME_INFO_SCHEMA):
            schema_ids[name] = mcap.add_schema(name, PROTOBUF, descriptor_set(name))
        for cam in cameras:
            known = {"maker": cam.maker, "serial": cam.serial, "max_fps": repr(max_fps),
                     "quality": str(self.params[1])}
            if cam.shape is not None:
                known.update(height=str(cam.shape[0]), width=str(cam.shape[1]),
                             channels=str(cam.shape[2] if len(cam.shape) > 2 else 1))
            cam.channel = mcap.add_channel(cam.topic, PROTOBUF, schema_ids[IMAGE_SCHEMA], known)
            if cam.get_info is not None:
                cam.info_channel = mcap.add_channel(cam.info_topic, PROTOBUF, schema_ids[FRAME_INFO_SCHEMA],
                                                    {"maker": cam.maker, "serial": cam.serial})
        channels = self.channels
        if receivers:
            channels[FIX_TOPIC] = mcap.add_channel(FIX_TOPIC, PROTOBUF, schema_ids[FIX_SCHEMA])
            channels[NAV_PVT_TOPIC] = mcap.add_channel(NAV_PVT_TOPIC, PROTOBUF, schema_ids[NAV_PVT_SCHEMA])
        channels[LOG_TOPIC] = mcap.add_channel(LOG_TOPIC, PROTOBUF, schema_ids[LOG_SCHEMA])
        channels[MARK_TOPIC] = mcap.add_channel(MARK_TOPIC, PROTOBUF, schema_ids[LOG_SCHEMA])
        for name, record in list(metadata) + [(provenance.CLOCK, self.clock.metadata())]:
            mcap.add_metadata(name, record)
        # What kx info tells of the file, gathered as it is written and stored at its close.
        mcap.info_watch = info_digest.Watch()
        mcap.info_watch.install(mcap, dict((topic, (channels[topic], schema, PROTOBUF)) for topic, schema in (
            (FIX_TOPIC, FIX_SCHEMA), (LOG_TOPIC, LOG_SCHEMA), (MARK_TOPIC, LOG_SCHEMA)) if topic in channels))
        for name, media_type, data, log_time, create_time in attachments:
            mcap.add_attachment(name, media_type, data, log_time, create_time)
        return self

    def write_frame(self, cam, ns, frame, info):
        """A frame as JPEG; its time stamp is the exposure's where the camera
        module maps it, else when the frame reached the host. The log time
        stays when the recorder saw it. False if it could not be encoded; cam.added counts the rest."""
        ok, jpeg = cv2.imencode(".jpg", frame, self.params)
        del frame
        if not ok:
            return False
        stamp = ns
        if info is not None:
            exposure = info.get("exposure_monotonic")
            arrival = info.get("host_monotonic")
            exposure_ns = self.clock.ns(exposure) if exposure is not None else None
            arrival_ns = self.clock.ns(arrival) if arrival is not None else None
            stamp = exposure_ns if exposure_ns is not None else (arrival_ns if arrival_ns is not None else ns)
            self.mcap.add_message(cam.info_channel, ns, messages.frame_info(
                info.get("frame_id"), info.get("timestamp"), exposure_ns, arrival_ns), ns)
        self.mcap.add_message(cam.channel, ns, messages.compressed_image_pieces(stamp, cam.topic, jpeg), stamp,
                              bulk=True)
        cam.added += 1
        return True

    def write_fix(self, ns, fields):
        utc = messages.fix_utc_ns(fields)
        self.mcap.add_message(self.channels[NAV_PVT_TOPIC], ns, messages.nav_pvt(fields), ns)
        self.mcap.add_message(self.channels[FIX_TOPIC], ns,
                              messages.location_fix(utc if utc is not None else ns, fields), ns)

    def write_mark(self, ns, text):
        # The file that holds it is kept, whatever its times (a mark made
        # during a rollover goes into the next file).
        self.file.marks.append(ns)
        self.mcap.add_message(self.channels[MARK_TOPIC], ns, messages.log_entry(ns, logging.INFO, MARK_NAME, text),
                              ns)

    def write_log(self, ns, line):
        levelno, name, text, file, lineno = line
        self.mcap.add_message(self.channels[LOG_TOPIC], ns, messages.log_entry(ns, levelno, name, text, file, lineno),
                              ns)

    def flush(self):
        self.mcap.flush()

    @property
    def size(self):
        """Bytes handed to the file so far."""
        return self.mcap.offset

    def has_messages(self):
        return any(self.mcap.message_counts.values())

    def finish(self):
        """The file's last records: the clock's steps while it was open, the summary."""
        steps = self.clock.steps_metadata()
        if steps is not None:
            self.mcap.add_metadata(provenance.CLOCK_STEPS, steps)
        gnss = self.clock.gnss_metadata()
        if gnss is not None:
            self.mcap.add_metadata(provenance.CLOCK_GNSS, gnss)
        self.mcap.info_watch.write(self.mcap)
        self.mcap.finish()
