"""kx pack seals, kx keygen makes keys, kx verify and kx info tell the seal,
and a bad key is one clear line: run as the operator runs them."""
import json
import os
import stat

import pytest
from Crypto.PublicKey import ECC

import libs.kx_container as kxc
from libs.kx_cli.container_keys import key_id
from tests.kx_helpers import assert_one_line_error, kx_env, run_kx


@pytest.fixture
def model(tmp_path):
    files = {"net.cfg": os.urandom(100), "net.weights": os.urandom(5000), "net.names": b"cat\ndog\n"}
    for name, data in files.items():
        (tmp_path / name).write_bytes(data)
    return [str(tmp_path / n) for n in files]


@pytest.fixture
def keys(tmp_path):
    """Two key pairs made by kx keygen: op (the operator's) and other."""
    for name in ("op", "other"):
        made = run_kx("keygen", tmp_path / name, root_path=tmp_path)
        assert made.returncode == 0, made.stderr
    return tmp_path


def flip(path, at):
    data = bytearray(path.read_bytes())
    data[at] ^= 1
    path.write_bytes(bytes(data))


@pytest.mark.parametrize("options, size, said, seal_line", [
    ([], 5150 + 45, "sealed, not signed", "seal           45 bytes, digest "),
    (["--no-seal"], 5150, "not sealed", "seal           none"),
    (["--sign", "op"], 5150 + 141, "sealed, signed by key ", "seal           141 bytes, digest "),
], ids=["default", "no seal", "signed"])
def test_pack_seals_by_default_and_info_shows_the_seal(model, keys, tmp_path, options, size, said, seal_line):
    options = [str(keys / o) if o == "op" else o for o in options]
    packed = run_kx("pack", *(model + [tmp_path / "c.kx"] + options), root_path=tmp_path)
    assert packed.returncode == 0, packed.stderr
    assert (tmp_path / "c.kx").stat().st_size == size
    assert "%d bytes (" % size in packed.stdout and packed.stdout.rstrip().split("), ")[1].startswith(said)
    if options == ["--no-seal"]:
        kxc.kx_container().createContainer(*model, str(tmp_path / "module.kx"))
        assert (tmp_path / "c.kx").read_bytes() == (tmp_path / "module.kx").read_bytes()

    info = run_kx("info", tmp_path / "c.kx", root_path=tmp_path)
    assert info.returncode == 0, info.stderr
    assert any(line.startswith(seal_line) for line in info.stdout.splitlines()), info.stdout
    document = json.loads(run_kx("info", "--json", tmp_path / "c.kx", root_path=tmp_path).stdout)
    assert document["seal"]["state"] == {5150: "none", 5195: "sealed", 5291: "signed"}[size]


@pytest.mark.parametrize("pack_options, damage, key, status, said", [
    ([], None, None, 0, "sealed, intact, not signed"),
    (["--no-seal"], None, None, 1, "not sealed; whether it is intact cannot be told"),
    ([], 3000, None, 1, "is damaged: its content does not match its seal"),
    ([], 5150 + 20, None, 1, "is damaged: its content does not match its seal"),  # in the digest
    (["--sign", "op"], None, "op.pub", 0, "signed by key %s, trusted"),
    (["--sign", "op"], None, "other.pub", 1, "which the trust policy (trusted_keys) does not hold"),
    (["--sign", "op"], 5150 + 100, "op.pub", 1, "has a damaged seal: its signature does not verify"),
    ([], None, "op.pub", 1, "is not signed"),
], ids=["sealed", "unsealed", "damaged weights", "damaged digest", "right key", "other key", "damaged signature",
        "unsigned with a key"])
def test_verify_says_sealed_intact_and_signed_by_which_key(model, keys, tmp_path, pack_options, damage, key,
                                                           status, said):
    pack_options = [str(keys / o) if o == "op" else o for o in pack_options]
    run_kx("pack", *(model + [tmp_path / "c.kx"] + pack_options), root_path=tmp_path)
    if damage is not None:
        flip(tmp_path / "c.kx", damage)
    verified = run_kx("verify", tmp_path / "c.kx", *(["--key", keys / key] if key else []), root_path=tmp_path)
    said = said.replace("%s", key_id(ECC.import_key((keys / "op.pub").read_text())))
    assert verified.returncode == status, verified.stderr
    assert said in verified.stdout
    document = json.loads(run_kx("verify", "--json", tmp_path / "c.kx", *(["--key", keys / key] if key else []),
                                 root_path=tmp_path).stdout)
    assert document["ok"] is (status == 0)


