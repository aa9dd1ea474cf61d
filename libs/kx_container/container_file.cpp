// File layout, in order: version (1 byte), version_rev (1 byte), then the
// configuration, weights and names sections, each behind a 4-byte length in
// the machine's byte order, and for version 0x11 the description section the
// same way.  The weights are the bulk of a container and only their first
// `firstBytes` bytes pass through the cipher, so the rest is streamed file
// to file (hashed_copy.h), without the GIL; nothing else here is larger than
// a few kilobytes.
// A container cut short is an error.  Bytes after its last section are
// ignored, unless they are a seal (seal.h): a sealed container is unpacked
// only once the digest of what was read matches, and a trust policy takes
// only containers signed by one of its keys.

#include "container_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

#include "container_target.h"
#include "file_io.h"
#include "hashed_copy.h"
#include "pyglue/module_globals.h"
#include "pyglue/os_error.h"
#include "pyglue/plain_class.h"
#include "pyglue/python_ops.h"
#include "seal.h"
#include "section_cipher.h"
#include "unpacked_files.h"
#include "work_pacer.h"

namespace kx_container {

namespace py = pybind11;
using pyglue::check_os;
using pyglue::global;

namespace {

const char kDescribedVersion = 0x11;

// sys.byteorder, as int.to_bytes and int.from_bytes take it.
bool little_endian_machine() {
    py::object order = global("sys").attr("byteorder");
    if (py::str("little").equal(order)) return true;
    if (py::str("big").equal(order)) return false;
    throw py::value_error("byteorder must be either 'little' or 'big'");
}

std::string length_field(std::uint64_t length, bool little) {
    if (length > 0xFFFFFFFFull) {
        PyErr_SetString(PyExc_OverflowError, "int too big to convert");
        throw py::error_already_set();
    }
    std::string field(4, '\0');
    for (int i = 0; i < 4; ++i)
        field[little ? i : 3 - i] = static_cast<char>((length >> (8 * i)) & 0xFF);
    return field;
}

// int.from_bytes of a length field.
std::uint64_t length_value(const std::string &field, bool little) {
    std::uint64_t value = 0;
    const std::size_t n = field.size();
    for (std::size_t i = 0; i < n; ++i) {
        auto byte = static_cast<unsigned char>(field[little ? n - 1 - i : i]);
        value = (value << 8) | byte;
    }
    return value;
}

bool is_described(const std::string &version) {
    return version.size() == 1 && version[0] == kDescribedVersion;
}

// The weights section as a plan: `head` is the padded start up to the split,
// already enciphered; the rest is `tail_size` bytes of the input from
// `tail_offset` on, then `tail_spaces` pad spaces.
struct WeightsPlan {
    std::uint64_t section_size = 0;
    std::string head;
    std::uint64_t tail_offset = 0;
    std::uint64_t tail_size = 0;
    std::uint64_t tail_spaces = 0;
};

WeightsPlan plan_weights(py::handle self, kxio::Input &weights, py::handle path) {
    WeightsPlan plan;
    std::uint64_t size = 0;
    check_os(weights.size(size), path);
    plan.section_size = padded_size(size);
    const std::uint64_t split = split_point(self, plan.section_size);
    WorkPacer pace;
    int err;
    {
        py::gil_scoped_release unlocked;
        err = weights.read_at(0, std::min(split, size), plan.head, pace);
    }
    check_work(err, path, {&pace});
    plan.head.resize(static_cast<std::size_t>(split), ' ');
    py::object cipher = new_cipher(self);
    plan.head = std::string(apply_cipher(cipher, "encrypt", plan.head.data(), plan.head.size()));
    plan.tail_offset = split;
    plan.tail_size = split < size ? size - split : 0;
    plan.tail_spaces = plan.section_size - std::max(split, size);
    return plan;
}

// The second item of what `self.encrypt(...)` or `self.encrypt_json(...)` returned.
std::string section_of(py::object encrypted) { return bytes_of(encrypted[py::int_(1)]); }

std::string decipher(py::handle cipher, const std::string &data) {
    return std::string(apply_cipher(cipher, "decrypt", data.data(), data.size()));
}

// bytes.decode("utf-8"): the interpreter's own UnicodeDecodeError on bad input.
py::object decode_utf8(const std::string &data) {
    return pyglue::checked(PyUnicode_DecodeUTF8(data.data(), static_cast<Py_ssize_t>(data.size()), "strict"));
}

// hash.update(data), without copying `data`.
void feed(py::handle hash, const std::string &data) {
    py::object view = pyglue::checked(PyMemoryView_FromMemory(const_cast<char *>(data.data()),
                                                              static_cast<Py_ssize_t>(data.size()), PyBUF_READ));
    hash.attr("update")(view);
}

[[noreturn]] void raise_value_error(const std::string &message) {
    PyErr_SetString(PyExc_ValueError, message.c_str());
    throw py::error_already_set();
}

std::string repr_of(py::handle value) { return py::repr(value).cast<std::string>(); }

void createContainer(py::object self, py::object cfg_path, py::object weight_path,
                     py::object names_path, py::object c_path, py::object json_content, py::object seal,
                     py::object signing_key) {
    pyglue::print("creating container...");
    self.attr("cfg_path") = cfg_path;
    self.attr("weight_path") = weight_path;
    self.attr("names_path") = names_path;
    // A signed container is sealed; the key is checked before any file is read.
    const bool sealed = pyglue::truth(seal) || !signing_key.is_none();
    py::object key = signing_key.is_none() ? py::none() : private_key(signing_key);

    // Everything that can fail on content is done before c_path is touched.
    const std::string version = bytes_of(self.attr("version"));
    const std::string version_rev = bytes_of(self.attr("version_rev"));
    const bool little = little_endian_machine();

    const std::string cfg = section_of(self.attr("encrypt")(self.attr("cfg_path")));

    // The weights are the bulk of the container: only their head goes through
    // the cipher here, the rest is copied file to file below.  A stream has
    // no size to plan with, so it is spooled first, at most as far as a
    // section can hold.
    py::object weights_path_attr = self.attr("weight_path");
    const std::string weights_path = fs_path(weights_path_attr);
    WorkPacer spool_pace(self, py::none());
    kxio::Input weights;
    int err;
    {
        py::gil_scoped_release unlocked;
        err = weights.open(weights_path, spool_pace);
        if (!err && weights.stream()) err = weights.fill_all(kxio::kSectionLimit);
        if (!err && weights.stream()) err = spool_pace.now();
    }
    check_work(err, weights_path_attr, {&spool_pace});
    const WeightsPlan plan = plan_weights(self, weights, weights_path_attr);

    const std::string names = section_of(self.attr("encrypt")(self.attr("names_path")));
    // extractContainer reads the names as UTF-8: a container it could never
    // read back is not written.
    decode_utf8(decipher(new_cipher(self), names));

    std::string description;
    if (is_described(version)) {
        // JSON text, so every JSON value round-trips; a mapping JSON cannot
        // hold fails here, before anything is written.
        py::object text = global("json").attr("dumps")(json_content);
        description = section_of(self.attr("encrypt_json")(text));
    }

    const std::string cfg_length = length_field(cfg.size(), little);
    const std::string weight_length = length_field(plan.section_size, little);
    const std::string names_length = length_field(names.size(), little);
    const std::string json_length = length_field(description.size(), little);

    // The pieces in file order around the weights' stored part, which is
    // copied from the weights file.
    const std::string spaces(static_cast<std::size_t>(plan.tail_spaces), ' ');
    std::vector<const std::string *> before = {&version, &version_rev, &cfg_length, &cfg, &weight_length,
                                               &plan.head};
    std::vector<const std::string *> after = {&spaces, &names_length, &names};
    if (is_described(version)) {
        after.push_back(&json_length);
        after.push_back(&description);
    }
    py::object hash = sealed ? new_digest() : py::none();
    if (sealed)
        for (const std::string *piece : before) feed(hash, *piece);

    WorkPacer pace;
    WorkPacer weights_pace(self, py::int_(plan.section_size));
    const std::string target_path = fs_path(c_path);
    kxio::Target target;
    {
        py::gil_scoped_release unlocked;
        err = target.open(target_path, pace);
        for (const std::string *piece : before)
            if (!err) err = kxio::write_all(target.sink(), piece->data(), piece->size(), piece == &plan.head ? weights_pace : pace);
        if (!err && !sealed)
            err = kxio::copy_range(weights.fd(), plan.tail_offset, target.sink(), plan.tail_size, weights_pace);
    }
    check_work(err, c_path, {&pace, &weights_pace});
    std::string trailer;
    if (sealed) {
        // The digest is of the very bytes written: they pass through one buffer.
        hashed_copy(hash, weights.fd(), plan.tail_offset, &target.sink(), plan.tail_size, weights_pace,
                    weights_path_attr, c_path);
        for (const std::string *piece : after) feed(hash, *piece);
        trailer = make_seal(digest_of(hash), key);
    }
    after.push_back(&trailer);
    {
        py::gil_scoped_release unlocked;
        for (const std::string *piece : after)
            if (!err) err = kxio::write_all(target.sink(), piece->data(), piece->size(), piece == &spaces ? weights_pace : pace);
        if (!err) err = weights_pace.now();
        if (!err) err = target.commit(pace);
    }
    check_work(err, c_path, {&pace, &weights_pace});
    pyglue::print("done.");
}

// A container that ends before a field does; its message names the field.
struct Cut {
    std::string message;
};

// Reads the container's fields in order.  A field shorter than the format
// says means the container was cut (Cut).  What is taken is also kept, in
// `record`, for the digest.
class FieldReader {
public:
    FieldReader(kxio::Input &input, py::handle path, WorkPacer &spool_pace)
        : input_(input), path_(path), spool_pace_(spool_pace) {}

