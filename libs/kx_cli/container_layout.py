"""What a container file holds, read from its header and lengths alone.

Nothing is unpacked: each section's length is read and the file position
moves past it, so `kx info` is quick on any weights size and writes nothing.
The names and the description are deciphered in memory with the container
module's own cipher and key material.
"""
import json
import os
import sys

WITH_DESCRIPTION = 0x11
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

    @property
    def has_description(self):
        return self.version == WITH_DESCRIPTION

    @property
    def whole(self):
        return (self.version is not None and self.version_rev is not None
                and all(s.whole and s.blocks_whole for s in self.sections))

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
        layout.trailing = max(layout.size - f.tell(), 0)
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
