"""The recorder's MCAP writer, read back by the mcap package's readers:
indexed (summary, chunk and message indexes) and streamed (every record,
checksums checked)."""
import json
import os
import zlib

import pytest
from mcap.reader import make_reader
from mcap.records import Chunk, DataEnd, Footer, Statistics
from mcap.stream_reader import StreamReader, breakup_chunk

from libs.kx_record import mcap_writer
from libs.kx_record.mcap_writer import McapWriter


def write(path, compression, bulk_compression, frames=7, fixes=40, chunk_size=64 * 1024):
    """Frames (bulk, in three pieces) and small messages interleaved, so that
    chunks of either kind overlap in time."""
    fd = os.open(str(path), os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o644)
    try:
        w = McapWriter(fd, chunk_size=chunk_size, compression=compression, bulk_compression=bulk_compression)
        w.start(profile="", library="test")
        schema = w.register_schema("s", "jsonschema", b'{"type": "object"}')
        camera = w.register_channel("/camera", "json", schema, {"serial": "40012345"})
        fix = w.register_channel("/fix", "json", schema)
        sent = []
        with_frame = set(range(0, fixes, fixes // frames)[:frames])
        for i in range(fixes):
            ns = 1000000000 + i * 100000000
            if i in with_frame:
                data = b'{"data":"' + (b"%06d" % i) * 20000 + b'"}'
                w.add_message(camera, ns, (data[:9], data[9:-2], data[-2:]), ns, bulk=True)
                sent.append(("/camera", ns, data))
            data = json.dumps({"i": i, "lat": 48.1 + i * 1e-5}).encode()
            w.add_message(fix, ns + 1, data, ns + 1)
            sent.append(("/fix", ns + 1, data))
            if i == fixes // 2:
                w.flush()
        w.finish()
    finally:
        os.close(fd)
    return sorted(sent, key=lambda s: s[1])


@pytest.mark.parametrize("compression, bulk_compression", [
    ("zstd", "none"), ("zstd", "zstd"), ("lz4", "lz4"), ("none", "none")])
def test_read_back_indexed_and_streamed(tmp_path, compression, bulk_compression):
    path = tmp_path / "w.mcap"
    sent = write(path, compression, bulk_compression)

    with open(str(path), "rb") as f:
        reader = make_reader(f)
        summary = reader.get_summary()
        got = [(channel.topic, message.log_time, message.data) for _, channel, message in reader.iter_messages()]
    assert got == sent
    assert summary.statistics.message_count == len(sent)
    assert summary.statistics.channel_message_counts == {1: 7, 2: 40}
    assert (summary.statistics.message_start_time, summary.statistics.message_end_time) == (sent[0][1], sent[-1][1])
    assert summary.channels[1].metadata == {"serial": "40012345"}
    kinds = {(index.compression, index.uncompressed_size > 100000) for index in summary.chunk_indexes}
    assert kinds == {("" if compression == "none" else compression, False),
                     ("" if bulk_compression == "none" else bulk_compression, True)}

    # Streamed: every chunk's checksum, and the summary's.
    data = path.read_bytes()
    streamed = 0
    for record in StreamReader(str(path), emit_chunks=True).records:
        if isinstance(record, Chunk):
            streamed += len(breakup_chunk(record, validate_crc=True))
            assert record.uncompressed_crc != 0
        if isinstance(record, Footer):
            end = len(data) - 8 - 4
            assert zlib.crc32(data[record.summary_start:end]) == record.summary_crc
        if isinstance(record, Statistics):
            assert record.chunk_count == len(summary.chunk_indexes)
    assert streamed == len(sent)


def test_partial_writes_are_carried_on(tmp_path, monkeypatch):
    # A gathered write may take only part of what it is given (a signal, a
    # nearly full disk): the rest follows, nothing is lost or doubled.
    writev = os.writev

    def at_most_1000_bytes(fd, buffers):
        taken, room = [], 1000
        for b in buffers:
            if room <= 0:
                break
            taken.append(bytes(b[:room]))
            room -= len(taken[-1])
        return writev(fd, taken)

    monkeypatch.setattr(mcap_writer.os, "writev", at_most_1000_bytes)
    path = tmp_path / "p.mcap"
    sent = write(path, "zstd", "none", frames=3, fixes=12)
    monkeypatch.setattr(mcap_writer.os, "writev", writev)
    with open(str(path), "rb") as f:
        got = [(c.topic, m.log_time, m.data) for _, c, m in make_reader(f).iter_messages()]
    assert got == sent


def test_unknown_compression(tmp_path):
    with pytest.raises(ValueError, match="compression must be one of"):
        McapWriter(0, bulk_compression="gzip")


@pytest.mark.parametrize("combine", [mcap_writer.crc32_combine, mcap_writer.python_crc32_combine],
                         ids=["zlib", "python"])
@pytest.mark.parametrize("first, second", [(0, 0), (1, 0), (0, 5), (10, 1), (1000, 450000), (7, 1 << 20),
                                           (3, 987654)])
def test_crc32_combine(combine, first, second):
    a, b = os.urandom(first), os.urandom(second)
    assert combine(zlib.crc32(a), zlib.crc32(b), len(b)) == zlib.crc32(a + b)


@pytest.mark.parametrize("compression, bulk_compression", [("zstd", "none"), ("lz4", "zstd")])
def test_data_section_crc(tmp_path, compression, bulk_compression):
    """Every byte before DataEnd: chunks stored as they are (whose CRC is
    carried on from their own) and compressed ones, metadata, attachments."""
    path = tmp_path / "c.mcap"
    fd = os.open(str(path), os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o644)
    try:
        w = McapWriter(fd, chunk_size=4096, compression=compression, bulk_compression=bulk_compression)
        w.start(library="test")
        w.add_metadata("m", {"k": "v"})
        channel = w.register_channel("/c", "protobuf", w.register_schema("s", "protobuf", b"x"))
        for i in range(20):
            w.add_message(channel, i, (b"head", os.urandom(1000 + i)), bulk=i % 2 == 0)
        w.add_attachment("a.xml", "application/xml", b"<a/>", 5, 4)
        w.finish()
    finally:
        os.close(fd)
    data = path.read_bytes()
    records = list(StreamReader(str(path), validate_crcs=True).records)
    footer = [r for r in records if isinstance(r, Footer)][0]
    data_end = [r for r in records if isinstance(r, DataEnd)][0]
    assert data_end.data_section_crc == zlib.crc32(data[:footer.summary_start - 13])
    with open(str(path), "rb") as f:
        reader = make_reader(f)
        assert [(m.name, m.metadata) for m in reader.iter_metadata()] == [("m", {"k": "v"})]
        assert [(a.name, a.media_type, a.data, a.log_time, a.create_time) for a in reader.iter_attachments()] == [
            ("a.xml", "application/xml", b"<a/>", 5, 4)]
