// What the host reads (the latest position, the module version) and the one
// command it sends to the receiver (its power mode).
#pragma once

#include <pybind11/pybind11.h>

namespace kx_gps {

// getgps, getparseddata, getlat, getlon, getversion and setPowerMode, in that order.
void register_position_access(pybind11::object &cls);

}  // namespace kx_gps
