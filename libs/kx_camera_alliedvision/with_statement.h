// `with manager as value:` and `try: ... finally:` for code that drives the
// camera API from C++.  The API ends streaming and closes a camera only when
// its context is left, so every path out of a block, an exception included,
// must reach `__exit__` exactly as the statement would.
#pragma once

#include <utility>

#include <pybind11/pybind11.h>

#include "pyglue/python_ops.h"

namespace kx_camera_alliedvision {

namespace py = pybind11;

// pybind11's own C++ exceptions (a failed cast, ...) stand for Python ones.
template <typename Body>
void as_python_error(Body &&body) {
    try {
        body();
    } catch (py::builtin_exception &e) {
        e.set_error();
        throw py::error_already_set();
    }
}

// Gives `raised` the exception it replaced, as a raise inside `except`
// or `finally` would.
inline void chain(py::error_already_set &raised, py::error_already_set &replaced) {
    if (raised.value().ptr() != replaced.value().ptr())
        PyException_SetContext(raised.value().ptr(), replaced.value().inc_ref().ptr());
}

// `with manager as value: body(value)`
template <typename Body>
void with_context(py::object manager, Body &&body) {
    py::object exit = manager.attr("__exit__");
    py::object value = manager.attr("__enter__")();
    try {
        as_python_error([&] { body(value); });
    } catch (py::error_already_set &e) {
        bool suppress = false;
        try {
            // An error raised with no Python frame between has no traceback.
            py::handle trace = e.trace() ? py::handle(e.trace()) : py::handle(Py_None);
            suppress = pyglue::truth(exit(e.type(), e.value(), trace));
        } catch (py::error_already_set &exit_error) {
            chain(exit_error, e);
            throw;
        }
        if (!suppress) throw;
        return;
    }
    exit(py::none(), py::none(), py::none());
}

// `try: body() finally: cleanup()`
template <typename Body, typename Cleanup>
void try_finally(Body &&body, Cleanup &&cleanup) {
    try {
        as_python_error(std::forward<Body>(body));
    } catch (py::error_already_set &e) {
        try {
            as_python_error(cleanup);
        } catch (py::error_already_set &cleanup_error) {
            chain(cleanup_error, e);
            throw;
        }
        throw;
    }
    as_python_error(cleanup);
}

// `except Exception` matches this error (an exit request or a keyboard
// interrupt does not).
inline bool is_ordinary(const py::error_already_set &e) { return e.matches(PyExc_Exception); }

// A failure inside a background thread's own clean-up: written to standard
// error as the interpreter writes an exception it cannot raise, and the
// clean-up goes on.
inline void report_unraisable(py::error_already_set &e, py::handle where) {
    e.restore();
    PyErr_WriteUnraisable(where.ptr());
}

// Runs `step`; an ordinary failure is reported, not raised.
template <typename Step>
void reporting_failures(py::handle where, Step &&step) {
    try {
        as_python_error(std::forward<Step>(step));
    } catch (py::error_already_set &e) {
        if (!is_ordinary(e)) throw;
        report_unraisable(e, where);
    }
}

}  // namespace kx_camera_alliedvision
