#include "reader_thread.h"

#include <vector>

#include "accepted_ring.h"
#include "gps_error.h"
#include "nav_pvt_fields.h"
#include "pyglue/fatal_exit.h"
#include "pyglue/module_globals.h"
#include "pyglue/plain_class.h"
#include "pyglue/python_ops.h"

namespace kx_gps {

namespace py = pybind11;
using pyglue::call;
using pyglue::call_function;
using pyglue::checked;
using pyglue::equals;
using pyglue::get;
using pyglue::interned;
using pyglue::member;
using pyglue::set;
using pyglue::truth;

namespace {

// Errors in a row, with no accepted message between them, that the thread
// puts up with; the next one ends it.
const long kToleratedErrors = 100;

// A pass sleeps this long before it reads, unless the pass before it read a
// message and more bytes were already waiting: a receiver that sends more
// than 40 messages a second is not left ever further behind.
const double kPauseSeconds = 0.025;

// Every name a pass touches, made once per thread.
struct PassNames {
    py::handle time = interned("time");
    py::handle monotonic = interned("monotonic");
    py::handle accepted_seq = interned("accepted_seq");
    py::handle sleep = interned("sleep");
    py::handle stopit = interned("stopit");
    py::handle ubr = interned("ubr");
    py::handle read = interned("read");
    py::handle identity = interned("identity");
    py::handle gpsmode = interned("gpsmode");
    py::handle parsed_data = interned("parsed_data");
    py::handle lon = interned("lon");
    py::handle lat = interned("lat");
    py::handle acc = interned("acc");
    py::handle pDOP = interned("pDOP");
    py::handle numofsat = interned("numofsat");
    py::handle numSV = interned("numSV");
    py::handle last_Time = interned("last_Time");
    py::handle flag = interned("flag");
    py::handle l = interned("l");
    py::handle debug = interned("debug");
    py::handle ser = interned("ser");
    py::handle close = interned("close");
    py::handle in_waiting = interned("in_waiting");
    const py::object degree_scale = py::int_(10000000);  // lon, lat: degrees times 1e7
    const py::object dop_scale = py::int_(100);          // pDOP: hundredths
    const py::object dump_interval = py::int_(1);        // seconds
    std::vector<py::handle> copied;                      // kMotionFields, then kNavPvtFields

    PassNames() {
        for (const char *name : kMotionFields) copied.push_back(interned(name));
        for (const char *name : kNavPvtFields) copied.push_back(interned(name));
    }
};

// `name` as a line of the module reads it, by its interned name.
py::object module_global(py::handle name) {
    PyObject *globals = PyModule_GetDict(pyglue::this_module().ptr());
    PyObject *value = PyDict_GetItemWithError(globals, name.ptr());
    if (!value && !PyErr_Occurred()) value = PyDict_GetItemWithError(PyEval_GetBuiltins(), name.ptr());
    if (value) return py::reinterpret_borrow<py::object>(value);
    if (!PyErr_Occurred()) PyErr_Format(PyExc_NameError, "name '%U' is not defined", name.ptr());
    throw py::error_already_set();
}

py::object now(const PassNames &names) { return call_function(member(module_global(names.time), names.time)); }

py::object now_monotonic(const PassNames &names) {
    return call_function(member(module_global(names.time), names.monotonic));
}

// `raw, parsed = result`: the parsed half of the reader's pair.
py::object parsed_half(const py::object &result) {
    if (PyTuple_CheckExact(result.ptr()) && PyTuple_GET_SIZE(result.ptr()) == 2)
        return py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(result.ptr(), 1));
    py::object items = checked(PySequence_Tuple(result.ptr()));
    const Py_ssize_t count = PyTuple_GET_SIZE(items.ptr());
    if (count != 2) {
        if (count < 2)
            PyErr_Format(PyExc_ValueError, "not enough values to unpack (expected 2, got %zd)", count);
        else
            PyErr_SetString(PyExc_ValueError, "too many values to unpack (expected 2)");
        throw py::error_already_set();
    }
    return py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(items.ptr(), 1));
}

bool is_wanted(py::handle self, const py::object &parsed, const PassNames &names) {
    if (parsed.is_none() || PyUnicode_Check(parsed.ptr())) return false;
    return equals(get(parsed, names.identity), get(self, names.gpsmode));
}

// `if hasattr(msg, name): self.name = msg.name`
void copy_field(py::handle self, py::handle msg, py::handle key) {
    PyObject *value = PyObject_GetAttr(msg.ptr(), key.ptr());
    if (!value) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
        PyErr_Clear();
        return;
    }
    set(self, key, py::reinterpret_steal<py::object>(value));
}