def test_keygen_writes_a_private_key_only_its_owner_reads_and_never_replaces_one(tmp_path):
    made = run_kx("keygen", tmp_path / "k", root_path=tmp_path)
    assert made.returncode == 0, made.stderr
    assert stat.S_IMODE((tmp_path / "k").stat().st_mode) == 0o600
    assert stat.S_IMODE((tmp_path / "k.pub").stat().st_mode) == 0o644
    assert "BEGIN PRIVATE KEY" in (tmp_path / "k").read_text()
    before = (tmp_path / "k").read_bytes()
    again = run_kx("keygen", tmp_path / "k", root_path=tmp_path)
    assert_one_line_error(again)
    assert "never replaces a key" in again.stderr and (tmp_path / "k").read_bytes() == before


def bad_key(tmp_path, keys, how):
    path = tmp_path / "bad"
    if how == "readable by others":
        path.write_bytes((keys / "op").read_bytes())
        os.chmod(str(path), 0o644)
    elif how == "garbage":
        path.write_text("not a key at all\n")
        os.chmod(str(path), 0o600)
    elif how == "public key":
        path.write_bytes((keys / "op.pub").read_bytes())
        os.chmod(str(path), 0o600)
    elif how == "writable by others":
        path.write_bytes((keys / "op.pub").read_bytes())
        os.chmod(str(path), 0o666)
    elif how == "private key":
        path.write_bytes((keys / "op").read_bytes())
        os.chmod(str(path), 0o600)
    return path


@pytest.mark.parametrize("command, how, status, message", [
    ("pack --sign", "readable by others", 2, "can be read by others (mode 0644); chmod 600 it"),
    ("pack --sign", "garbage", 2, "is not a private key"),
    ("pack --sign", "public key", 2, "is a public key; signing takes the private key"),
    ("verify --key", "garbage", 2, "key 1 of %r is not a public key"),
    ("verify --key", "writable by others", 2, "can be changed by others (mode 0666)"),
    ("unpack", "garbage", 1, "key 1 of the trusted keys file %s is not a key"),
    ("unpack", "writable by others", 1, "can be changed by others (mode 0666); chmod go-w it"),
    ("verify --key", "private key", 2, "key 1 of %r is a private key: private keys do not belong on a box"),
    ("unpack", "private key", 1, "key 1 of the trusted keys file %s is a private key: private keys do not belong "
                                 "on a box"),
])
def test_a_bad_key_is_one_clear_line(model, keys, tmp_path, command, how, status, message):
    bad = bad_key(tmp_path, keys, how)
    run_kx("pack", *(model + [tmp_path / "c.kx", "--sign", keys / "op"]), root_path=tmp_path)
    env = None
    if command == "pack --sign":
        args = ["pack"] + model + [tmp_path / "new.kx", "--sign", bad]
    elif command == "verify --key":
        args = ["verify", tmp_path / "c.kx", "--key", bad]
    else:
        args = ["unpack", tmp_path / "c.kx", "-o", tmp_path / "out"]
        env = kx_env(tmp_path, KX_TRUSTED_KEYS=str(bad))
    result = run_kx(*args, root_path=tmp_path, env=env)
    assert_one_line_error(result, status)
    assert message.replace("%r", repr(str(bad))).replace("%s", str(bad)) in result.stderr
    assert not (tmp_path / "new.kx").exists() and not (tmp_path / "out").exists()


@pytest.mark.parametrize("signed, status", [(False, 1), (True, 0)])
def test_unpack_follows_the_trust_policy_of_the_environment(model, keys, tmp_path, signed, status):
    run_kx("pack", *(model + [tmp_path / "c.kx"] + (["--sign", keys / "op"] if signed else [])), root_path=tmp_path)
    result = run_kx("unpack", tmp_path / "c.kx", "-o", tmp_path / "out", root_path=tmp_path,
                    env=kx_env(tmp_path, KX_TRUSTED_KEYS=str(keys / "op.pub")))
    if status:
        assert_one_line_error(result, status)
        assert "is not signed, and the trust policy (KX_TRUSTED_KEYS=" in result.stderr
        assert not (tmp_path / "out").exists()
    else:
        assert result.returncode == 0, result.stderr
        assert sorted(os.listdir(str(tmp_path / "out"))) == ["c.cfg", "c.names", "c.weights"]


def test_sign_and_no_seal_together_are_a_usage_error(model, keys, tmp_path):
    result = run_kx("pack", *(model + [tmp_path / "c.kx", "--no-seal", "--sign", keys / "op"]), root_path=tmp_path)
    assert_one_line_error(result, 2)
    assert not (tmp_path / "c.kx").exists()


