// The seal: a trailer after a container's last section, which readers that
// do not know it skip as trailing bytes.  In file order:
//
//   magic       8 bytes   0x89 "KX-SEAL"
//   format      1 byte    1: digest only; 2: digest and signature
//   digest     32 bytes   SHA-256 of every byte before the trailer
//   key        32 bytes   format 2: the signing key's Ed25519 public key
//   signature  64 bytes   format 2: Ed25519 (RFC 8032) over every other
//                         byte of the trailer, the length field included
//   length      4 bytes   the trailer's own length, little-endian: 45 or 141
//
// The digest makes damage visible; the signature says who made the
// container, which a trust policy (trusted_keys, or the file that
// KX_TRUSTED_KEYS names) can require.  Cryptography is the outside
// modules' (`hashlib`, `ECC`, `eddsa`), looked up when used.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <pybind11/pybind11.h>

namespace kx_container {
namespace py = pybind11;

const std::size_t kSealSize = 45;
const std::size_t kSignedSealSize = 141;
const std::size_t kMaxSealSize = kSignedSealSize;

struct Seal {
    bool present = false;
    bool is_signed = false;
    std::string digest;     // 32 bytes
    std::string key;        // raw public key, signed seals only
    std::string signature;  // signed seals only
    std::string message;    // what the signature covers
};

// What follows a container's last section.
struct Trailing {
    enum Kind { nothing, seal, damaged_seal, other } kind = nothing;
    Seal found;
    std::string problem;  // damaged_seal: why
};

// `head`: the first bytes after the last section (up to kMaxSealSize + 1 of
// them); `total`: how many bytes follow it in all.
Trailing read_trailing(const std::string &head, std::uint64_t total);

// Where a seal that ends the file begins, judged from the file's last bytes
// (`tail`, up to kMaxSealSize of them) and its size; `size` + 1 when none does.
std::uint64_t seal_at_end(const std::string &tail, std::uint64_t size);

// A new SHA-256 object: `hashlib.sha256()`.
py::object new_digest();
std::string digest_of(py::handle hash);

// The trailer for `digest`, signed when `signing_key` is not None.
std::string make_seal(const std::string &digest, py::handle signing_key);

// Whether the signature of a signed seal holds for its key.
bool signature_holds(const Seal &seal);

// A short text naming a key: the first 8 bytes of its SHA-256, in hex.
std::string key_id(const std::string &raw_key);

// The keys a container must be signed with, empty with `on` false when no
// policy is set; `source` names where the policy comes from.
struct Policy {
    bool on = false;
    std::vector<std::string> keys;
    std::string source;
};

// From `self.trusted_keys`, else from the file KX_TRUSTED_KEYS names.
Policy trust_policy(py::handle self);

// The raw public keys of `keys` (ECC key objects, their PEM or OpenSSH text,
// or 32 raw bytes); ValueError naming `what` for one that is not Ed25519.
std::vector<std::string> public_keys(py::handle keys, const char *what);

// The private key `key` (an ECC key object or its text), checked.
py::object private_key(py::handle key);

// `trusted_keys` as the constructor keeps it: None, or the keys checked
// (an iterator is read into a list); ValueError naming a bad one.
py::object checked_trusted_keys(py::handle keys);

}  // namespace kx_container
