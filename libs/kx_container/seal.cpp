/*
 * Reads, writes and checks the seal trailer that follows a container's last section, and works out
 * the trust policy a signed container is held to. read_trailing sorts the bytes after the last
 * section into nothing, a seal, a damaged seal or other data, and for a signed seal keeps its
 * digest, key, signature and the message the signature covers; seal_at_end finds a seal from the
 * file's last bytes instead. make_seal builds the trailer from a SHA-256 digest made with
 * new_digest and digest_of, signing with Ed25519 when given a key, and signature_holds checks such
 * a signature. trust_policy takes the trusted keys from the instance's trusted_keys or from the
 * file KX_TRUSTED_KEYS names, each reduced to 32 raw public-key bytes.
 */
#include "seal.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "file_io.h"
#include "pyglue/module_globals.h"
#include "pyglue/python_ops.h"
#include "section_cipher.h"
#include "work_pacer.h"

namespace kx_container {

using pyglue::global;

namespace {

const char kMagic[8] = {'\x89', 'K', 'X', '-', 'S', 'E', 'A', 'L'};
const std::size_t kMagicSize = sizeof kMagic;
const unsigned char kDigestFormat = 1;
const unsigned char kSignedFormat = 2;
const std::size_t kDigestSize = 32;
const std::size_t kKeySize = 32;
const std::size_t kSignatureSize = 64;
// 8 + 1 + 32 + 32 = 73: a signed seal's signature fills bytes 73 to 136 and its length field 137
// to 140, 141 bytes in all; a digest seal is 8 + 1 + 32 + 4 = 45.
const std::size_t kSignatureAt = kMagicSize + 1 + kDigestSize + kKeySize;
// A file of trusted keys is a few lines; anything much larger is not one.
const std::uint64_t kKeyFileLimit = 1 << 20;
const char *const kPolicyVariable = "KX_TRUSTED_KEYS";

// Writes the low four bytes of value, least significant first, and drops any higher bits; 45
// (0x2D) becomes the bytes 2D 00 00 00.
std::string le32(std::uint64_t value) {
    std::string field(4, '\0');
    for (int i = 0; i < 4; ++i) field[i] = static_cast<char>((value >> (8 * i)) & 0xFF);
    return field;
}

// The inverse of le32: the byte at data[3] ends up most significant. The caller must make sure
// four bytes are there to read.
std::uint64_t from_le32(const char *data) {
    std::uint64_t value = 0;
    for (int i = 3; i >= 0; --i) value = (value << 8) | static_cast<unsigned char>(data[i]);
    return value;
}

// Returns 0 for a format byte this reader does not know, and callers take 0 to mean exactly that.
std::size_t size_of_format(unsigned char format) {
    return format == kDigestFormat ? kSealSize : format == kSignedFormat ? kSignedSealSize : 0;
}

bool is_seal_size(std::uint64_t size) { return size == kSealSize || size == kSignedSealSize; }

// Sets a Python ValueError and throws error_already_set, so pybind11 passes the exception on to
// the caller in Python unchanged.
[[noreturn]] void raise_value_error(const std::string &message) {
    PyErr_SetString(PyExc_ValueError, message.c_str());
    throw py::error_already_set();
}

// The text of the exception being handled, for a one-line message.
std::string error_text(py::error_already_set &e) {
    return py::str(e.value()).cast<std::string>();
}

// Each byte becomes two lowercase digits, high nibble first, so 8 bytes give 16 characters.
std::string hex(const std::string &data) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : data) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

bool is_text(py::handle value) { return PyUnicode_Check(value.ptr()) || PyBytes_Check(value.ptr()); }

// An ECC key object from an object that may be one or its text.
py::object ecc_key(py::handle key, const std::string &what) {
    // An object that is not str or bytes is returned as it is; check_ed25519 then checks its
    // curve.
    if (!is_text(key)) return py::reinterpret_borrow<py::object>(key);
    try {
        return global("ECC").attr("import_key")(key);
    } catch (py::error_already_set &e) {
        // Only the errors import_key raises on malformed text are turned into a ValueError naming
        // `what`; any other exception passes through.
        if (!e.matches(PyExc_ValueError) && !e.matches(PyExc_TypeError) && !e.matches(PyExc_IndexError)) throw;
        raise_value_error(what + " is not a key: " + error_text(e));
    }
}

void check_ed25519(py::handle key, const std::string &what) {
    // An object with no curve attribute gives None here and fails the comparison as well.
    py::object curve = py::getattr(key, "curve", py::none());
    if (!py::str("Ed25519").equal(curve))
        raise_value_error(what + " is not an Ed25519 key" +
                          (curve.is_none() ? std::string() : " (" + py::str(curve).cast<std::string>() + ")"));
}

bool has_private(py::handle ecc) {
    py::object method = py::getattr(ecc, "has_private", py::none());
    return !method.is_none() && method().cast<bool>();
}

// A trusted key, raw.  `allow_raw`: 32 bytes are taken as the key itself.
// The text of a private key is refused: a box that holds one could sign
// containers itself, and whoever reads the box could too.
std::string raw_public_key(py::handle key, const std::string &what, bool allow_raw) {
    // Bytes are taken as a raw key only when they are exactly 32 long; the key-file path passes
    // allow_raw false, so each entry there must be key text.
    if (allow_raw && PyBytes_Check(key.ptr()) && PyBytes_GET_SIZE(key.ptr()) == static_cast<Py_ssize_t>(kKeySize))
        return bytes_of(key);
    py::object ecc = ecc_key(key, what);
    check_ed25519(ecc, what);
    if (is_text(key) && has_private(ecc))
        raise_value_error(what + " is a private key: private keys do not belong on a box; give it the public "
                                 "key (NAME.pub of kx keygen)");
    // Exported raw, 32 bytes, the same form make_seal writes into a signed seal's key field.
    return bytes_of(ecc.attr("public_key")().attr("export_key")(py::arg("format") = "raw"));
}

// `cat a.pub b.pub` of files that end without a newline glues a key's
// first line to the last line before it: every PEM boundary is made to
// stand on a line of its own again.
std::string unglued(const std::string &text) {
    std::string out;
    out.reserve(text.size() + 64);
    std::size_t at = 0;
    while (at < text.size()) {
        // A BEGIN marker in the middle of a line gets a line break before it, so
        // "...AB==-----BEGIN PUBLIC KEY-----" is split into two lines.
        if (text.compare(at, 10, "-----BEGIN") == 0 && !out.empty() && out.back() != '\n') out += '\n';
        if (text.compare(at, 8, "-----END") == 0) {
            const std::size_t close = text.find("-----", at + 8);
            const std::size_t line_end = text.find('\n', at);
            // The closing "-----" must lie on the END marker's own line. The whole marker is then
            // copied, and a newline follows it unless a line break already does.
            if (close != std::string::npos && (line_end == std::string::npos || close < line_end)) {
                out.append(text, at, close + 5 - at);
                at = close + 5;
                if (at < text.size() && text[at] != '\n' && text[at] != '\r') out += '\n';
                continue;
            }
        }
        out += text[at++];
    }
    return out;
}

// Key texts in a file of keys: PEM blocks and one-line (OpenSSH) keys;
// blank lines and lines starting with '#' are skipped.
std::vector<std::string> key_texts(const std::string &file_text) {
    const std::string text = unglued(file_text);
    std::vector<std::string> keys;
    std::string block;
    bool in_block = false;
    std::size_t at = 0;
    // `<=` lets a last line with no newline be read; after a final newline, the empty line this
    // yields is skipped.
    while (at <= text.size()) {
        std::size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(at, end - at);
        at = end + 1;
        while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) line.pop_back();
        std::size_t first = line.find_first_not_of(" \t");
        line = first == std::string::npos ? std::string() : line.substr(first);
        if (in_block) {
            // Inside a PEM block, every line is kept, blank and '#' lines too, until a line starts
            // with the END marker.
            block += line + "\n";
            if (line.compare(0, 8, "-----END") == 0) {
                keys.push_back(block);
                in_block = false;
            }
        } else if (line.compare(0, 10, "-----BEGIN") == 0) {
            block = line + "\n";
            in_block = true;
        } else if (!line.empty() && line[0] != '#') {
            // Any other line that is not blank or a comment is taken whole as a one-line key, such
            // as OpenSSH's "ssh-ed25519 AAAA...".
            keys.push_back(line);
        }
    }
    if (in_block) keys.push_back(block);  // the import names what is wrong with it
    return keys;
}

}  // namespace

