// The receiver object's life: construction, opening the port and starting
// the reader thread (run), starting over (restart) and stopping.
#pragma once

#include <pybind11/pybind11.h>

namespace kx_gps {

// __init__, run, restart and stop, in that order.
void register_receiver_connection(pybind11::object &cls);

}  // namespace kx_gps