    std::string take(std::uint64_t count, const char *field) {
        std::string data = read(offset_, count);
        if (data.size() < count) truncated(field, data.size(), count);
        offset_ += count;
        if (record) record->append(data);
        return data;
    }
    // Up to `count` bytes from `offset`, leaving the reading position alone.
    std::string read(std::uint64_t offset, std::uint64_t count) {
        std::string data;
        int err;
        {
            py::gil_scoped_release unlocked;
            err = input_.read_at(offset, count, data, pace_);
        }
        check_work(err, path_, {&pace_, &spool_pace_});
        return data;
    }
    // Passes over `count` bytes, which must all be there.
    void skip(std::uint64_t count, const char *field) {
        std::uint64_t size = 0;
        int err;
        {
            py::gil_scoped_release unlocked;
            err = input_.fill(offset_ + count);
            if (!err) err = input_.size(size);
        }
        check_work(err, path_, {&pace_, &spool_pace_});
        const std::uint64_t held = offset_ < size ? std::min(count, size - offset_) : 0;
        if (held < count) truncated(field, held, count);
        offset_ += count;
    }
    // What can be read now; for a stream, after filling up to `end`.
    std::uint64_t size(std::uint64_t end) {
        std::uint64_t size = 0;
        int err;
        {
            py::gil_scoped_release unlocked;
            err = input_.fill(end);
            if (!err) err = input_.size(size);
        }
        check_work(err, path_, {&pace_, &spool_pace_});
        return size;
    }
    std::uint64_t offset() const { return offset_; }
    bool stream() const { return input_.stream(); }

