// Python operations the way a line of Python performs them (`if x:`,
// `a == b`, `obj.name`, `obj.name(...)`), through the plain C calls.  Hot
// loops (a grab loop, a frame handler) run these for every frame, so names
// are given as interned strings (`interned("frame")`) made once, instead of a
// new string for every lookup.
#pragma once

#include <chrono>
#include <initializer_list>
#include <thread>
#include <utility>

#include <pybind11/pybind11.h>

#include "module_globals.h"

// A thread that wants the GIL back while the interpreter is finalizing is
// ended by the interpreter with pthread_exit, which unwinds the C++ stack as
// an exception of its own (abi::__forced_unwind).  A `catch (...)` that keeps
// it makes the C library abort the process ("FATAL: exception not rethrown"),
// so every such catch is preceded by `catch (pyglue::forced_unwind &) { throw; }`.
// What runs on that path must not touch Python: the thread has no GIL.
#if defined(__GLIBCXX__)
#include <cxxabi.h>
namespace pyglue {
using forced_unwind = abi::__forced_unwind;
}  // namespace pyglue
#else
namespace pyglue {
// libc++ (the board's build) gives the unwinding no type to catch: a
// stand-in that never matches.
struct forced_unwind {};
}  // namespace pyglue
#endif

namespace pyglue {

namespace py = pybind11;

inline py::object checked(PyObject *result) {
    if (!result) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(result);
}

// Whether the interpreter has begun finalizing: a thread that asks for the
// GIL from then on is ended by the interpreter.  Read without the GIL.
inline bool interpreter_finalizing() {
#if PY_VERSION_HEX >= 0x030D0000
    return Py_IsFinalizing() != 0;
#else
    return _Py_IsFinalizing() != 0;
#endif
}

// Takes the GIL back in ordinary code (never in a destructor, where the
// thread's end by the interpreter would terminate the process).  Once the
// interpreter is finalizing, the thread is not handed to pthread_exit: its
// unwinding would drop Python references without the GIL while the main
// thread tears the interpreter down.  It sleeps instead until the process
// ends, as a daemon thread would.
inline void take_gil_back(PyThreadState *state) {
    while (interpreter_finalizing()) std::this_thread::sleep_for(std::chrono::seconds(1));
    PyEval_RestoreThread(state);
}

// Runs `work` (pure C++, no Python) with the GIL released.
template <typename Work>
void without_gil(Work &&work) {
    PyThreadState *state = PyEval_SaveThread();
    try {
        work();
    } catch (...) {
        take_gil_back(state);
        throw;
    }
    take_gil_back(state);
}

// `if value:`
inline bool truth(py::handle value) {
    const int result = PyObject_IsTrue(value.ptr());
    if (result < 0) throw py::error_already_set();
    return result != 0;
}

// `if a == b:`
inline bool equals(py::handle a, py::handle b) {
    return truth(checked(PyObject_RichCompare(a.ptr(), b.ptr(), Py_EQ)));
}

inline py::object get(py::handle obj, py::handle name) { return checked(PyObject_GetAttr(obj.ptr(), name.ptr())); }

inline void set(py::handle obj, py::handle name, py::handle value) {
    if (PyObject_SetAttr(obj.ptr(), name.ptr(), value.ptr()) != 0) throw py::error_already_set();
}

// `module.name`, straight from the module's dictionary when it is a plain
// module (a stand-in object in its place is asked the ordinary way).
inline py::object member(py::handle module, py::handle name) {
    if (PyModule_CheckExact(module.ptr())) {
        if (PyObject *value = PyDict_GetItemWithError(PyModule_GetDict(module.ptr()), name.ptr()))
            return py::reinterpret_borrow<py::object>(value);
        if (PyErr_Occurred()) throw py::error_already_set();
    }
    return get(module, name);
}

// `function()`
inline py::object call_function(py::handle function) {
#if PY_VERSION_HEX >= 0x03090000
    return checked(PyObject_CallNoArgs(function.ptr()));
#else
    return checked(PyObject_CallObject(function.ptr(), nullptr));
#endif
}

// `obj.method(args...)`
template <typename... Args>
py::object call(py::handle obj, py::handle method, Args... args) {
#if PY_VERSION_HEX >= 0x03090000
    PyObject *stack[] = {obj.ptr(), py::handle(args).ptr()...};
    return checked(PyObject_VectorcallMethod(method.ptr(), stack, 1 + sizeof...(Args), nullptr));
#else
    return checked(PyObject_CallMethodObjArgs(obj.ptr(), method.ptr(), py::handle(args).ptr()..., nullptr));
#endif
}

// The names a method body of the module reads many times: module globals
// (then builtins) through the module's dictionary, looked up at each use, so
// replacing `module.pylon` is seen at once; and the attributes of its object,
// read and written the ordinary way (`obj.name`, `obj.name = value`), so a
// host's subclass with a property or `__setattr__` sees every access.
class Scope {
public:
    Scope(const py::module_ &module, py::handle obj)
        : globals_(py::reinterpret_borrow<py::dict>(PyModule_GetDict(module.ptr()))),
          builtins_(py::reinterpret_borrow<py::dict>(PyEval_GetBuiltins())),
          obj_(py::reinterpret_borrow<py::object>(obj)) {}

