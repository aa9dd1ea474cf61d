// File layout, in order: version (1 byte), version_rev (1 byte), then the
// configuration, weights and names sections, each behind a 4-byte length in
// the machine's byte order, and for version 0x11 the description section the
// same way.  The weights are the bulk of a container and only their first
// `firstBytes` bytes pass through the cipher, so they are streamed file to
// file through the kernel; nothing else here is larger than a few kilobytes.
// A container cut short is an error; bytes after its last section are not
// looked at.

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
#include "pyglue/module_globals.h"
#include "pyglue/os_error.h"
#include "pyglue/plain_class.h"
#include "pyglue/python_ops.h"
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

void createContainer(py::object self, py::object cfg_path, py::object weight_path,
                     py::object names_path, py::object c_path, py::object json_content) {
    pyglue::print("creating container...");
    self.attr("cfg_path") = cfg_path;
    self.attr("weight_path") = weight_path;
    self.attr("names_path") = names_path;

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

    WorkPacer pace;
    WorkPacer weights_pace(self, py::int_(plan.section_size));
    const std::string target_path = fs_path(c_path);
    kxio::Target target;
    {
        py::gil_scoped_release unlocked;
        err = target.open(target_path, pace);
        kxio::Sink &out = target.sink();
        const std::string *head[] = {&version, &version_rev, &cfg_length, &cfg, &weight_length};
        for (const std::string *piece : head)
            if (!err) err = kxio::write_all(out, piece->data(), piece->size(), pace);
        if (!err) err = kxio::write_all(out, plan.head.data(), plan.head.size(), weights_pace);
        if (!err) err = kxio::copy_range(weights.fd(), plan.tail_offset, out, plan.tail_size, weights_pace);
        if (!err) err = kxio::write_spaces(out, static_cast<std::size_t>(plan.tail_spaces), weights_pace);
        if (!err) err = weights_pace.now();
        const std::string *rest[] = {&names_length, &names};
        for (const std::string *piece : rest)
            if (!err) err = kxio::write_all(out, piece->data(), piece->size(), pace);
        if (!err && is_described(version)) {
            err = kxio::write_all(out, json_length.data(), json_length.size(), pace);
            if (!err) err = kxio::write_all(out, description.data(), description.size(), pace);
        }
        if (!err) err = target.commit(pace);
    }
    check_work(err, c_path, {&pace, &weights_pace});
    pyglue::print("done.");
}

// Reads the container's fields in order.  A field shorter than the format
// says means the container was cut: an error that names the field.
class FieldReader {
public:
    FieldReader(kxio::Input &input, py::handle path, WorkPacer &spool_pace)
        : input_(input), path_(path), spool_pace_(spool_pace) {}

    std::string take(std::uint64_t count, const char *field) {
        std::string data = read(offset_, count);
        if (data.size() < count) truncated(field, data.size(), count);
        offset_ += count;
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
    std::uint64_t offset() const { return offset_; }

private:
    [[noreturn]] static void truncated(const char *field, std::uint64_t held, std::uint64_t count) {
        PyErr_Format(PyExc_ValueError, "container is truncated in the %s: %llu of %llu bytes", field,
                     static_cast<unsigned long long>(held), static_cast<unsigned long long>(count));
        throw py::error_already_set();
    }

    kxio::Input &input_;
    py::handle path_;
    WorkPacer &spool_pace_;
    WorkPacer pace_;
    std::uint64_t offset_ = 0;
};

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
    const bool little = little_endian_machine();

    // Every section is read, deciphered and checked before any file is
    // written, so a damaged container leaves nothing behind.
    py::object cipher = new_cipher(self);
    const std::string header = reader.take(2, "header");  // version, then version_rev (not used)
    const std::string version = header.substr(0, 1);
    const std::string cfg = decipher(
        cipher, reader.take(length_value(reader.take(4, "configuration length"), little), "configuration section"));

    cipher = new_cipher(self);
    const std::uint64_t weight_length = length_value(reader.take(4, "weights length"), little);
    const std::uint64_t weights_start = reader.offset();
    reader.skip(weight_length, "weights section");
    const std::uint64_t split = split_point(self, weight_length);
    const std::string weights_head = decipher(cipher, reader.read(weights_start, split));

    cipher = new_cipher(self);
    const std::string names =
        decipher(cipher, reader.take(length_value(reader.take(4, "names length"), little), "names section"));
    decode_utf8(names);

    if (is_described(version)) {
        cipher = new_cipher(self);
        const std::string text = decipher(
            cipher, reader.take(length_value(reader.take(4, "description length"), little), "description section"));
        py::object meta = global("json").attr("loads")(decode_utf8(text));
        pyglue::print(meta);
        pyglue::print(py::str("META-INFORMATION:") + py::str(meta));
        self.attr("meta") = meta;
    }
    if (container.stream()) check_work(spool_pace.now(), c_path, {&spool_pace});

    for (UnpackedFile &file : unpacked) file.path = fs_path(file.name);
    WorkPacer pace;
    start_unpacked(unpacked[0], cfg, pace);
    WorkPacer weights_pace(self, py::int_(weight_length));
    start_unpacked(unpacked[1], weights_head, weights_pace);
    {
        py::gil_scoped_release unlocked;
        err = kxio::copy_range(container.fd(), weights_start + split, unpacked[1].sink, weight_length - split,
                               weights_pace);
        if (!err) err = weights_pace.now();
    }
    check_work(err, unpacked[1].name, {&weights_pace});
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
                       py::arg("json_content") = py::dict());
    pyglue::def_method(cls, "extractContainer", &extractContainer, py::arg("c_path"));
    pyglue::def_method(cls, "cleanup", &cleanup);
}

}  // namespace kx_container
