"""The store client against a real SeaweedFS: URLs, credentials, keys, and
what each identity may do."""
import os

import pytest

from libs.kx_fleet.keys import BadKey, check_key, join
from libs.kx_fleet.store import NotFound, Store, StoreError, parse_url
from tests.store_helpers import as_identity, seaweed  # noqa: F401  (fixtures)


@pytest.mark.parametrize("url, expected", [
    ("s3://fleet", (None, "fleet", "")),
    ("s3://fleet/site-1/", (None, "fleet", "site-1")),
    ("http://127.0.0.1:8333/fleet", ("http://127.0.0.1:8333", "fleet", "")),
    ("https://store.example:443/fleet/x", ("https://store.example:443", "fleet", "x")),
])
def test_store_urls(url, expected):
    assert parse_url(url) == expected


@pytest.mark.parametrize("url", ["", "ftp://x/y", "s3://", "http://host:1/", "http://user:pw@host/fleet",
                                 "s3://fleet/../x"])
def test_bad_store_urls_are_refused_without_echoing_secrets(url):
    with pytest.raises(ValueError) as error:
        parse_url(url)
    assert "pw" not in str(error.value)


@pytest.mark.parametrize("key", ["../x", "boxes/a/../b", "/abs", "a//b", "a/./b", "a\\b", "a\x00b", "", "x" * 1100])
def test_unsafe_keys_are_refused(key):
    with pytest.raises(BadKey):
        check_key(key)


def test_keys_stay_under_their_prefix():
    assert join("boxes", "box-a", "status.json") == "boxes/box-a/status.json"
    with pytest.raises(BadKey):
        check_key("boxes/box-ab/x", under="boxes/box-a")


def test_a_credentials_file_others_can_read_is_refused(tmp_path, monkeypatch, seaweed):
    path = tmp_path / "credentials"
    access, secret = seaweed.credentials["box-a"]
    path.write_text("[default]\naws_access_key_id = %s\naws_secret_access_key = %s\n" % (access, secret))
    for variable in ("AWS_ACCESS_KEY_ID", "AWS_SECRET_ACCESS_KEY", "AWS_PROFILE"):
        monkeypatch.delenv(variable, raising=False)
    monkeypatch.setenv("AWS_SHARED_CREDENTIALS_FILE", str(path))
    os.chmod(str(path), 0o644)
    with pytest.raises(StoreError) as error:
        Store(seaweed.url)
    assert "chmod 600" in str(error.value) and secret not in str(error.value)
    os.chmod(str(path), 0o600)
    store = Store(seaweed.url)
    store.put_bytes("boxes/box-a/hello", b"hi")
    assert store.get_bytes("boxes/box-a/hello", 10) == b"hi"


def test_round_trip_ranges_and_listing(as_identity, seaweed):
    as_identity("operator")
    store = Store(seaweed.url)
    store.put_bytes("models/test/blob", b"0123456789", metadata={"sha256": "ab"})
    assert store.head("models/test/blob") == (10, {"sha256": "ab"})
    with store.open_range("models/test/blob", 4) as body:
        assert body.read() == b"456789"
    assert "models/test/blob" in store.list("models/test")
    with pytest.raises(NotFound):
        store.head("models/test/none")
    with pytest.raises(StoreError):
        store.get_bytes("models/test/blob", 5)


@pytest.mark.parametrize("action, allowed", [
    (lambda s: s.put_bytes("boxes/box-a/status.json", b"{}"), True),
    (lambda s: s.get_bytes("models/acl/manifest.json", 100), True),
    (lambda s: s.put_bytes("boxes/box-b/status.json", b"{}"), False),
    (lambda s: s.put_bytes("boxes/box-ab/status.json", b"{}"), False),
    (lambda s: s.get_bytes("boxes/box-b/secret", 100), False),
    (lambda s: s.put_bytes("models/acl/manifest.json", b"forged"), False),
    (lambda s: s.delete("models/acl/manifest.json"), False),
    (lambda s: s.client.copy_object(Bucket=s.bucket, Key="boxes/box-b/copy",
                                    CopySource={"Bucket": s.bucket, "Key": "boxes/box-a/status.json"}), False),
    (lambda s: s.client.create_multipart_upload(Bucket=s.bucket, Key="boxes/box-b/big"), False),
], ids=["own status", "read a manifest", "other's prefix", "prefix of a longer name", "read other's",
        "overwrite a manifest", "delete a manifest", "copy into other's", "multipart into other's"])
def test_a_box_writes_only_its_own_prefix(seaweed, as_identity, action, allowed):
    """SeaweedFS's own identity configuration (simulated_devices/seaweed_store.py)
    scopes each box's Write and Read actions to bucket/boxes/<box>/*."""
    as_identity("operator")
    operator = Store(seaweed.url)
    operator.put_bytes("models/acl/manifest.json", b"signed")
    operator.put_bytes("boxes/box-b/secret", b"b's")
    as_identity("box-a")
    box = Store(seaweed.url)
    if allowed:
        action(box)
    else:
        with pytest.raises(Exception) as error:
            action(box)
        assert "AccessDenied" in str(error.value)
    assert operator.get_bytes("models/acl/manifest.json", 100) == b"signed"


def test_a_listing_with_an_unsafe_key_is_refused(seaweed, as_identity):
    as_identity("operator")
    store = Store(seaweed.url)
    store.client.put_object(Bucket=store.bucket, Key="models/odd/a b", Body=b"x")
    with pytest.raises(BadKey):
        store.list("models/odd")


def test_https_is_verified_tls(seaweed, as_identity, monkeypatch):
    if not seaweed.tls:
        pytest.skip("no openssl here to make the store's certificate")
    as_identity("box-a")
    with pytest.raises(StoreError, match="SSL"):
        Store(seaweed.https_url).get_bytes("models/none", 10)
    monkeypatch.setenv("AWS_CA_BUNDLE", seaweed.ca_file)  # the library's own way to trust a private CA
    store = Store(seaweed.https_url)
    store.put_bytes("boxes/box-a/over-tls", b"sealed")
    assert store.get_bytes("boxes/box-a/over-tls", 10) == b"sealed"