    std::string *record = nullptr;

private:
    [[noreturn]] static void truncated(const char *field, std::uint64_t held, std::uint64_t count) {
        char text[160];
        std::snprintf(text, sizeof text, "container is truncated in the %s: %llu of %llu bytes", field,
                      static_cast<unsigned long long>(held), static_cast<unsigned long long>(count));
        throw Cut{text};
    }

    kxio::Input &input_;
    py::handle path_;
    WorkPacer &spool_pace_;
    WorkPacer pace_;
    std::uint64_t offset_ = 0;
};

// The sections as stored (enciphered), and every byte of the container
// around the weights' stored part, as read.
struct Contents {
    std::string version;
    std::string cfg, weights_head, names, description;
    std::string before_tail;  // from the start to the weights' stored part
    std::string after_tail;   // from the weights' end to the last section's end
    std::uint64_t weights_start = 0, weight_length = 0, split = 0, end = 0;
    std::vector<const std::string *> have;  // cfg, weights_head, names: those read so far
};

// Fills `c` field by field, so that a cut leaves what was read before it.
void read_contents(py::handle self, FieldReader &reader, bool little, Contents &c) {
    reader.record = &c.before_tail;
    c.version = reader.take(2, "header").substr(0, 1);  // version, then version_rev (not used)
    c.cfg = reader.take(length_value(reader.take(4, "configuration length"), little), "configuration section");
    c.have.push_back(&c.cfg);
    c.weight_length = length_value(reader.take(4, "weights length"), little);
    c.weights_start = reader.offset();
    reader.skip(c.weight_length, "weights section");
    c.split = split_point(self, c.weight_length);
    c.weights_head = reader.read(c.weights_start, c.split);
    c.have.push_back(&c.weights_head);
    c.before_tail += c.weights_head;
    reader.record = &c.after_tail;
    c.names = reader.take(length_value(reader.take(4, "names length"), little), "names section");
    c.have.push_back(&c.names);
    if (is_described(c.version))
        c.description =
            reader.take(length_value(reader.take(4, "description length"), little), "description section");
    reader.record = nullptr;
    c.end = reader.offset();
}

// Where a seal that ends the input begins (`size` + 1 if none does).
std::uint64_t seal_ending(FieldReader &reader, std::uint64_t size) {
    const std::uint64_t count = std::min<std::uint64_t>(size, kMaxSealSize);
    return seal_at_end(reader.read(size - count, count), size);
}

// A container read and its seal judged, before anything is unpacked.
struct Checked {
    Contents contents;
    Seal seal;
    std::string refusal;  // why the trust policy refuses it, if it does
};

// Reads the fields and what follows them.  A damaged seal, or a seal that
// does not begin where the sections end, is raised at once; a refusal of
// the trust policy is left to the caller.
Checked check_container(py::handle self, py::handle c_path, FieldReader &reader) {
    Checked out;
    const bool little = little_endian_machine();
    const std::string name = repr_of(c_path);
    try {
        read_contents(self, reader, little, out.contents);
    } catch (const Cut &cut) {
        // A seal at the end means the lengths, not the file, are wrong.
        const std::uint64_t size = reader.size(0);
        const std::uint64_t seal_start = seal_ending(reader, size);
        if (seal_start <= size)
            raise_value_error("container " + name + " is damaged: its sections run past its seal (" +
                              cut.message.substr(cut.message.find("truncated in ") + 13) + ")");
        // What was read before the cut fails first, as it always has: a
        // section the cipher refuses, names that are not UTF-8.
        const Contents &c = out.contents;
        for (const std::string *section : c.have) {
            const std::string plain = decipher(new_cipher(self), *section);
            if (section == &c.names) decode_utf8(plain);
        }
        raise_value_error(cut.message);
    }
    const std::uint64_t end = out.contents.end;
    const std::uint64_t size = reader.size(end + kMaxSealSize + 1);
    const std::uint64_t total = size > end ? size - end : 0;
    Trailing trailing = read_trailing(reader.read(end, std::min<std::uint64_t>(total, kMaxSealSize + 1)), total);
    if (trailing.kind == Trailing::damaged_seal)
        raise_value_error("container " + name + " has a damaged seal: " + trailing.problem);
    // Other bytes are ignored, unless the input ends in a seal elsewhere: then
    // a length field or the version byte was changed.  A stream is looked at
    // only as far as it was read.
    if (trailing.kind == Trailing::other && (!reader.stream() || total <= kMaxSealSize)) {
        const std::uint64_t seal_start = seal_ending(reader, size);
        if (seal_start <= size) {
            char text[160];
            std::snprintf(text, sizeof text, "its sections end at byte %llu, its seal begins at byte %llu",
                          static_cast<unsigned long long>(end), static_cast<unsigned long long>(seal_start));
            raise_value_error("container " + name + " is damaged: " + text);
        }
    }
    out.seal = trailing.found;
    if (out.seal.is_signed && !signature_holds(out.seal))
        raise_value_error("container " + name + " has a damaged seal: its signature does not verify");
    const Policy policy = trust_policy(self);
    if (policy.on) {
        if (!out.seal.is_signed) {
            out.refusal = "container " + name + (out.seal.present ? " is not signed" : " has no seal") +
                          ", and the trust policy (" + policy.source + ") takes only containers signed by its keys";
        } else if (std::find(policy.keys.begin(), policy.keys.end(), out.seal.key) == policy.keys.end()) {
            out.refusal = "container " + name + " is signed by key " + key_id(out.seal.key) +
                          ", which the trust policy (" + policy.source + ") does not hold";
        }
    }
    return out;
}

// After the digest of every byte before the seal was taken.
void check_digest(py::handle hash, const Seal &seal, py::handle c_path) {
    if (digest_of(hash) != seal.digest)
        raise_value_error("container " + repr_of(c_path) + " is damaged: its content does not match its seal");
}

// One unpacked file, written unnamed and named only when all three are
// complete: a failure or a signal on the way leaves none of them.
struct UnpackedFile {
    py::object name;  // the tmp_ attribute
    std::string path;
    kxio::NewFile file;
    kxio::Sink sink;
};

void start_unpacked(UnpackedFile &out, const std::string &data, WorkPacer &pace) {
    int err;
    {
        py::gil_scoped_release unlocked;
        // Deciphered model in a shared directory: a new file of our own, never
        // one that someone placed (or linked) there before.
        err = out.file.create(kxio::directory_of(out.path), out.path, 0600);
        out.sink.fd = out.file.fd();
        if (!err) err = kxio::write_all(out.sink, data.data(), data.size(), pace);
    }
    check_work(err, out.name, {&pace});
}

// A descriptor that holds the file just named `path` (open as `fd`) for
// cleanup to know it by; EEXIST if the name already leads elsewhere.
int pin_file(const std::string &path, int fd, int &pin) {
    pin = ::open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (pin < 0) return errno;
    struct stat written, named;
    if (::fstat(fd, &written) != 0 || ::fstat(pin, &named) != 0) return errno;
    return written.st_dev == named.st_dev && written.st_ino == named.st_ino ? 0 : EEXIST;
}

void extractContainer(py::object self, py::object c_path) {
    pyglue::print("MORVANEL TRT-DQX-MODEL LOADING");
    py::object os = global("os");
    py::object stamp = py::str(global("time").attr("time")());
    py::object join = os.attr("path").attr("join");
    UnpackedFile unpacked[3];
    const char *const attributes[] = {"tmp_cfg", "tmp_weight", "tmp_names"};
    const char *const suffixes[] = {"cache1", "cachedisk1", "cachemem1"};
    for (int i = 0; i < 3; ++i) {
        unpacked[i].name = join("/tmp", stamp + py::str(suffixes[i]));
        self.attr(attributes[i]) = unpacked[i].name;
    }

    const std::string container_path = fs_path(c_path);
    WorkPacer spool_pace(self, py::none());
    kxio::Input container;
    int err;
    {
        py::gil_scoped_release unlocked;
        err = container.open(container_path, spool_pace);
    }
    check_work(err, c_path, {&spool_pace});
    FieldReader reader(container, c_path, spool_pace);

    // Every section is read and checked before any file is written, so a
    // damaged or refused container leaves nothing behind.  A sealed one is
    // checked while its weights are copied to files that have no name yet.
    const Checked checked = check_container(self, c_path, reader);
    if (!checked.refusal.empty()) raise_value_error(checked.refusal);
    const Contents &c = checked.contents;
    const bool sealed = checked.seal.present;
    const std::string cfg = decipher(new_cipher(self), c.cfg);
    const std::string weights_head = decipher(new_cipher(self), c.weights_head);
    std::string names;
    auto read_text = [&] {
        names = decipher(new_cipher(self), c.names);
        decode_utf8(names);
        if (is_described(c.version)) {
            const std::string text = decipher(new_cipher(self), c.description);
            py::object meta = global("json").attr("loads")(decode_utf8(text));
            pyglue::print(meta);
            pyglue::print(py::str("META-INFORMATION:") + py::str(meta));
            self.attr("meta") = meta;
        }
    };
    // Unsealed, a bad text fails before the copy, as it always has; sealed,
    // the seal speaks first.
    if (!sealed) read_text();
    if (container.stream()) check_work(spool_pace.now(), c_path, {&spool_pace});

    for (UnpackedFile &file : unpacked) file.path = fs_path(file.name);
    WorkPacer pace;
    start_unpacked(unpacked[0], cfg, pace);
    WorkPacer weights_pace(self, py::int_(c.weight_length));
    start_unpacked(unpacked[1], weights_head, weights_pace);
    const std::uint64_t tail_start = c.weights_start + c.split;
    const std::uint64_t tail_size = c.weight_length - c.split;
    if (sealed) {
        py::object hash = new_digest();
        feed(hash, c.before_tail);
        hashed_copy(hash, container.fd(), tail_start, &unpacked[1].sink, tail_size, weights_pace, c_path,
                    unpacked[1].name);
        check_work(weights_pace.now(), unpacked[1].name, {&weights_pace});
        feed(hash, c.after_tail);
        check_digest(hash, checked.seal, c_path);
        read_text();
    } else {
        piped_copy(container.fd(), tail_start, unpacked[1].sink, tail_size, weights_pace, c_path, unpacked[1].name);
        check_work(weights_pace.now(), unpacked[1].name, {&weights_pace});
    }
    // The names were checked as UTF-8 above; their bytes are the UTF-8 text.
    start_unpacked(unpacked[2], names, pace);

    std::vector<Pinned> pins;
    for (UnpackedFile &file : unpacked) {
        int pin = -1;
        {
            py::gil_scoped_release unlocked;
            err = file.file.link_as(file.path);
            if (!err) err = pin_file(file.path, file.file.fd(), pin);
            if (!err) err = file.file.handle().close();
        }
        if (pin >= 0) pins.push_back({file.path, pin});
        if (err) {
            for (const Pinned &held : pins) ::close(held.fd);
            check_os(err, file.name);
        }
    }
    for (UnpackedFile &file : unpacked) file.file.keep();
    remember_unpacked(self, pins);
    pyglue::print("done.");
}

// What `kx verify` reports: the seal, the digest and the policy's verdict,
// without unpacking anything.  Damage and refusals are told in "problem";
// only a container that cannot be read raises.
py::dict verifyContainer(py::object self, py::object c_path) {
    py::dict report;
    report["sealed"] = false;
    report["signed"] = false;
    report["key_id"] = py::none();
    report["intact"] = py::none();
    report["trusted"] = py::none();
    report["problem"] = py::none();

    const std::string container_path = fs_path(c_path);
    WorkPacer spool_pace(self, py::none());
    kxio::Input container;
    int err;
    {
        py::gil_scoped_release unlocked;
        err = container.open(container_path, spool_pace);
    }
    check_work(err, c_path, {&spool_pace});
    FieldReader reader(container, c_path, spool_pace);
    try {
        const Checked checked = check_container(self, c_path, reader);
        const Seal &seal = checked.seal;
        report["sealed"] = seal.present;
        report["signed"] = seal.is_signed;
        if (seal.is_signed) report["key_id"] = key_id(seal.key);
        const Policy policy = trust_policy(self);
        bool intact = true;
        if (seal.present) {
            const Contents &c = checked.contents;
            py::object hash = new_digest();
            feed(hash, c.before_tail);
            WorkPacer pace(self, py::int_(c.weight_length));
            hashed_copy(hash, container.fd(), c.weights_start + c.split, nullptr, c.weight_length - c.split, pace,
                        c_path, c_path);
            feed(hash, c.after_tail);
            intact = digest_of(hash) == seal.digest;
            report["intact"] = intact;
            if (!intact)
                report["problem"] = "container " + repr_of(c_path) + " is damaged: its content does not match its seal";
        }
        // A trusted key's seal grafted onto other content vouches for nothing.
        if (policy.on) report["trusted"] = checked.refusal.empty() && intact;
        if (!checked.refusal.empty() && report["problem"].is_none()) report["problem"] = checked.refusal;
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_ValueError)) throw;
        report["intact"] = false;
        report["problem"] = py::str(e.value());
    }
    return report;
}

// Removes the files this object unpacked under the tmp_ names, and nothing
// that someone else put there.
void cleanup(py::object self) {
    py::object os = global("os");
    for (const char *name : {"tmp_cfg", "tmp_weight", "tmp_names"}) {
        py::object path = self.attr(name);
        if (!pyglue::truth(os.attr("path").attr("exists")(path))) continue;
        const std::string file = fs_path(path);
        if (!unpacked_by(self, file)) continue;
        os.attr("remove")(path);
        forget_unpacked(self, file);
    }
}

}  // namespace

void register_container_file(py::object &cls) {
    pyglue::def_method(cls, "createContainer", &createContainer, py::arg("cfg_path"),
                       py::arg("weight_path"), py::arg("names_path"), py::arg("c_path"),
                       py::arg("json_content") = py::dict(), py::arg("seal") = false,
                       py::arg("signing_key") = py::none());
    pyglue::def_method(cls, "extractContainer", &extractContainer, py::arg("c_path"));
    pyglue::def_method(cls, "cleanup", &cleanup);
    pyglue::def_method(cls, "verifyContainer", &verifyContainer, py::arg("c_path"));
}

}  // namespace kx_container
