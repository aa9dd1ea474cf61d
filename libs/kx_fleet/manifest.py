"""A channel's manifest: which release the boxes of a channel should run.

    {"manifest": {"channel", "sequence", "version", "sha256", "size", "stage",
                  "created", "expires"},
     "key_id": "...", "signature": "<hex Ed25519 over the canonical JSON>"}

The signature covers the canonical JSON (sorted keys, no spaces) of the
"manifest" object, signed with an Ed25519 key as `kx keygen` makes. A box
trusts a manifest only once its signature checks against a key of its trust
policy and every field has the expected type and range.
"""
import hashlib
import json
import re

MAX_MANIFEST_BYTES = 64 * 1024
_SHA256 = re.compile(r"^[0-9a-f]{64}$")
_NAME = re.compile(r"^[A-Za-z0-9][A-Za-z0-9._-]{0,63}$")


class ManifestError(ValueError):
    """A manifest that is not signed by a trusted key, or not well formed."""


def check_channel(channel):
    if not isinstance(channel, str) or not _NAME.match(channel):
        raise ManifestError("channel %r: letters, digits, '.', '_' and '-' only" % (channel,))
    return channel


def canonical(fields):
    return json.dumps(fields, sort_keys=True, separators=(",", ":")).encode("utf-8")


def key_id(public_key):
    raw = public_key.public_key().export_key(format="raw")
    return hashlib.sha256(raw).hexdigest()[:16]


def sign(fields, private_key):
    """The signed document's bytes."""
    from Crypto.Signature import eddsa

    check_fields(fields)
    signature = eddsa.new(private_key, "rfc8032").sign(canonical(fields))
    document = {"manifest": fields, "key_id": key_id(private_key), "signature": signature.hex()}
    return json.dumps(document, indent=1, sort_keys=True).encode("utf-8")


def check_fields(fields):
    if not isinstance(fields, dict):
        raise ManifestError("not an object")
    expected = {"channel": str, "sequence": int, "version": str, "sha256": str, "size": int,
                "stage": int, "created": (int, float), "expires": (int, float)}
    if set(fields) != set(expected):
        raise ManifestError("fields %s, expected %s" % (sorted(fields), sorted(expected)))
    for name, kind in expected.items():
        value = fields[name]
        if isinstance(value, bool) or not isinstance(value, kind):
            raise ManifestError("field %s: %r is not of the expected type" % (name, value))
    check_channel(fields["channel"])
    if not _SHA256.match(fields["sha256"]):
        raise ManifestError("field sha256: %r is not a SHA-256 in hex" % fields["sha256"])
    if not 0 < len(fields["version"]) <= 128 or any(ord(c) < 32 for c in fields["version"]):
        raise ManifestError("field version: %r" % fields["version"])
    if fields["sequence"] < 1 or fields["size"] < 1 or not 0 <= fields["stage"] <= 100:
        raise ManifestError("sequence, size or stage out of range")
    if fields["expires"] <= fields["created"]:
        raise ManifestError("expires before it was created")
    return fields


def verify(data, trusted_keys):
    """The manifest's fields once its signature checks against one of
    `trusted_keys` (pycryptodome Ed25519 public keys); ManifestError else."""
    from Crypto.Signature import eddsa

    if not trusted_keys:
        raise ManifestError("no trusted keys: set KX_TRUSTED_KEYS (a manifest is never taken unsigned)")
    if len(data) > MAX_MANIFEST_BYTES:
        raise ManifestError("larger than %d bytes" % MAX_MANIFEST_BYTES)
    try:
        document = json.loads(data.decode("utf-8"))
        fields, signature = document["manifest"], bytes.fromhex(document["signature"])
    except (ValueError, KeyError, TypeError, AttributeError):
        raise ManifestError("not a signed manifest (JSON with manifest and signature)")
    message = canonical(fields) if isinstance(fields, dict) else b""
    for key in trusted_keys:
        try:
            eddsa.new(key, "rfc8032").verify(message, signature)
        except ValueError:
            continue
        return check_fields(fields)
    raise ManifestError("signature does not check against any trusted key")