Trailing read_trailing(const std::string &head, std::uint64_t total) {
    Trailing out;
    // Nothing after the last section gives kind `nothing`, with no problem text.
    if (total == 0) return out;
    const std::size_t held = head.size();
    // When fewer than 8 bytes follow, only those are compared with the start of the magic, so a
    // seal cut off after its third byte still counts as a damaged seal.
    const bool starts_like_seal = held >= kMagicSize ? std::memcmp(head.data(), kMagic, kMagicSize) == 0
                                                     : std::memcmp(head.data(), kMagic, held) == 0;
    // A seal whose magic was hit still ends in its own length.
    const bool ends_like_seal = is_seal_size(total) && held == total && from_le32(&head[held - 4]) == total;
    // Bytes that neither start nor end like a seal are data of some other kind, not a seal.
    if (!starts_like_seal && !ends_like_seal) {
        out.kind = Trailing::other;
        return out;
    }
    out.kind = Trailing::damaged_seal;
    char text[128];
    if (!starts_like_seal) {
        out.problem = "its magic is wrong";
        return out;
    }
    // With 8 bytes or fewer there is no format byte to read.
    if (total <= kMagicSize) {
        std::snprintf(text, sizeof text, "it is cut off after %llu bytes", static_cast<unsigned long long>(total));
        out.problem = text;
        return out;
    }
    const unsigned char format = static_cast<unsigned char>(head[kMagicSize]);
    const std::size_t expected = size_of_format(format);
    if (expected == 0) {
        std::snprintf(text, sizeof text, "its format %u is not one this reader knows", format);
        out.problem = text;
        return out;
    }
    // For example, format 2 with 100 bytes after the last section: "cut off after 100 of 141
    // bytes".
    if (total < expected) {
        std::snprintf(text, sizeof text, "it is cut off after %llu of %zu bytes",
                      static_cast<unsigned long long>(total), expected);
        out.problem = text;
        return out;
    }
    // The length field is the last four bytes of the expected size: offset 41 for a digest seal
    // and 137 for a signed one.
    const std::uint64_t length = from_le32(&head[expected - 4]);
    if (length != expected) {
        std::snprintf(text, sizeof text, "its length field says %llu bytes, not %zu",
                      static_cast<unsigned long long>(length), expected);
        out.problem = text;
        return out;
    }
    // A well-formed seal followed by more bytes is still called damaged, since a seal must end the
    // file.
    if (total > expected) {
        std::snprintf(text, sizeof text, "%llu bytes follow it", static_cast<unsigned long long>(total - expected));
        out.problem = text;
        return out;
    }
    out.kind = Trailing::seal;
    Seal &seal = out.found;
    seal.present = true;
    seal.is_signed = format == kSignedFormat;
    seal.digest = head.substr(kMagicSize + 1, kDigestSize);
    if (seal.is_signed) {
        seal.key = head.substr(kMagicSize + 1 + kDigestSize, kKeySize);
        seal.signature = head.substr(kSignatureAt, kSignatureSize);
        // Bytes 0 to 72 plus the length field at 137 to 140, 77 bytes, the same message make_seal
        // signs.
        seal.message = head.substr(0, kSignatureAt) + head.substr(kSignatureAt + kSignatureSize, 4);
    }
    return out;
}

