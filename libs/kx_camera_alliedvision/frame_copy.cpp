#include "frame_copy.h"

#include <algorithm>
#include <cstring>

namespace kx_camera_alliedvision {

namespace {
// Small enough that a block of the source, the reference and the copy stay
// in the second-level cache of the box's cores.
const std::size_t kBlock = 32 * 1024;
}  // namespace

bool copy_and_compare(unsigned char *target, const unsigned char *source, const unsigned char *reference,
                      std::size_t size) {
    std::size_t done = 0;
    bool equal = true;
    while (done < size && equal) {
        const std::size_t block = std::min(kBlock, size - done);
        std::memcpy(target + done, source + done, block);
        equal = std::memcmp(target + done, reference + done, block) == 0;
        done += block;
    }
    if (done < size) std::memcpy(target + done, source + done, size - done);
    return equal;
}

}  // namespace kx_camera_alliedvision
