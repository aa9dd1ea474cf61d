// Fatal start-up exits that really end the process.
//
// A device module ends the process through `sys.exit(1)` when it cannot
// start its device.  That only raises SystemExit in the calling thread: the
// device threads of the library are ordinary (non-daemon) threads, so one
// camera already grabbing would keep the interpreter alive for ever and the
// box's supervisor would never see the failure.
//
// So every fatal exit first marks the request in `libs.kx_logger`, which all
// device modules import, and every device thread asks `fatal_exit_pending()`
// in its loop: true once an exit was requested and the main thread has ended
// (the exit request was not caught).  A host that catches SystemExit and goes
// on keeps its devices; a host whose main thread ends normally, with no exit
// requested, keeps them too.
#pragma once

#include <pybind11/pybind11.h>

#include "module_globals.h"
#include "python_ops.h"

namespace pyglue {
namespace py = pybind11;

// The attribute of libs.kx_logger that carries the request between modules.
inline PyObject *fatal_exit_flag_name() {
    static PyObject *const name = interned("fatal_exit_requested");
    return name;
}

// The dictionary of libs.kx_logger, found (imported if need be) on first use
// and kept, as the interpreter keeps an imported extension module: device
// loops ask it for every frame.
inline PyObject *shared_logger_dict() {
    static PyObject *dict = nullptr;
    if (!dict) {
        py::object module = py::module_::import("libs.kx_logger");
        dict = PyModule_GetDict(module.ptr());
        if (!dict) throw py::error_already_set();
        Py_INCREF(dict);
    }
    return dict;
}

// `sys.exit(code)` of the calling module, after marking the request.  The
// exit must happen even if the mark cannot be made; that failure is reported.
inline void request_fatal_exit(int code = 1) {
    without_raising(Py_None, [] {
        if (PyDict_SetItem(shared_logger_dict(), fatal_exit_flag_name(), Py_True) != 0)
            throw py::error_already_set();
    });
    global("sys").attr("exit")(code);
}

// For device threads, once per round of their loop: end when true.  Cheap
// while no exit was requested (one dictionary look-up).
inline bool fatal_exit_pending() {
    PyObject *flag = PyDict_GetItemWithError(shared_logger_dict(), fatal_exit_flag_name());
    if (!flag) {
        if (PyErr_Occurred()) throw py::error_already_set();
        return false;
    }
    if (!truth(flag)) return false;
    return !truth(global("threading").attr("main_thread")().attr("is_alive")());
}

}  // namespace pyglue
