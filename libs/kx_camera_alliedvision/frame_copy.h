// The handler's copy of a frame and its same-image check in one pass over
// the frame.  Pure C++: callers release the GIL around it.
#pragma once

#include <cstddef>

namespace kx_camera_alliedvision {

// Copies `size` bytes from `source` to `target` and tells whether `source`
// equals `reference` byte for byte.  Once a difference is found the rest is
// a plain copy; while the bytes are equal each block is copied while it is
// still in the cache from being compared.
bool copy_and_compare(unsigned char *target, const unsigned char *source, const unsigned char *reference,
                      std::size_t size);

}  // namespace kx_camera_alliedvision