std::uint64_t seal_at_end(const std::string &tail, std::uint64_t size) {
    // size + 1 can be no offset inside the file, so it stands for "no seal".
    if (tail.size() < 4) return size + 1;
    const std::uint64_t length = from_le32(&tail[tail.size() - 4]);
    // The length read must be 45 or 141 and must fit in the tail that was read.
    if (!is_seal_size(length) || length > tail.size()) return size + 1;
    const char *start = tail.data() + tail.size() - length;
    // The magic must stand where that length says the seal begins, and its format must give that
    // same length.
    if (std::memcmp(start, kMagic, kMagicSize) != 0 || size_of_format(static_cast<unsigned char>(start[kMagicSize])) != length)
        return size + 1;
    // For example, a 1000-byte file ending in a 45-byte digest seal gives 955.
    return size - length;
}

py::object new_digest() { return global("hashlib").attr("sha256")(); }

std::string digest_of(py::handle hash) { return bytes_of(hash.attr("digest")()); }

std::string make_seal(const std::string &digest, py::handle signing_key) {
    std::string seal(kMagic, kMagicSize);
    if (signing_key.is_none()) {
        seal += static_cast<char>(kDigestFormat);
        seal += digest;
        // A digest seal ends here: magic, format 1, digest and length, 45 bytes.
        seal += le32(kSealSize);
        return seal;
    }
    py::object key = private_key(signing_key);
    seal += static_cast<char>(kSignedFormat);
    seal += digest;
    seal += bytes_of(key.attr("public_key")().attr("export_key")(py::arg("format") = "raw"));
    const std::string length = le32(kSignedSealSize);
    // The signature covers every other byte of the trailer, length included (8 + 1 + 32 + 32 + 4 =
    // 77), which read_trailing rebuilds as seal.message.
    const std::string message = seal + length;
    py::object signer = global("eddsa").attr("new")(key, "rfc8032");
    const std::string signature = bytes_of(signer.attr("sign")(py::bytes(message)));
    if (signature.size() != kSignatureSize) raise_value_error("the signer gave a signature of an unexpected size");
    // The signature goes before the length, so the length stays in the last four bytes, where
    // seal_at_end looks for it.
    return seal + signature + length;
}

