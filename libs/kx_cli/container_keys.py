"""Signing keys of containers: Ed25519 key pairs in files.

A private key is a PEM file (PKCS#8) that only its owner may read (mode 0600,
as ssh asks of its keys). A file of public keys holds PEM blocks ("BEGIN
PUBLIC KEY") and one-line OpenSSH keys ("ssh-ed25519 AAAA..."); blank lines
and lines starting with '#' are skipped. It is the format of the file that
KX_TRUSTED_KEYS names; that file, and any given with --key, must not be
writable by anyone but its owner, or anyone could add a key.
"""
import hashlib
import os
import re
import stat

from libs.kx_cli.errors import CommandError

TRUSTED_KEYS_VARIABLE = "KX_TRUSTED_KEYS"


def key_id(public_key):
    """What the container module calls a key: the first 8 bytes of the SHA-256
    of its raw public key, in hex."""
    raw = public_key.public_key().export_key(format="raw")
    return hashlib.sha256(raw).hexdigest()[:16]


def _read(path, what):
    try:
        with open(path, "rb") as f:
            return os.fstat(f.fileno()), f.read(1 << 20)
    except IsADirectoryError:
        raise CommandError("%s %r is a directory" % (what, path))
    except OSError as error:
        raise CommandError("%s %r cannot be read: %s" % (what, path, error.strerror or error))


def load_private_key(path):
    from Crypto.PublicKey import ECC

    info, data = _read(path, "private key")
    try:
        key = ECC.import_key(data)
    except (ValueError, IndexError, TypeError):
        raise CommandError("%r is not a private key (expected the PEM file kx keygen writes)" % path)
    if key.curve != "Ed25519":
        raise CommandError("%r is a %s key; containers are signed with Ed25519 keys" % (path, key.curve))
    if not key.has_private():
        raise CommandError("%r is a public key; signing takes the private key" % path)
    if stat.S_IMODE(info.st_mode) & 0o077:
        raise CommandError("private key %r can be read by others (mode %04o); chmod 600 it" % (
            path, stat.S_IMODE(info.st_mode)))
    return key


# `cat a.pub b.pub` of files that end without a newline glues a key's first
# line to the last line before it: each PEM boundary gets its own line again.
_GLUED_BEGIN = re.compile(r"(?<=[^\n])(?=-----BEGIN)")
_GLUED_END = re.compile(r"(-----END[^\n]*?-----)(?=[^\r\n])")


def key_texts(text):
    """The keys of a file of public keys, each as text."""
    text = _GLUED_END.sub("\\1\n", _GLUED_BEGIN.sub("\n", text))
    keys, block = [], None
    for line in text.splitlines():
        line = line.strip()
        if block is not None:
            block.append(line)
            if line.startswith("-----END"):
                keys.append("\n".join(block) + "\n")
                block = None
        elif line.startswith("-----BEGIN"):
            block = [line]
        elif line and not line.startswith("#"):
            keys.append(line)
    if block is not None:
        keys.append("\n".join(block) + "\n")
    return keys


def load_public_keys(path):
    from Crypto.PublicKey import ECC

    info, data = _read(path, "public key file")
    if stat.S_IMODE(info.st_mode) & 0o022:
        raise CommandError("public key file %r can be changed by others (mode %04o); chmod go-w it" % (
            path, stat.S_IMODE(info.st_mode)))
    texts = key_texts(data.decode("utf-8", "replace"))
    if not texts:
        raise CommandError("public key file %r holds no key" % path)
    keys = []
    for number, text in enumerate(texts, 1):
        try:
            key = ECC.import_key(text)
        except (ValueError, IndexError, TypeError):
            raise CommandError("key %d of %r is not a public key" % (number, path))
        if key.curve != "Ed25519":
            raise CommandError("key %d of %r is a %s key, not Ed25519" % (number, path, key.curve))
        if key.has_private():
            raise CommandError("key %d of %r is a private key: private keys do not belong on a box; give it the "
                               "public key (NAME.pub of kx keygen)" % (number, path))
        keys.append(key.public_key())
    return keys


def write_key_pair(name):
    """NAME (private, mode 0600) and NAME.pub; never replaces a file."""
    from Crypto.PublicKey import ECC

    public_path = name + ".pub"
    for path in (name, public_path):
        if os.path.lexists(path):
            raise CommandError("%r exists; kx keygen never replaces a key" % path)
    key = ECC.generate(curve="Ed25519")
    private = key.export_key(format="PEM").encode("ascii")
    # With its final newline, so that `cat a.pub b.pub > trusted` makes a file of two keys.
    public = key.public_key().export_key(format="PEM").encode("ascii") + b"\n"
    written = []
    try:
        for path, data, mode in ((name, private, 0o600), (public_path, public, 0o644)):
            fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, mode)
            written.append(path)
            with os.fdopen(fd, "wb") as f:
                f.write(data)
                f.flush()
                os.fsync(f.fileno())
            os.chmod(path, mode)  # whatever the umask
    except BaseException:
        for path in written:
            os.remove(path)
        raise
    return key, public_path
