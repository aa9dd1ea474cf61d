#include "unpacked_files.h"

#include <sys/stat.h>

#include <unordered_map>
#include <vector>

namespace kx_container {

namespace {

struct Unpacked {
    std::string path;
    dev_t device;
    ino_t inode;
};

// One entry per living object that unpacked something; a weak reference
// drops it when the object goes.  Kept out of the instance's attributes,
// which are the host's to read and write.  Guarded by the GIL.
struct Entry {
    py::object watch;
    std::vector<Unpacked> files;
};

std::unordered_map<PyObject *, Entry> &registry() {
    static auto *entries = new std::unordered_map<PyObject *, Entry>();  // lives as long as the process
    return *entries;
}

}  // namespace

void remember_unpacked(py::handle owner, const std::string &path, dev_t device, ino_t inode) {
    auto &entries = registry();
    auto found = entries.find(owner.ptr());
    if (found == entries.end()) {
        PyObject *key = owner.ptr();
        py::cpp_function forget_owner([key](py::handle) { registry().erase(key); });
        py::object watch = py::reinterpret_steal<py::object>(PyWeakref_NewRef(owner.ptr(), forget_owner.ptr()));
        if (!watch) throw py::error_already_set();
        found = entries.emplace(key, Entry{watch, {}}).first;
    }
    found->second.files.push_back({path, device, inode});
}

bool unpacked_by(py::handle owner, const std::string &path) {
    auto found = registry().find(owner.ptr());
    struct stat st;
    if (found == registry().end() || ::lstat(path.c_str(), &st) != 0) return false;
    for (const Unpacked &file : found->second.files)
        if (file.path == path && file.device == st.st_dev && file.inode == st.st_ino) return true;
    return false;
}

void forget_unpacked(py::handle owner, const std::string &path) {
    auto found = registry().find(owner.ptr());
    if (found == registry().end()) return;
    auto &files = found->second.files;
    for (auto it = files.begin(); it != files.end();)
        it = it->path == path ? files.erase(it) : it + 1;
}

}  // namespace kx_container