// An accepted message: position first, then the flag, then the field
// attributes, then its numbered place in the ring.  Each value is a new
// object, so a host never sees one change.
void publish(py::handle self, const py::object &msg, const PassNames &names, py::object &last_ts, long &errors,
             AcceptedRing &ring) {
    // The host's clocks when the message was taken; the wall-clock reading
    // also serves the dump below.
    py::object current = now(names);
    py::object current_monotonic = now_monotonic(names);
    set(self, names.parsed_data, msg);
    set(self, names.lon, checked(PyNumber_TrueDivide(get(msg, names.lon).ptr(), names.degree_scale.ptr())));
    set(self, names.lat, checked(PyNumber_TrueDivide(get(msg, names.lat).ptr(), names.degree_scale.ptr())));
    set(self, names.acc, checked(PyNumber_TrueDivide(get(msg, names.pDOP).ptr(), names.dop_scale.ptr())));
    set(self, names.numofsat, get(msg, names.numSV));
    set(self, names.last_Time, last_ts);
    set(self, names.flag, Py_True);
    errors = 0;

    // At most one dump a second, so the log does not grow with the rate.
    py::object due = checked(PyNumber_Add(last_ts.ptr(), names.dump_interval.ptr()));
    if (truth(checked(PyObject_RichCompare(current.ptr(), due.ptr(), Py_GT)))) {
        call(module_global(names.l), names.debug, msg);
        last_ts = current;
    }

    for (py::handle name : names.copied) copy_field(self, msg, name);

    // A constant amount of work: three references into a slot.
    const unsigned long long seq = store_accepted(ring, std::move(current), std::move(current_monotonic), msg);
    set(self, names.accepted_seq, checked(PyLong_FromUnsignedLongLong(seq)));
}

// `getattr(self.ser, "in_waiting", 0) > 0`: a port that cannot tell counts
// as one with nothing waiting.
bool bytes_waiting(py::handle self, const PassNames &names) {
    py::object port = get(self, names.ser);
    PyObject *count = PyObject_GetAttr(port.ptr(), names.in_waiting.ptr());
    if (!count) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
        PyErr_Clear();
        return false;
    }
    py::object waiting = py::reinterpret_steal<py::object>(count);
    return truth(checked(PyObject_RichCompare(waiting.ptr(), py::int_(0).ptr(), Py_GT)));
}

enum class LoopEnd { stopped, gave_up, fatal_exit };

LoopEnd read_passes(py::handle self, const PassNames &names) {
    std::shared_ptr<AcceptedRing> ring = accepted_ring(self);
    const py::object pause = py::float_(kPauseSeconds);
    long errors = 0;
    py::object last_ts = now(names);
    bool catching_up = false;
    for (;;) {
        if (!catching_up) call(module_global(names.time), names.sleep, pause);
        catching_up = false;
        if (pyglue::fatal_exit_pending()) return LoopEnd::fatal_exit;
        if (truth(get(self, names.stopit))) return LoopEnd::stopped;
        try {
            // pyserial waits for the bytes with the GIL released.
            py::object parsed = parsed_half(call(get(self, names.ubr), names.read));
            if (is_wanted(self, parsed, names)) publish(self, parsed, names, last_ts, errors, *ring);
            catching_up = !parsed.is_none() && bytes_waiting(self, names);
        } catch (py::error_already_set &e) {
            if (!e.matches(PyExc_Exception)) throw;
            if (++errors > kToleratedErrors) {
                report_error(e.value(), kReadFailure);
                pyglue::print(e.value());
                return LoopEnd::gave_up;
            }
        }
    }
}

// A failure of the thread's own error handling, once the state is true:
// reported the way the interpreter reports an exception nobody can catch.
void report_unraisable(py::error_already_set &e, py::handle where) {
    e.restore();
    PyErr_WriteUnraisable(where.ptr());
}

// Whatever ended the loop, the host is left with the truth: the flag False
// and, when the process is going down, the port closed.
void leave_true_state(py::handle self, const PassNames &names, bool close_port, py::handle where) {
    if (close_port) {
        try {
            call(get(self, names.ser), names.close);
        } catch (py::error_already_set &e) {
            report_unraisable(e, where);
        }
    }
    try {
        set(self, names.flag, Py_False);
    } catch (py::error_already_set &e) {
        report_unraisable(e, where);
    }
}

void loop_gps(py::object self) {
    const PassNames names;
    py::object where = py::getattr(self, "loop_gps", py::none());
    LoopEnd end = LoopEnd::stopped;
    try {
        end = read_passes(self, names);
    } catch (py::error_already_set &e) {
        leave_true_state(self, names, false, where);
        // An exit request or an interrupt goes on as in any thread; an
        // error is reported, not raised.
        if (!e.matches(PyExc_Exception)) throw;
        report_unraisable(e, where);
        return;
    }
    leave_true_state(self, names, end == LoopEnd::fatal_exit, where);
}

}  // namespace

void register_reader_thread(py::object &cls) { pyglue::def_method(cls, "loop_gps", &loop_gps); }

}  // namespace kx_gps
