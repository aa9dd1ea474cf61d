// The last accepted NAV-PVT messages, numbered, so that a host that polls
// less often than messages arrive still sees every one of them.
#pragma once

#include <array>
#include <memory>

#include <pybind11/pybind11.h>

namespace kx_gps {

// One accepted message: its number, the host clocks when the reader took it,
// and the message object itself.  Anything derived from the message (iTOW,
// UTC) is worked out when a host asks, not on the reader thread.
struct AcceptedSlot {
    unsigned long long seq = 0;
    pybind11::object host_time;
    pybind11::object host_monotonic;
    pybind11::object message;
};

// A ring of the newest accepted messages of one receiver; numbers start at
// 1 and go on over restarts.  Read and written only with the GIL held.
struct AcceptedRing {
    static constexpr unsigned long long kSize = 64;
    std::array<AcceptedSlot, kSize> slots;
    unsigned long long newest = 0;  // number of the newest message, 0 before any
};

std::shared_ptr<AcceptedRing> accepted_ring(pybind11::handle self);

// Stores an accepted message in the next slot; returns its number.
unsigned long long store_accepted(AcceptedRing &ring, pybind11::object host_time, pybind11::object host_monotonic,
                                  pybind11::object message);

// accepted_since and the record type.
void register_accepted_access(pybind11::object &cls);

}  // namespace kx_gps
