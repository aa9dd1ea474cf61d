// What each kx_container object unpacked, so that cleanup removes those
// files and never one that another process or object put under the same
// name (after a failed extraction, or after ours was removed).  Each file is
// held open until cleanup, so that its inode, by which it is known, cannot
// be reused for another file meanwhile.
#pragma once

#include <string>
#include <vector>

#include <pybind11/pybind11.h>

namespace kx_container {
namespace py = pybind11;

struct Pinned {
    std::string path;
    int fd;  // O_PATH descriptor of the file; the registry owns and closes it
};

// The files `owner` has just unpacked, in place of those of its earlier
// extraction, whose names the tmp_ attributes no longer give (GIL held).
void remember_unpacked(py::handle owner, const std::vector<Pinned> &files);
// Whether the file at `path` is still one that `owner` unpacked there.
bool unpacked_by(py::handle owner, const std::string &path);
void forget_unpacked(py::handle owner, const std::string &path);

}  // namespace kx_container
