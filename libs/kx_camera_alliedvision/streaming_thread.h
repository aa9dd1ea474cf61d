// The streaming thread and the host's side of it: the thread opens the API
// and the camera, starts streaming into a Handler and waits until streaming
// is to end; the host reads the newest frame and asks it to stop.
#pragma once

#include <pybind11/pybind11.h>

namespace kx_camera_alliedvision {

// run, read, getFlagAndFrame and stop, in that order.
void register_streaming_thread(pybind11::object &cls);

}  // namespace kx_camera_alliedvision
