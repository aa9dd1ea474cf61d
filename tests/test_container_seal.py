"""Sealed and signed containers: damage anywhere is found before anything is
unpacked, a damaged seal is told apart from other trailing bytes, older
readers see an ordinary container, and a trust policy takes only containers
signed by its keys."""
import os
import random
import stat

import pytest
from Crypto.PublicKey import ECC

import libs.kx_container as kxc
from libs.kx_cli.container_layout import read_layout
from tests import reference_container as ref
from tests.container_helpers import (  # noqa: F401  (fixtures)
    FixedClock, make_file, model, payload, tmp_files, unpacked, unpacked_names)

SEAL, SIGNED_SEAL = 45, 141
KEY = ECC.generate(curve="Ed25519")
OTHER_KEY = ECC.generate(curve="Ed25519")


def body_size(version=b"\x11"):
    """The model fixture's container without a seal: header, 112 + 5008 + 32
    section bytes with their lengths, and for version 11 the description."""
    return 2 + 4 + 112 + 4 + 5008 + 4 + 32 + (4 + 16 if version == b"\x11" else 0)


def pack(model, path, version="11", **seal):
    kxc.kx_container(version).createContainer(*model.paths, str(path), {"n": 1}, **seal)
    return path.read_bytes()


@pytest.fixture
def fixed_clock(monkeypatch):
    """Known unpacked names, so a test sees that none of them appeared."""
    now = 1700000000.0 + random.random()
    monkeypatch.setattr(kxc, "time", FixedClock(now))
    yield unpacked_names(now)
    for path in unpacked_names(now):
        if os.path.lexists(path):
            os.remove(path)


def refused(path, fixed_clock, box=None, match="damaged"):
    """extractContainer raises naming the container, and writes nothing: no
    unpacked file, and the weights copy never started (no progress)."""
    box = box or kxc.kx_container()
    heard = []
    box.progress = lambda done, total: heard.append(done)
    with pytest.raises(ValueError, match=match) as err:
        box.extractContainer(str(path))
    assert repr(str(path)) in str(err.value)
    assert not any(os.path.lexists(p) for p in fixed_clock)
    return heard, str(err.value)


def test_the_seal_follows_the_unsealed_container_byte_for_byte(model, tmp_path):
    plain = pack(model, tmp_path / "plain")
    sealed = pack(model, tmp_path / "sealed", seal=True)
    signed = pack(model, tmp_path / "signed", signing_key=KEY)
    assert plain == ref.container_bytes(*model.contents, version=b"\x11", description={"n": 1})
    assert (len(sealed), len(signed)) == (len(plain) + SEAL, len(plain) + SIGNED_SEAL)
    assert sealed.startswith(plain) and signed.startswith(plain)
    assert sealed[len(plain):len(plain) + 8] == b"\x89KX-SEAL"


@pytest.mark.parametrize("seal", [{"seal": True}, {"signing_key": KEY}], ids=["sealed", "signed"])
def test_an_older_reader_unpacks_a_sealed_container_as_an_unsealed_one(model, tmp_path, unpacked, seal):
    pack(model, tmp_path / "plain", version="01")
    pack(model, tmp_path / "sealed", version="01", **seal)
    older = [ref.extract(str(tmp_path / name), str(tmp_path)) for name in ("plain", "sealed")]
    assert [[open(p, "rb").read() for p in paths] for paths in older] == [[ref.pad(c) for c in model.contents]] * 2
    box = kxc.kx_container()
    unpacked.append(box)
    box.extractContainer(str(tmp_path / "sealed"))
    assert [open(p, "rb").read() for p in tmp_files(box)] == [ref.pad(c) for c in model.contents]


# Offsets in a version 11 container of the model fixture; trailer fields from its start.
BODY = body_size()
FLIPS = [
    ("version byte", 0, 0x10), ("configuration length", 2, 0x10), ("configuration", 6 + 50, 1),
    ("weights length", 118, 0x10), ("weights, enciphered part", 122 + 500, 1),
    ("weights, stored part", 122 + 4000, 1), ("weights, last byte", 122 + 5007, 0x80),
    ("names length", 5130, 0x10), ("names", 5134 + 3, 1), ("description length", 5166, 0x10),
    ("description", 5170 + 2, 1),
    ("seal magic", BODY + 1, 1), ("seal format", BODY + 8, 0x04), ("digest", BODY + 9 + 31, 1),
    ("seal length", BODY + SEAL - 4, 1),
]
SIGNED_FLIPS = [("signing key", BODY + 41 + 5, 1), ("signature", BODY + 73 + 63, 1),
                ("signed seal length", BODY + SIGNED_SEAL - 1, 0x40)]


