#include "frame_copy.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace kx_camera_alliedvision {

namespace {

// Small enough that a block of the source and of the reference are still in
// the first-level cache when the block is copied (the portable loop), and
// that a difference ends the comparison early (both loops).
const std::size_t kBlock = 4096;

#if defined(__SSE2__)
// One pass over 64-byte steps: each step is loaded once, compared with the
// reference and written to the copy past the caches.  The copy is not read
// again soon, and a cache-bypassing store does not read the target line
// first, which leaves the memory bus to the source and the reference.
// Returns the bytes done; `equal` tells whether they all matched.
std::size_t stream_equal_part(unsigned char *target, const unsigned char *source, const unsigned char *reference,
                              std::size_t size, bool &equal) {
    std::size_t done = 0;
    while (done + 64 <= size) {
        const std::size_t end = std::min(done + kBlock, size - (size - done) % 64);
        __m128i differences = _mm_setzero_si128();
        for (; done < end; done += 64) {
            const __m128i *from = reinterpret_cast<const __m128i *>(source + done);
            const __m128i *against = reinterpret_cast<const __m128i *>(reference + done);
            __m128i *to = reinterpret_cast<__m128i *>(target + done);
            const __m128i a = _mm_loadu_si128(from);
            const __m128i b = _mm_loadu_si128(from + 1);
            const __m128i c = _mm_loadu_si128(from + 2);
            const __m128i d = _mm_loadu_si128(from + 3);
            differences = _mm_or_si128(differences, _mm_xor_si128(a, _mm_loadu_si128(against)));
            differences = _mm_or_si128(differences, _mm_xor_si128(b, _mm_loadu_si128(against + 1)));
            differences = _mm_or_si128(differences, _mm_xor_si128(c, _mm_loadu_si128(against + 2)));
            differences = _mm_or_si128(differences, _mm_xor_si128(d, _mm_loadu_si128(against + 3)));
            _mm_stream_si128(to, a);
            _mm_stream_si128(to + 1, b);
            _mm_stream_si128(to + 2, c);
            _mm_stream_si128(to + 3, d);
        }
        if (_mm_movemask_epi8(_mm_cmpeq_epi8(differences, _mm_setzero_si128())) != 0xFFFF) {
            equal = false;
            break;
        }
    }
    // The streamed stores are in memory before the copy is published.
    _mm_sfence();
    return done;
}
#endif

}  // namespace

bool copy_and_compare(unsigned char *target, const unsigned char *source, const unsigned char *reference,
                      std::size_t size) {
    std::size_t done = 0;
    bool equal = true;
#if defined(__SSE2__)
    // Streamed stores need a 16-byte aligned target.
    const std::size_t head = std::min(size, (16 - reinterpret_cast<std::uintptr_t>(target) % 16) % 16);
    equal = std::memcmp(source, reference, head) == 0;
    std::memcpy(target, source, head);
    done = head;
    if (equal) done += stream_equal_part(target + done, source + done, reference + done, size - done, equal);
#endif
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
