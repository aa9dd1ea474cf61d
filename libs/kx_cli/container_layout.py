"""What a container file holds, read from its header and lengths alone.

Nothing is unpacked: each section's length is read and the file position
moves past it, so `kx info` is quick on any weights size and writes nothing.
The names and the description are deciphered in memory with the container
module's own cipher and key material.
"""
import hashlib
import json
import os
import sys

WITH_DESCRIPTION = 0x11
# The seal after the last section (see the container module): magic, format,
# SHA-256 digest, for format 2 the signing key and the signature, and its own
# length (4 bytes, little-endian).
SEAL_MAGIC = b"\x89KX-SEAL"
SEAL_SIZES = {1: 45, 2: 141}
MAX_SEAL = max(SEAL_SIZES.values())
SECTIONS = ("configuration", "weights", "names", "description")
# Description and names are read into memory; refuse absurd lengths from damaged files.
READ_LIMIT = 16 * 1024 * 1024


class Section(object):
    def __init__(self, name, offset, length, available):
        self.name = name
        self.offset = offset  # of the section's first byte, after its length field
        self.length = length  # stored (padded) length; None when the length field is cut off
        self.available = available  # bytes of the section present in the file

    @property
    def whole(self):
        return self.length is not None and self.available == self.length

    @property
    def blocks_whole(self):
        """Enciphered data comes in 16-byte blocks; anything else cannot be deciphered."""
        return self.length is not None and self.length % 16 == 0


class SealInfo(object):
    """What the bytes after the last section say about a seal; its digest is
    not checked here (that reads the whole container: kx verify)."""

    def __init__(self, state, problem=None, digest=None, public_key=None):
        self.state = state  # "none", "sealed", "signed" or "damaged"
        self.problem = problem
        self.digest = digest
        self.public_key = public_key

    @property
    def key_id(self):
        return None if self.public_key is None else hashlib.sha256(self.public_key).hexdigest()[:16]

    def document(self):
        return {"state": self.state, "problem": self.problem,
                "digest": None if self.digest is None else self.digest.hex(), "key_id": self.key_id}


def read_seal(trailing, total, tail, size, end):
    """The seal after the sections that end at `end`: `trailing` are the first
    bytes after them (at most MAX_SEAL + 1), `total` how many follow in all,
    `tail` the file's last MAX_SEAL bytes, `size` its size."""
    if total == 0:
        return SealInfo("none")
    held = len(trailing)
    starts = trailing.startswith(SEAL_MAGIC) if held >= len(SEAL_MAGIC) else SEAL_MAGIC.startswith(trailing)
    ends = (total in SEAL_SIZES.values() and held == total
            and int.from_bytes(trailing[-4:], "little") == total)
    if not starts and not ends:
        at_end = _seal_at_end(tail, size)
        if at_end is not None:
            return SealInfo("damaged", "its sections end at byte %d, its seal begins at byte %d" % (end, at_end))
        return SealInfo("none")
    if not starts:
        return SealInfo("damaged", "its magic is wrong")
    if total <= len(SEAL_MAGIC):
        return SealInfo("damaged", "it is cut off after %d bytes" % total)
    expected = SEAL_SIZES.get(trailing[len(SEAL_MAGIC)])
    if expected is None:
        return SealInfo("damaged", "its format %d is not one this reader knows" % trailing[len(SEAL_MAGIC)])
    if total < expected:
        return SealInfo("damaged", "it is cut off after %d of %d bytes" % (total, expected))
    length = int.from_bytes(trailing[expected - 4:expected], "little")
    if length != expected:
        return SealInfo("damaged", "its length field says %d bytes, not %d" % (length, expected))
    if total > expected:
        return SealInfo("damaged", "%d bytes follow it" % (total - expected))
    digest = trailing[9:41]
    if expected == SEAL_SIZES[1]:
        return SealInfo("sealed", digest=digest)
    return SealInfo("signed", digest=digest, public_key=trailing[41:73])


