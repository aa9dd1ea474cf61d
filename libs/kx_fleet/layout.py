"""Where a release lives in the store."""
from libs.kx_fleet.keys import check_name, join
from libs.kx_fleet.manifest import check_channel


def blob_key(sha256):
    return join("models", "blobs", check_name(sha256 + ".kx"))


def manifest_key(channel):
    return join("models", check_channel(channel), "manifest.json")


def release_key(channel, sequence):
    """Every manifest ever published, kept for rollback and audit."""
    return join("models", check_channel(channel), "releases", "%010d.json" % sequence)


def status_key(box_id):
    return join("boxes", check_name(box_id), "status.json")
