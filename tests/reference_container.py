"""Plain Python writers and readers of the container format.

The tests use the in-memory ones as an independent oracle for the native
module's bytes.  The container benchmark compares the module with both: the
in-memory version holds everything whole in memory; the streaming version
ciphers only the head of the weights and copies the rest file to file with
os.copy_file_range (Python 3.8 and newer), and replaces a container the way
the module does (a synced temporary file renamed over it, then the directory
synced).
"""
import json
import os
import sys
import time

from Crypto.Cipher import AES

KEY = b"KTPLMQZAVWXJRYUO"
IV = b"8305719264018453"
FIRST_BYTES = 1024


def pad(data):
    return data + b" " * (-len(data) % 16)


def seal(data, first_bytes=None):
    data = pad(data)
    cipher = AES.new(KEY, AES.MODE_CBC, IV)
    if first_bytes is None:
        return cipher.encrypt(data)
    return cipher.encrypt(data[:first_bytes]) + data[first_bytes:]


def unseal(data, first_bytes=None):
    cipher = AES.new(KEY, AES.MODE_CBC, IV)
    if first_bytes is None:
        return cipher.decrypt(data)
    return cipher.decrypt(data[:first_bytes]) + data[first_bytes:]


def length(n):
    return n.to_bytes(4, sys.byteorder, signed=False)


def read(path):
    with open(path, "rb") as f:
        return f.read()


def container_bytes(cfg, weights, names, version=b"\x01", description=None, first_bytes=FIRST_BYTES):
    """The container for the given contents, as one bytes object."""
    out = [version, b"\x00"]
    for section in (seal(cfg), seal(weights, first_bytes), seal(names)):
        out += [length(len(section)), section]
    if version == b"\x11":
        section = seal(json.dumps({} if description is None else description).encode("utf-8"))
        out += [length(len(section)), section]
    return b"".join(out)


def create(cfg_path, weight_path, names_path, c_path, version=b"\x01"):
    data = container_bytes(read(cfg_path), read(weight_path), read(names_path), version)
    with open(c_path, "wb") as f:
        f.write(data)


def extract(c_path, out_dir="/tmp"):
    with open(c_path, "rb") as f:
        data = f.read()
    pos = 2
    sections = []
    for first_bytes in (None, FIRST_BYTES, None):
        n = int.from_bytes(data[pos:pos + 4], sys.byteorder)
        sections.append(unseal(data[pos + 4:pos + 4 + n], first_bytes))
        pos += 4 + n
    stamp = str(time.time())
    paths = [os.path.join(out_dir, stamp + s) for s in ("cache1", "cachedisk1", "cachemem1")]
    for path, content in zip(paths, sections):
        with open(path, "wb") as f:
            f.write(content)
    return paths


def copy_range(src, dst, count, offset):
    """`count` bytes of `src` from `offset` to the current position of `dst`."""
    while count > 0:
        n = os.copy_file_range(src.fileno(), dst.fileno(), min(count, 1 << 30), offset)
        if n == 0:
            raise EOFError("source ended early")
        offset += n
        count -= n


def create_streaming(cfg_path, weight_path, names_path, c_path, version=b"\x01"):
    size = os.path.getsize(weight_path)
    temp = c_path + ".tmp"
    with open(weight_path, "rb") as weights, open(temp, "wb") as out:
        head = weights.read(FIRST_BYTES)
        out.write(version + b"\x00")
        cfg = seal(read(cfg_path))
        out.write(length(len(cfg)) + cfg + length(size + (-size % 16)))
        if size <= FIRST_BYTES:
            out.write(seal(head))
        else:
            out.write(AES.new(KEY, AES.MODE_CBC, IV).encrypt(head))
            out.flush()
            copy_range(weights, out, size - FIRST_BYTES, FIRST_BYTES)
            out.write(b" " * (-size % 16))
        names = seal(read(names_path))
        out.write(length(len(names)) + names)
        out.flush()
        os.fsync(out.fileno())
    os.rename(temp, c_path)
    directory = os.open(os.path.dirname(os.path.abspath(c_path)), os.O_RDONLY)
    try:
        os.fsync(directory)
    finally:
        os.close(directory)


def extract_streaming(c_path, out_dir="/tmp"):
    stamp = str(time.time())
    paths = [os.path.join(out_dir, stamp + s) for s in ("cache1", "cachedisk1", "cachemem1")]
    with open(c_path, "rb") as container:
        container.read(2)
        cfg = unseal(container.read(int.from_bytes(container.read(4), sys.byteorder)))
        n = int.from_bytes(container.read(4), sys.byteorder)
        start = container.tell()
        head = AES.new(KEY, AES.MODE_CBC, IV).decrypt(container.read(min(n, FIRST_BYTES)))
        container.seek(start + n)
        names = unseal(container.read(int.from_bytes(container.read(4), sys.byteorder)))
        with open(paths[0], "wb") as f:
            f.write(cfg)
        with open(paths[1], "wb") as f:
            f.write(head)
            f.flush()
            copy_range(container, f, n - len(head), start + len(head))
        with open(paths[2], "wb") as f:
            f.write(names)
    return paths
