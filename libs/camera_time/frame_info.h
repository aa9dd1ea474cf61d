// What both camera modules publish with each frame besides the picture:
// the SDK's frame ID, the camera's tick count, the host's clocks when the
// frame was taken from the SDK, and the exposure mapped onto the host's
// clocks.  Asking the SDK for them never fails the frame: what it lacks or
// refuses is None.
#pragma once

#include <initializer_list>
#include <utility>

#include <pybind11/pybind11.h>

#include "device_clock.h"
#include "pyglue/python_ops.h"

namespace camera_time {

namespace py = pybind11;

// The host's `time.time()` and `time.monotonic()`, through the module's `time`.
struct HostTimes {
    py::object time;
    py::object monotonic;
};

HostTimes host_times(const pyglue::Scope &scope);

// `obj.method()` as an int, or None: a missing method, an ordinary
// exception, a value that is no integer, or `unknown` (the SDK's word for
// "not given") all give None.  Interrupts and exit requests pass.
py::object optional_count(py::handle obj, py::handle method, long long unknown);

// The info dict of one frame.  `extra` (interned key, value) pairs come after the
// common ones.
py::dict frame_info(py::handle frame_id, py::handle timestamp, const HostTimes &taken, DeviceClock &clock,
                    double tick_rate, std::initializer_list<std::pair<py::handle, py::handle>> extra = {});

}  // namespace camera_time
