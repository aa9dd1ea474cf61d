/*
 * Builds the info dict each frame carries. host_times reads the host's wall and monotonic clocks
 * through the module's `time`, and optional_count turns an SDK getter into an int or None.
 * frame_info then maps the camera's tick count onto those clocks through the caller's DeviceClock
 * and fills the dict. The dict keys are interned once into a Names object that is never freed, so
 * every frame reuses the same key strings.
 */
#include "frame_info.h"

#include <cmath>

namespace camera_time {

using pyglue::call;
using pyglue::call_function;
using pyglue::interned;
using pyglue::member;

namespace {

// The names every frame uses, interned once.
struct Names {
    py::handle time = interned("time");
    py::handle monotonic = interned("monotonic");
    py::handle frame_id = interned("frame_id");
    py::handle timestamp = interned("timestamp");
    py::handle host_time = interned("host_time");
    py::handle host_monotonic = interned("host_monotonic");
    py::handle exposure_time = interned("exposure_time");
    py::handle exposure_monotonic = interned("exposure_monotonic");
};

const Names &names() {
    static const Names *made = new Names();  // lives as long as the process
    return *made;
}

// `time.<name>()`, or None when the module's `time` cannot say (a stand-in
// without that clock): the frame goes on as before.
py::object host_clock(const pyglue::Scope &scope, py::handle name) {
    try {
        // Any ordinary exception from looking up or calling the clock gives None; interrupts and
        // exit requests still propagate.
        return call_function(member(scope.global(names().time), name));
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_Exception)) throw;
        return py::none();
    }
}

}  // namespace

HostTimes host_times(const pyglue::Scope &scope) {
    HostTimes taken;
    taken.time = host_clock(scope, names().time);
    taken.monotonic = host_clock(scope, names().monotonic);
    return taken;
}

py::object optional_count(py::handle obj, py::handle method, long long unknown) {
    PyObject *value = nullptr;
    try {
        py::object result = call(obj, method);
        // PyNumber_Index reports failure by returning null, not by throwing, so a non-integer
        // result is handled after the catch.
        value = PyNumber_Index(result.ptr());
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_Exception)) throw;
        return py::none();
    }
    if (!value) {
        if (!PyErr_ExceptionMatches(PyExc_Exception)) throw py::error_already_set();
        PyErr_Clear();
        return py::none();
    }
    py::object count = py::reinterpret_steal<py::object>(value);
    int overflow = 0;
    const long long number = PyLong_AsLongLongAndOverflow(count.ptr(), &overflow);
    // The getter's own "not given" value gives None: LLONG_MIN for a frame ID, 0 for a time stamp.
    if (!overflow && number == unknown) return py::none();
    if (!overflow && number == -1 && PyErr_Occurred()) PyErr_Clear();
    // An unsigned "not given" (all bits set) does not fit a long long.
    if (overflow > 0 && unknown == -1) {
        // With unknown -1, an unsigned SDK value of 2^64-1 overflows positive and still means "not
        // given"; any other overflowing count is returned unchanged.
        py::object all_bits = py::reinterpret_steal<py::object>(PyLong_FromUnsignedLongLong(~0ULL));
        if (all_bits && pyglue::equals(count, all_bits)) return py::none();
        // An error from building or comparing the all-bits value is dropped, and the count is
        // returned as it is.
        PyErr_Clear();
    }
    return count;
}

namespace {

// A number as a double, or NaN for anything else.
double as_double(py::handle value) {
    // None becomes NaN, which frame_info's isfinite checks treat as an unknown host reading.
    if (value.is_none()) return std::nan("");
    const double number = PyFloat_AsDouble(value.ptr());
    if (number == -1.0 && PyErr_Occurred()) {
        PyErr_Clear();
        return std::nan("");
    }
    return number;
}

void put(PyObject *dict, py::handle key, py::handle value) {
    if (PyDict_SetItem(dict, key.ptr(), value.ptr()) != 0) throw py::error_already_set();
}

}  // namespace

py::dict frame_info(py::handle frame_id, py::handle timestamp, const HostTimes &taken, DeviceClock &clock,
                    double tick_rate, std::initializer_list<std::pair<py::handle, py::handle>> extra) {
    py::object exposure_time = py::none();
    py::object exposure_monotonic = py::none();
    const double host_time = as_double(taken.time);
    const double host_monotonic = as_double(taken.monotonic);
    // Mapping needs a time stamp, a positive tick rate and a finite monotonic reading; otherwise
    // both exposure fields stay None.
    if (!timestamp.is_none() && tick_rate > 0 && std::isfinite(host_monotonic)) {
        int overflow = 0;
        const long long ticks = PyLong_AsLongLongAndOverflow(timestamp.ptr(), &overflow);
        if (ticks == -1 && PyErr_Occurred()) PyErr_Clear();
        // A time stamp that is negative, too large for a long long or not convertible skips the
        // mapping, so the clock never sees it.
        if (!overflow && ticks >= 0) {
            const double mapped = clock.map(ticks, tick_rate, host_monotonic);
            exposure_monotonic = py::float_(mapped);
            // UTC as the host stood when it took the frame.
            if (std::isfinite(host_time)) exposure_time = py::float_(host_time - (host_monotonic - mapped));
        }
    }
    const Names &n = names();
    py::dict info;
    // Keys go in a fixed order, and the extras go last; an extra that reuses a common key
    // overwrites that value but keeps the key's first position.
    put(info.ptr(), n.frame_id, frame_id);
    put(info.ptr(), n.timestamp, timestamp);
    put(info.ptr(), n.host_time, taken.time);
    put(info.ptr(), n.host_monotonic, taken.monotonic);
    put(info.ptr(), n.exposure_time, exposure_time);
    put(info.ptr(), n.exposure_monotonic, exposure_monotonic);
    for (const auto &item : extra) put(info.ptr(), item.first, item.second);
    return info;
}

}  // namespace camera_time