FLIP_CASES = ([("sealed: " + name, {"seal": True}, at, bit) for name, at, bit in FLIPS] +
              [("signed: " + name, {"signing_key": KEY}, at, bit) for name, at, bit in FLIPS[:-1] + SIGNED_FLIPS])


@pytest.mark.parametrize("seal, at, bit", [case[1:] for case in FLIP_CASES], ids=[case[0] for case in FLIP_CASES])
def test_a_flipped_bit_anywhere_is_found_before_anything_is_written(model, tmp_path, fixed_clock, seal, at, bit):
    data = bytearray(pack(model, tmp_path / "c", **seal))
    data[at] ^= bit
    (tmp_path / "c").write_bytes(bytes(data))
    refused(tmp_path / "c", fixed_clock)
    report = kxc.kx_container().verifyContainer(str(tmp_path / "c"))
    assert report["intact"] is False and "damaged" in report["problem"]


@pytest.mark.parametrize("seal, size", [({"seal": True}, SEAL), ({"signing_key": KEY}, SIGNED_SEAL)],
                         ids=["sealed", "signed"])
def test_a_seal_cut_anywhere_is_a_damaged_seal(model, tmp_path, fixed_clock, seal, size):
    data = pack(model, tmp_path / "c", **seal)
    assert len(data) == BODY + size
    for cut in range(1, size):
        (tmp_path / "c").write_bytes(data[:BODY + cut])
        heard, message = refused(tmp_path / "c", fixed_clock, match="has a damaged seal")
        assert heard == []
        assert read_layout(str(tmp_path / "c")).seal.state == "damaged", cut
    # Cut before its first byte, the container is an unsealed one: only a policy can tell.
    (tmp_path / "c").write_bytes(data[:BODY])
    refused(tmp_path / "c", fixed_clock, box=kxc.kx_container(trusted_keys=[KEY]), match="has no seal")


@pytest.mark.parametrize("trailing, state", [
    (b"\x00", "none"), (b"trailing bytes " * 100, "none"), (b"\x89KX", "damaged"),
    (b"\x89KX-SEAL\x09" + bytes(36), "damaged"),  # an unknown format
    (b"\x89KX-SEAL\x01" + bytes(32) + (46).to_bytes(4, "little"), "damaged"),  # a wrong length
])
def test_other_trailing_bytes_are_ignored_a_seals_beginning_is_not(model, tmp_path, fixed_clock, unpacked,
                                                                   trailing, state):
    (tmp_path / "c").write_bytes(pack(model, tmp_path / "c") + trailing)
    assert read_layout(str(tmp_path / "c")).seal.state == state
    if state == "damaged":
        refused(tmp_path / "c", fixed_clock, match="has a damaged seal")
        return
    box = kxc.kx_container()
    unpacked.append(box)
    box.extractContainer(str(tmp_path / "c"))
    assert [open(p, "rb").read() for p in tmp_files(box)] == [ref.pad(c) for c in model.contents]


def write_keys(path, *keys, mode=0o644):
    path.write_text("# keys of the operator\n\n" + "".join(k.public_key().export_key(format="PEM") + "\n"
                                                           for k in keys))
    os.chmod(str(path), mode)
    return str(path)


