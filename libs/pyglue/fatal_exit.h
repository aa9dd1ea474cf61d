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
inline const char *fatal_exit_flag_name() { return "fatal_exit_requested"; }

// libs.kx_logger as the import system holds it; imported if it is not.
inline py::object shared_logger_module() {
    PyObject *name = interned("libs.kx_logger");
    if (PyObject *module = PyImport_GetModule(name)) return py::reinterpret_steal<py::object>(module);
    if (PyErr_Occurred()) throw py::error_already_set();
    return checked(PyImport_Import(name));
}

// `sys.exit(code)` of the calling module, after marking the request.  The
// exit must happen even if the mark cannot be made; that failure is reported.
inline void request_fatal_exit(int code = 1) {
    without_raising(Py_None, [] { set(shared_logger_module(), interned(fatal_exit_flag_name()), Py_True); });
    global("sys").attr("exit")(code);
}

// For device threads, once per round of their loop: end when true.  Cheap
// while no exit was requested (two dictionary look-ups).
inline bool fatal_exit_pending() {
    py::object logger_module = shared_logger_module();
    PyObject *flag = PyModule_CheckExact(logger_module.ptr())
                         ? PyDict_GetItemWithError(PyModule_GetDict(logger_module.ptr()),
                                                   interned(fatal_exit_flag_name()))
                         : nullptr;
    if (!flag) {
        if (PyErr_Occurred()) throw py::error_already_set();
        return false;
    }
    if (!truth(flag)) return false;
    return !truth(global("threading").attr("main_thread")().attr("is_alive")());
}

}  // namespace pyglue
