// Construction of a camera object: optional power cycle and USB reset, the
// search by serial number, opening and set-up (built in or from a settings
// file), and the start of the streaming thread.  Plus what the object tells
// about itself.
#pragma once

#include <pybind11/pybind11.h>

namespace kx_camera_alliedvision {

// __init__.
void register_construction(pybind11::object &cls);

// getSerial and getVersion, in that order.
void register_identity(pybind11::object &cls);

}  // namespace kx_camera_alliedvision