@pytest.mark.parametrize("source", ["trusted_keys", "KX_TRUSTED_KEYS"])
@pytest.mark.parametrize("seal, trusted, refusal", [
    ({}, [KEY], "has no seal"),
    ({"seal": True}, [KEY], "is not signed"),
    ({"signing_key": OTHER_KEY}, [KEY], "is signed by key .* which the trust policy .* does not hold"),
    ({"signing_key": KEY}, [KEY], None),
    ({"signing_key": KEY}, [OTHER_KEY, KEY], None),
], ids=["unsealed", "unsigned", "wrong key", "right key", "one of two keys"])
def test_a_trust_policy_takes_only_containers_signed_by_its_keys(model, tmp_path, fixed_clock, monkeypatch,
                                                                 unpacked, source, seal, trusted, refusal):
    pack(model, tmp_path / "c", **seal)
    if source == "trusted_keys":  # an iterator: read once, kept as a list
        box = kxc.kx_container(trusted_keys=(k.public_key() for k in trusted))
    else:
        monkeypatch.setenv("KX_TRUSTED_KEYS", write_keys(tmp_path / "keys", *trusted))
        box = kxc.kx_container()
    if refusal:
        heard, message = refused(tmp_path / "c", fixed_clock, box=box, match=refusal)
        assert heard == [] and source in message
    else:
        unpacked.append(box)
        box.extractContainer(str(tmp_path / "c"))
        assert [open(p, "rb").read() for p in tmp_files(box)] == [ref.pad(c) for c in model.contents]


@pytest.mark.parametrize("graft, refusal", [
    ("signature", "signature does not verify"), ("whole seal", "does not match its seal")])
def test_a_signature_made_for_another_container_is_refused(model, tmp_path, fixed_clock, make_file, graft, refusal):
    mine = pack(model, tmp_path / "mine", signing_key=KEY)
    model.paths[1] = make_file("other.weights", payload(5000, 9))
    other = pack(model, tmp_path / "other", signing_key=KEY)
    if graft == "signature":
        forged = mine[:BODY + 73] + other[BODY + 73:]
    else:
        forged = mine[:BODY] + other[BODY:]
    (tmp_path / "forged").write_bytes(forged)
    refused(tmp_path / "forged", fixed_clock, box=kxc.kx_container(trusted_keys=[KEY]), match=refusal)


def test_an_unsealed_container_without_policy_unpacks_as_before(model, tmp_path, unpacked):
    pack(model, tmp_path / "c")
    box = kxc.kx_container()
    unpacked.append(box)
    box.extractContainer(str(tmp_path / "c"))
    assert box.meta == {"n": 1}
    assert kxc.kx_container().verifyContainer(str(tmp_path / "c")) == {
        "sealed": False, "signed": False, "key_id": None, "intact": None, "trusted": None, "problem": None}


@pytest.mark.parametrize("keys, message", [
    (["not a key"], r"trusted_keys\[0\] is not a key"),
    ([ECC.generate(curve="P-256")], r"trusted_keys\[0\] is not an Ed25519 key \(NIST P-256\)"),
    ([KEY.public_key(), b"\x01" * 31], r"trusted_keys\[1\] is not a key"),
    ("-----BEGIN PUBLIC KEY-----", "must be a list of keys"),
    ([KEY.export_key(format="PEM")], r"trusted_keys\[0\] is a private key: private keys do not belong on a box"),
], ids=["not a key", "P-256", "31 bytes", "one key's text", "private key"])
def test_bad_trusted_keys_are_refused_at_construction(keys, message):
    with pytest.raises(ValueError, match=message):
        kxc.kx_container(trusted_keys=keys)


@pytest.mark.parametrize("content, mode, message", [
    ("garbage\n", 0o644, "key 1 of the trusted keys file .* is not a key"),
    ("# only a comment\n", 0o644, "holds no key"),
    (KEY.export_key(format="PEM"), 0o644, "key 1 of the trusted keys file .* is a private key: private keys do "
                                          "not belong on a box"),
    (None, 0o666, r"can be changed by others \(mode 0666\)"),
], ids=["garbage", "only a comment", "private key", "writable by others"])
def test_a_bad_trusted_keys_file_refuses_every_container(model, tmp_path, fixed_clock, monkeypatch, content, mode,
                                                         message):
    pack(model, tmp_path / "c", signing_key=KEY)
    keys = write_keys(tmp_path / "keys", KEY, mode=mode)
    if content is not None:
        (tmp_path / "keys").write_text(content)
    monkeypatch.setenv("KX_TRUSTED_KEYS", keys)
    box = kxc.kx_container()
    with pytest.raises(ValueError, match=message):
        box.extractContainer(str(tmp_path / "c"))
    assert not any(os.path.lexists(p) for p in fixed_clock)
    assert stat.S_IMODE(os.stat(keys).st_mode) == mode


