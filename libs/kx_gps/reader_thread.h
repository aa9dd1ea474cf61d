// The reader thread: a UBX message every pass, the accepted NAV-PVT
// published into the receiver's attributes, read errors counted.
#pragma once

#include <pybind11/pybind11.h>

namespace kx_gps {

// loop_gps.
void register_reader_thread(pybind11::object &cls);

}  // namespace kx_gps
