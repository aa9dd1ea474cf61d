// Copies that hash what they copy, in the same pass, so that the digest is
// of exactly the bytes written (a file changed meanwhile cannot slip other
// bytes past the check).  A thread of plain C++ copies while the caller's
// thread hashes, so the two overlap on two cores; the hash object's
// `update` runs without the GIL for large pieces (hashlib's does).
#pragma once

#include <cstdint>

#include <pybind11/pybind11.h>

#include "file_io.h"
#include "work_pacer.h"

namespace kx_container {
namespace py = pybind11;

// Reads `count` bytes of `in` from `offset` once, into buffers of our own,
// feeds each buffer to `hash.update` and, unless `out` is null, writes that
// same buffer to `out`.  `pace` looks up between pieces.
// Raises what stopped it, or the OSError naming `in_name` (reading, or an
// input that ended early) or `out_name` (writing).
void hashed_copy(py::handle hash, int in, std::uint64_t offset, kxio::Sink *out, std::uint64_t count,
                 WorkPacer &pace, py::handle in_name, py::handle out_name);

// A plain copy for `out` a regular file at an offset that is not the input's
// within a page, as an unpacked weights file is: one thread reads pieces
// into buffers while the caller's thread writes them, with the GIL released.
// A kernel copy between offsets that differ within a page costs about a
// third more than an aligned one; the two threads take less time than it
// where a second core is free, at some more CPU.
void piped_copy(int in, std::uint64_t offset, kxio::Sink &out, std::uint64_t count, WorkPacer &pace,
                py::handle in_name, py::handle out_name);

}  // namespace kx_container
