/*
 * Keeps a record, for each kx_container object, of the files it unpacked, along with descriptors
 * that hold them open, in a process-wide map keyed by the object's address. remember_unpacked
 * replaces an object's earlier set. The first time, it attaches a weak reference whose callback
 * drops the entry and closes its descriptors when the object goes. unpacked_by checks by device
 * and inode that a path is still that file, and forget_unpacked closes and drops an object's
 * entries for a path.
 */
#include "unpacked_files.h"

#include <sys/stat.h>
#include <unistd.h>

#include <unordered_map>

namespace kx_container {

namespace {

// One entry per living object with unpacked files; a weak reference drops
// it when the object goes.  Kept out of the instance's attributes, which are
// the host's to read and write.  Guarded by the GIL.
struct Entry {
    py::object watch;
    std::vector<Pinned> files;

    void release() {
        for (const Pinned &file : files) ::close(file.fd);
        files.clear();
    }
};

std::unordered_map<PyObject *, Entry> &registry() {
    static auto *entries = new std::unordered_map<PyObject *, Entry>();  // lives as long as the process
    return *entries;
}

void drop(PyObject *owner) {
    auto found = registry().find(owner);
    if (found == registry().end()) return;
    found->second.release();
    registry().erase(found);
}

bool same_file(int fd, const std::string &path) {
    struct stat held, named;
    // lstat, so that a link put at the path does not count as the held file.
    return ::fstat(fd, &held) == 0 && ::lstat(path.c_str(), &named) == 0 && held.st_dev == named.st_dev &&
           held.st_ino == named.st_ino;
}

}  // namespace

void remember_unpacked(py::handle owner, const std::vector<Pinned> &files) {
    auto &entries = registry();
    auto found = entries.find(owner.ptr());
    if (found == entries.end()) {
        PyObject *key = owner.ptr();
        // Captures the bare pointer, so the callback does not keep the owner alive.
        py::cpp_function forget_owner([key](py::handle) { drop(key); });
        py::object watch = py::reinterpret_steal<py::object>(PyWeakref_NewRef(owner.ptr(), forget_owner.ptr()));
        if (!watch) {
            for (const Pinned &file : files) ::close(file.fd);
            throw py::error_already_set();
        }
        found = entries.emplace(key, Entry{watch, {}}).first;
    }
    found->second.release();
    found->second.files = files;
}

bool unpacked_by(py::handle owner, const std::string &path) {
    auto found = registry().find(owner.ptr());
    if (found == registry().end()) return false;
    for (const Pinned &file : found->second.files)
        if (file.path == path && same_file(file.fd, path)) return true;
    return false;
}

void forget_unpacked(py::handle owner, const std::string &path) {
    auto found = registry().find(owner.ptr());
    if (found == registry().end()) return;
    auto &files = found->second.files;
    for (auto it = files.begin(); it != files.end();) {
        if (it->path == path) {
            ::close(it->fd);
            it = files.erase(it);
        } else {
            ++it;
        }
    }
}

}  // namespace kx_container