bool signature_holds(const Seal &seal) {
    py::object eddsa = global("eddsa");
    try {
        py::object key = eddsa.attr("import_public_key")(py::bytes(seal.key));
        eddsa.attr("new")(key, "rfc8032").attr("verify")(py::bytes(seal.message), py::bytes(seal.signature));
        return true;
    } catch (py::error_already_set &e) {
        // Not authentic, or a key that is no point of the curve.
        if (e.matches(PyExc_ValueError)) return false;
        // Any error other than ValueError is passed on and not taken as a failed check.
        throw;
    }
}

std::string key_id(const std::string &raw_key) {
    py::object hash = new_digest();
    hash.attr("update")(py::bytes(raw_key));
    // The first 8 bytes of the key's SHA-256 give a 16-character id.
    return hex(digest_of(hash).substr(0, 8));
}

std::vector<std::string> public_keys(py::handle keys, const char *what) {
    // A single key's text is refused, because iterating a str or bytes would go character by
    // character.
    if (is_text(keys)) raise_value_error(std::string(what) + " must be a list of keys, not one key's text");
    std::vector<std::string> out;
    py::iterator items;
    try {
        items = py::iter(keys);
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_TypeError)) throw;
        raise_value_error(std::string(what) + " must be a list of keys");
    }
    std::size_t index = 0;
    for (py::handle key : items) {
        // Each key is named by its position, such as "trusted_keys[2]", in any error, and may be
        // 32 raw bytes.
        out.push_back(raw_public_key(key, std::string(what) + "[" + std::to_string(index) + "]", true));
        ++index;
    }
    return out;
}

py::object checked_trusted_keys(py::handle keys) {
    if (keys.is_none()) return py::none();
    // Held as a list, so that an iterator given once still holds its keys.
    py::object held = py::reinterpret_borrow<py::object>(keys);
    if (!is_text(keys) && PyIter_Check(keys.ptr())) held = pyglue::checked(PySequence_List(keys.ptr()));
    // Called only for its checks: a bad key raises here, when the keys are given. trust_policy
    // reduces the list to raw keys again each time it is used.
    public_keys(held, "trusted_keys");
    return held;
}

py::object private_key(py::handle key) {
    py::object ecc = ecc_key(key, "signing_key");
    check_ed25519(ecc, "signing_key");
    // A public key can't sign, so only a key holding its private part is returned.
    if (!has_private(ecc))
        raise_value_error("signing_key is a public key; signing takes the private key");
    return ecc;
}

Policy trust_policy(py::handle self) {
    Policy policy;
    py::object keys = py::getattr(self, "trusted_keys", py::none());
    // The instance's keys take precedence over KX_TRUSTED_KEYS; even an empty list turns the
    // policy on, with no keys.
    if (!keys.is_none()) {
        policy.on = true;
        policy.keys = public_keys(keys, "trusted_keys");
        policy.source = "trusted_keys";
        return policy;
    }
    py::object named = global("os").attr("environ").attr("get")(kPolicyVariable);
    // An unset or empty variable leaves the policy off.
    if (named.is_none() || !PyObject_IsTrue(named.ptr())) return policy;
    const std::string path = fs_path(named);
    policy.on = true;
    policy.source = std::string(kPolicyVariable) + "=" + path;
    std::string text;
    WorkPacer pace;
    int err;
    struct stat st;
    {
        // The file is checked with stat and read with the GIL released; a stat failure's errno
        // goes to check_work, which raises OSError naming the path.
        py::gil_scoped_release unlocked;
        err = ::stat(path.c_str(), &st) == 0 ? 0 : errno;
        if (!err) err = kxio::read_whole(path, kKeyFileLimit, text, pace);
    }
    // Tested before check_work, which would report kTooLong as a section that is too long.
    if (err == kxio::kTooLong) raise_value_error("the trusted keys file " + policy.source + " is too large to be one");
    check_work(err, named, {&pace});
    // Whoever may change the file may add a key of their own.
    if (st.st_mode & 022) {
        char mode[16];
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
        raise_value_error("the trusted keys file " + policy.source + " can be changed by others (mode " + mode +
                          "); chmod go-w it");
    }
    const std::vector<std::string> texts = key_texts(text);
    // A file of only blank and '#' lines is an error, not a way to turn the policy off.
    if (texts.empty()) raise_value_error("the trusted keys file " + policy.source + " holds no key");
    // Raw bytes are not allowed from the file, and its keys are counted from 1 in messages.
    for (std::size_t i = 0; i < texts.size(); ++i)
        policy.keys.push_back(raw_public_key(py::bytes(texts[i]),
                                             "key " + std::to_string(i + 1) + " of the trusted keys file " + path,
                                             false));
    return policy;
}

}  // namespace kx_container