def _seal_at_end(tail, size):
    if len(tail) < 4:
        return None
    length = int.from_bytes(tail[-4:], "little")
    if length not in SEAL_SIZES.values() or length > len(tail):
        return None
    start = tail[len(tail) - length:]
    if not start.startswith(SEAL_MAGIC) or SEAL_SIZES.get(start[len(SEAL_MAGIC)]) != length:
        return None
    return size - length


class Layout(object):
    def __init__(self, path):
        self.path = path
        self.size = 0
        self.version = None
        self.version_rev = None
        self.sections = []
        self.trailing = 0
        self.names = None  # list of class names, when readable
        self.description = None  # parsed description, when readable
        self.description_error = None
        self.first_bytes = None  # leading weights bytes that pass through the cipher
        self.seal = SealInfo("none")

    @property
    def has_description(self):
        return self.version == WITH_DESCRIPTION

    @property
    def whole(self):
        return (self.version is not None and self.version_rev is not None
                and all(s.whole and s.blocks_whole for s in self.sections) and self.seal.state != "damaged")

    def section(self, name):
        for section in self.sections:
            if section.name == name:
                return section
        return None


def _decipher(box, module, data):
    cipher = module.AES.new(box.kx_key, module.AES.MODE_CBC, box.kx_iv)
    return cipher.decrypt(data)


def read_layout(path):
    """Layout of the container at `path`; OSError if it cannot be read."""
    import libs.kx_container as module

    box = module.kx_container()
    layout = Layout(path)
    layout.size = os.path.getsize(path)
    layout.first_bytes = box.firstBytes
    contents = {}
    with open(path, "rb") as f:
        head = f.read(2)
        if len(head) >= 1:
            layout.version = head[0]
        if len(head) == 2:
            layout.version_rev = head[1]
        names = SECTIONS if layout.has_description else SECTIONS[:3]
        for name in names:
            field = f.read(4)
            offset = f.tell()
            if len(field) < 4:
                layout.sections.append(Section(name, offset, None, 0))
                break
            length = int.from_bytes(field, sys.byteorder, signed=False)
            available = min(length, max(layout.size - offset, 0))
            layout.sections.append(Section(name, offset, length, available))
            if name in ("names", "description") and available == length <= READ_LIMIT:
                contents[name] = f.read(length)
            f.seek(offset + available)
            if available < length:
                break
        end = f.tell()
        layout.trailing = max(layout.size - end, 0)
        cut = any(not s.whole for s in layout.sections) or len(layout.sections) < len(names)
        trailing = f.read(MAX_SEAL + 1)
        f.seek(max(layout.size - MAX_SEAL, 0))
        tail = f.read(MAX_SEAL)
        if cut:
            at_end = _seal_at_end(tail, layout.size)
            if at_end is not None:
                layout.seal = SealInfo("damaged", "its sections run past its seal, which begins at byte %d" % at_end)
        else:
            layout.seal = read_seal(trailing, layout.trailing, tail, layout.size, end)
    _read_names(layout, box, module, contents.get("names"))
    if layout.has_description:
        _read_description(layout, box, module, contents.get("description"))
    return layout


def _read_names(layout, box, module, data):
    section = layout.section("names")
    if data is None or not section.blocks_whole:
        return
    try:
        text = _decipher(box, module, data).decode("utf-8")
    except (ValueError, UnicodeDecodeError):
        return
    layout.names = [line.strip() for line in text.splitlines() if line.strip()]


def _read_description(layout, box, module, data):
    section = layout.section("description")
    if section is None or not section.whole:
        layout.description_error = "section missing or cut off"
    elif not section.blocks_whole:
        layout.description_error = "length is not a whole number of cipher blocks"
    elif data is None:
        layout.description_error = "longer than %d bytes" % READ_LIMIT
    else:
        try:
            layout.description = json.loads(_decipher(box, module, data).decode("utf-8"))
        except (ValueError, UnicodeDecodeError) as error:
            layout.description_error = "not readable JSON (%s)" % error
