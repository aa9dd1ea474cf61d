"""The operator's side: a sealed, signed container out to a channel.

Every change of a channel (a new release, a higher stage, a rollback) is a
new manifest with a sequence number one above the last, so a box never has
to take an older manifest again and an attacker who replays one is refused.
"""
import hashlib
import os
import time

from libs.kx_fleet import layout
from libs.kx_fleet.manifest import ManifestError, check_channel, sign, verify
from libs.kx_fleet.store import NotFound

DAY = 86400.0
DEFAULT_EXPIRES_DAYS = 30.0


class PublishError(Exception):
    pass


def file_sha256(path):
    digest = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            digest.update(block)
    return digest.hexdigest()


def check_container(path, key):
    """The box takes only sealed, signed, intact containers: refuse to
    publish anything else, and anything not signed by the publishing key."""
    import libs.kx_container as kx_container

    report = kx_container.kx_container(trusted_keys=[key.public_key()]).verifyContainer(path)
    if report["problem"] is not None or not report["sealed"] or not report["intact"]:
        raise PublishError("%s: %s" % (path, report["problem"] or "not sealed (kx pack --sign seals and signs)"))
    if not report["signed"] or not report["trusted"]:
        raise PublishError("%s is not signed by this key (kx pack --sign KEYFILE)" % path)


def current(store, channel, key):
    """The channel's manifest fields, or None before its first release."""
    try:
        data = store.get_bytes(layout.manifest_key(channel), 64 * 1024)
    except NotFound:
        return None
    try:
        return verify(data, [key.public_key()])
    except ManifestError as error:
        raise PublishError("the manifest of channel %s in the store: %s" % (channel, error))


def _write(store, fields, key):
    document = sign(fields, key)
    store.put_bytes(layout.release_key(fields["channel"], fields["sequence"]), document,
                    content_type="application/json")
    store.put_bytes(layout.manifest_key(fields["channel"]), document, content_type="application/json")
    return fields


def _fields(channel, sequence, release, stage, days, now):
    return {"channel": channel, "sequence": sequence, "version": release["version"],
            "sha256": release["sha256"], "size": release["size"], "stage": stage,
            "created": round(now, 3), "expires": round(now + days * DAY, 3)}


def publish(store, path, channel, key, stage=100, version=None, days=DEFAULT_EXPIRES_DAYS, now=None):
    """Uploads `path` (addressed by its SHA-256) and makes it the channel's release."""
    check_channel(channel)
    if not 0 <= stage <= 100:
        raise PublishError("stage %r: a percentage from 0 to 100" % stage)
    check_container(path, key)
    sha256, size = file_sha256(path), os.path.getsize(path)
    store.ensure_bucket()
    blob = layout.blob_key(sha256)
    try:
        there = store.head(blob)
    except NotFound:
        there = None
    # Sent again unless the store holds it whole (a damaged copy would be
    # refused by every box).
    if there != (size, {"sha256": sha256}):
        store.upload_file(path, blob, metadata={"sha256": sha256})
    last = current(store, channel, key)
    now = time.time() if now is None else now
    release = {"version": version or sha256[:12], "sha256": sha256, "size": size}
    return _write(store, _fields(channel, (last["sequence"] if last else 0) + 1, release, stage, days, now), key)


def raise_stage(store, channel, key, stage, days=DEFAULT_EXPIRES_DAYS, now=None):
    """The current release to more boxes (a stage is never lowered: the boxes
    that took it keep it; roll back instead)."""
    last = current(store, channel, key)
    if last is None:
        raise PublishError("channel %s has no release yet" % channel)
    if not last["stage"] <= stage <= 100:
        raise PublishError("stage %d: from the current %d up to 100 (to withdraw a release, --rollback)"
                           % (stage, last["stage"]))
    now = time.time() if now is None else now
    return _write(store, _fields(channel, last["sequence"] + 1, last, stage, days, now), key)


def history(store, channel, key):
    """Every manifest the channel has had, oldest first, each checked."""
    out = []
    for name in store.list("models/%s/releases" % check_channel(channel)):
        try:
            out.append(verify(store.get_bytes(name, 64 * 1024), [key.public_key()]))
        except ManifestError as error:
            raise PublishError("%s: %s" % (name, error))
    return sorted(out, key=lambda fields: fields["sequence"])


def rollback(store, channel, key, to_sequence=None, stage=100, days=DEFAULT_EXPIRES_DAYS, now=None):
    """An earlier release again, under a new, higher sequence number: by
    default the last one before the current release that is a different model."""
    last = current(store, channel, key)
    if last is None:
        raise PublishError("channel %s has no release yet" % channel)
    earlier = [f for f in history(store, channel, key) if f["sha256"] != last["sha256"]]
    if to_sequence is not None:
        earlier = [f for f in earlier if f["sequence"] == to_sequence]
    if not earlier:
        raise PublishError("channel %s has no earlier release%s to roll back to" % (
            channel, "" if to_sequence is None else " with sequence %d" % to_sequence))
    now = time.time() if now is None else now
    return _write(store, _fields(channel, last["sequence"] + 1, earlier[-1], stage, days, now), key)
