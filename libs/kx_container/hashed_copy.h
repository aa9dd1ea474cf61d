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
// same buffer to `out` (a stream, or no output at all).  `pace` looks up
// between pieces.
// Raises what stopped it, or the OSError naming `in_name` (reading, or an
// input that ended early) or `out_name` (writing).
void hashed_copy(py::handle hash, int in, std::uint64_t offset, kxio::Sink *out, std::uint64_t count,
                 WorkPacer &pace, py::handle in_name, py::handle out_name);

// The same for a new file of our own that nobody else writes (an unpacked
// file before it is named): the kernel copies, and the digest is taken of
// the file's own pages right behind the copy, so it is of the bytes that
// will be read from it, and no byte passes through a buffer.  `out` is a
// regular file written from `out_offset` on.
void copy_then_hash(py::handle hash, int in, std::uint64_t offset, kxio::Sink &out, std::uint64_t out_offset,
                    std::uint64_t count, WorkPacer &pace, py::handle out_name);

}  // namespace kx_container
