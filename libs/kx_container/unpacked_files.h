// What each kx_container object unpacked, so that cleanup removes those
// files and never one that another process or object put under the same
// name (after a failed extraction, or after ours was removed).
#pragma once

#include <sys/types.h>

#include <string>

#include <pybind11/pybind11.h>

namespace kx_container {
namespace py = pybind11;

// Notes that `owner` unpacked the file now at `path` (GIL held).
void remember_unpacked(py::handle owner, const std::string &path, dev_t device, ino_t inode);
// Whether the file at `path` is still one that `owner` unpacked there.
bool unpacked_by(py::handle owner, const std::string &path);
void forget_unpacked(py::handle owner, const std::string &path);

}  // namespace kx_container