    // `name` as a line of the module reads it.
    py::object global(py::handle name) const {
        if (PyObject *value = PyDict_GetItemWithError(globals_.ptr(), name.ptr()))
            return py::reinterpret_borrow<py::object>(value);
        if (PyErr_Occurred()) throw py::error_already_set();
        if (PyObject *value = PyDict_GetItemWithError(builtins_.ptr(), name.ptr()))
            return py::reinterpret_borrow<py::object>(value);
        if (PyErr_Occurred()) throw py::error_already_set();
        PyErr_Format(PyExc_NameError, "name '%U' is not defined", name.ptr());
        throw py::error_already_set();
    }

    // `obj.name`
    py::object attr(py::handle name) const { return get(obj_, name); }

    // `obj.name = value`
    void set_attr(py::handle name, py::handle value) const { set(obj_, name, value); }

private:
    py::dict globals_;
    py::dict builtins_;
    py::object obj_;
};

// Inside a catch block: the exception being handled as the Python error a
// bound function would have raised for it (std::bad_alloc as MemoryError, ...).
inline py::error_already_set caught_as_python_error() {
    try {
        throw;
    } catch (py::error_already_set &e) {
        return std::move(e);
    } catch (pyglue::forced_unwind &) {
        throw;  // the interpreter ending this thread
    } catch (...) {
        py::detail::try_translate_exceptions();
    }
    return py::error_already_set();
}

// Runs `step`; an exception it raises is reported the way the interpreter
// reports one that nobody can receive (sys.unraisablehook, else standard
// error, naming `where`), not raised.  For clean-up that must go on.
template <typename Step>
void without_raising(py::handle where, Step step) {
    try {
        step();
    } catch (pyglue::forced_unwind &) {
        throw;  // the interpreter ending this thread
    } catch (...) {
        caught_as_python_error().restore();
        PyErr_WriteUnraisable(where.ptr());
    }
}

// `a + b + ...` of str objects: texts from the SDK or the host stay Python
// text, whatever characters they hold.
inline py::str concat(std::initializer_list<py::handle> parts) {
    py::list pieces;
    for (py::handle part : parts) pieces.append(part);
    return py::reinterpret_steal<py::str>(checked(PyUnicode_Join(py::str("").ptr(), pieces.ptr())).release());
}

// `needle in text`
inline bool contains(py::handle text, const char *needle) {
    const int result = PySequence_Contains(text.ptr(), py::str(needle).ptr());
    if (result < 0) throw py::error_already_set();
    return result != 0;
}

}  // namespace pyglue