@pytest.mark.parametrize("cut, line", [
    (5150 + 20, "seal           damaged: it is cut off after 20 of 45 bytes"),
    (5150 + 3, "seal           damaged: it is cut off after 3 bytes"),
])
def test_info_and_unpack_of_a_damaged_seal(model, tmp_path, cut, line):
    run_kx("pack", *(model + [tmp_path / "c.kx"]), root_path=tmp_path)
    (tmp_path / "c.kx").write_bytes((tmp_path / "c.kx").read_bytes()[:cut])
    info = run_kx("info", tmp_path / "c.kx", root_path=tmp_path)
    assert info.returncode == 1 and line in info.stdout.splitlines() and "cannot be unpacked" in info.stdout
    assert_one_line_error(run_kx("unpack", tmp_path / "c.kx", root_path=tmp_path), 1)
    verified = run_kx("verify", tmp_path / "c.kx", root_path=tmp_path)
    assert verified.returncode == 1 and "has a damaged seal: it is cut off" in verified.stdout


def joined(keys, how):
    """A file of trusted keys made with cat: other's, then op's."""
    other, op = (keys / "other.pub").read_text(), (keys / "op.pub").read_text()
    if how == "cat of kx keygen's files":
        return other + op
    other = other.rstrip("\n")  # as kx keygen wrote its files before
    if how == "glued PEM boundaries":
        return other + op
    return other + ECC.import_key(op).export_key(format="OpenSSH") + "\n"


@pytest.mark.parametrize("how", ["cat of kx keygen's files", "glued PEM boundaries", "glued to an OpenSSH line"])
def test_a_trusted_keys_file_joined_with_cat_holds_every_key(model, keys, tmp_path, how):
    assert (keys / "op.pub").read_text().endswith("-----END PUBLIC KEY-----\n")
    trusted = tmp_path / "trusted"
    trusted.write_text(joined(keys, how))
    run_kx("pack", *(model + [tmp_path / "c.kx", "--sign", keys / "op"]), root_path=tmp_path)

    verified = run_kx("verify", tmp_path / "c.kx", "--key", trusted, root_path=tmp_path)
    assert verified.returncode == 0 and verified.stdout.rstrip().endswith(", trusted"), verified.stdout
    unpacked = run_kx("unpack", tmp_path / "c.kx", "-o", tmp_path / "out", root_path=tmp_path,
                      env=kx_env(tmp_path, KX_TRUSTED_KEYS=str(trusted)))
    assert unpacked.returncode == 0, unpacked.stderr


def test_verify_without_keys_says_no_trust_was_checked_and_the_command_that_checks_it(model, keys, tmp_path):
    run_kx("pack", *(model + [tmp_path / "c.kx", "--sign", keys / "other"]), root_path=tmp_path)
    verified = run_kx("verify", tmp_path / "c.kx", root_path=tmp_path)
    assert verified.returncode == 0, verified.stderr
    lines = verified.stdout.splitlines()
    assert len(lines) == 2 and "signed by key" in lines[0] and "trusted" not in lines[0]
    assert "no trust was checked" in lines[1]
    command = lines[1].split("Check the key with: ")[1].split(" (or set")[0]
    assert command == "kx verify %s --key TRUSTED.pub" % (tmp_path / "c.kx")
    # The command it gives, with the operator's key: the stranger's signature is refused.
    checked = run_kx(*command.split()[1:-1] + [keys / "op.pub"], root_path=tmp_path)
    assert checked.returncode == 1 and "does not hold" in checked.stdout


def test_a_trusted_seal_grafted_onto_other_content_is_not_called_trusted(model, keys, tmp_path):
    run_kx("pack", *(model + [tmp_path / "a.kx", "--sign", keys / "op"]), root_path=tmp_path)
    with open(model[1], "ab") as f:
        f.write(b"other weights")
    run_kx("pack", *(model + [tmp_path / "b.kx", "--sign", keys / "op"]), root_path=tmp_path)
    a, b = (tmp_path / "a.kx").read_bytes(), (tmp_path / "b.kx").read_bytes()
    (tmp_path / "grafted.kx").write_bytes(a[:-141] + b[-141:])

    verified = run_kx("verify", tmp_path / "grafted.kx", "--key", keys / "op.pub", root_path=tmp_path)
    assert verified.returncode == 1
    assert "sealed, DAMAGED, signed by key" in verified.stdout and ", trusted" not in verified.stdout
    document = json.loads(run_kx("verify", "--json", tmp_path / "grafted.kx", "--key", keys / "op.pub",
                                 root_path=tmp_path).stdout)
    assert document["intact"] is False and document["trusted"] is False and document["ok"] is False