@pytest.mark.parametrize("key, message", [
    (KEY.public_key(), "signing_key is a public key"),
    (ECC.generate(curve="P-256"), "not an Ed25519 key"),
    ("no key", "signing_key is not a key"),
])
def test_a_bad_signing_key_writes_no_container(model, tmp_path, key, message):
    with pytest.raises(ValueError, match=message):
        kxc.kx_container().createContainer(*model.paths, str(tmp_path / "c"), signing_key=key)
    assert not (tmp_path / "c").exists()


def test_a_signing_key_as_pem_text(model, tmp_path):
    pack(model, tmp_path / "c", signing_key=KEY.export_key(format="PEM"))
    report = kxc.kx_container(trusted_keys=[KEY.public_key().export_key(format="OpenSSH")]).verifyContainer(
        str(tmp_path / "c"))
    assert report["trusted"] is True and report["intact"] is True and report["problem"] is None


def fifo_fed_by_thread(path, data):
    import threading
    os.mkfifo(path)

    def feed():
        with open(path, "wb") as f:
            f.write(data)
    feeder = threading.Thread(target=feed)
    feeder.start()
    return feeder


@pytest.mark.parametrize("flip_at", [None, 3000], ids=["intact", "damaged"])
def test_a_stream_is_checked_in_its_one_pass(model, tmp_path, fixed_clock, flip_at):
    """A pipe can be read once only: the digest is taken as it is copied."""
    data = bytearray(pack(model, tmp_path / "c", signing_key=KEY))
    if flip_at:
        data[flip_at] ^= 1
    feeder = fifo_fed_by_thread(str(tmp_path / "c.pipe"), bytes(data))
    box = kxc.kx_container(trusted_keys=[KEY])
    try:
        if flip_at:
            refused(tmp_path / "c.pipe", fixed_clock, box=box)
        else:
            box.extractContainer(str(tmp_path / "c.pipe"))
            assert open(box.tmp_weight, "rb").read() == ref.pad(model.contents[1])
            box.cleanup()
    finally:
        feeder.join()


@pytest.mark.parametrize("flip_at", [None, 0, 16 << 20, (16 << 20) - 1, (32 << 20) + 7],
                         ids=["intact", "first stored byte", "a piece's first byte", "a piece's last byte",
                              "last piece"])
def test_weights_of_many_pieces_are_checked_whole(model, tmp_path, fixed_clock, make_file, flip_at):
    """The copy and the digest run in pieces of some MiB: a flip on either
    side of a piece's edge is found, an intact container unpacks whole."""
    weights = payload(1 << 16, 3) * ((33 << 20) // (1 << 16)) + payload(21, 4)
    model.paths[1] = make_file("big.weights", weights)
    pack(model, tmp_path / "c", seal=True)
    if flip_at is not None:
        with open(str(tmp_path / "c"), "r+b") as f:
            at = 122 + 1024 + flip_at
            f.seek(at)
            byte = f.read(1)
            f.seek(at)
            f.write(bytes([byte[0] ^ 1]))
        refused(tmp_path / "c", fixed_clock)
        return
    box = kxc.kx_container()
    box.extractContainer(str(tmp_path / "c"))
    try:
        assert open(box.tmp_weight, "rb").read() == ref.pad(weights)
    finally:
        box.cleanup()
    assert kxc.kx_container().verifyContainer(str(tmp_path / "c"))["intact"] is True


def test_a_seal_written_to_a_stream_is_the_seal_written_to_a_file(model, tmp_path):
    import threading
    expected = pack(model, tmp_path / "c", signing_key=KEY)  # Ed25519 signatures are deterministic
    os.mkfifo(str(tmp_path / "c.pipe"))
    got = []
    reader = threading.Thread(target=lambda: got.append(open(str(tmp_path / "c.pipe"), "rb").read()))
    reader.start()
    try:
        kxc.kx_container("11").createContainer(*model.paths, str(tmp_path / "c.pipe"), {"n": 1}, signing_key=KEY)
    finally:
        reader.join()
    assert got[0] == expected and len(expected) == BODY + SIGNED_SEAL
