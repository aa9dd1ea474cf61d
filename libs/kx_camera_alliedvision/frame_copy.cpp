#include "frame_copy.h"

#include <algorithm>
#include <cstring>

namespace kx_camera_alliedvision {

namespace {

// Small enough that a block of the source is still in the first-level cache
// when it is copied after the compare, and that a difference ends the
// comparison early.
const std::size_t kBlock = 4096;

}  // namespace

// Compare and copy through the C library, block by block, with ordinary
// stores: the copy stays in the caches, and it is the reference the next
// frame is compared with.  Stores that bypass the caches would send it to
// memory, and the next compare would read it back from there.
bool copy_and_compare(unsigned char *target, const unsigned char *source, const unsigned char *reference,
                      std::size_t size) {
    std::size_t done = 0;
    bool equal = true;
    while (done < size && equal) {
        const std::size_t block = std::min(kBlock, size - done);
        equal = std::memcmp(source + done, reference + done, block) == 0;
        std::memcpy(target + done, source + done, block);
        done += block;
    }
    // Once a difference is found the rest is a plain copy, which the C
    // library does at full speed.
    if (done < size) std::memcpy(target + done, source + done, size - done);
    return equal;
}

}  // namespace kx_camera_alliedvision
