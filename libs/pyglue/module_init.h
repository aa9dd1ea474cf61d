// The module's init function, the way the interpreter runs a Python module's
// body: whatever the body raises reaches the importer unchanged.
//
// PYBIND11_MODULE turns every exception of the init function into
// ImportError("initialization failed").  A module that replaces a Python
// module must not: a host that catches OSError around the import (ROOT_PATH
// naming a file gives NotADirectoryError from makedirs) would miss it.
//
//     PYGLUE_MODULE(kx_logger, m) {
//         pyglue::bind_module(m);
//         ...
//     }
//
// Same arguments and body as PYBIND11_MODULE(name, variable, ...): the
// entry point PyInit_<name>, a pybind11::module_ & named `variable`, and the
// optional pybind11::mod_gil_not_used() after it.
#pragma once

#include <pybind11/pybind11.h>

#include "python_ops.h"

namespace pyglue {
namespace py = pybind11;

// Runs `init` on the new module; the module on success, nullptr with the
// body's own exception set on failure.
inline PyObject *run_module_init(py::module_ &module, void (*init)(py::module_ &)) {
    try {
        init(module);
        return module.ptr();
    } catch (py::error_already_set &e) {
        e.restore();
    } catch (py::builtin_exception &e) {
        // pybind11's C++ stand-ins for TypeError, ValueError, ...
        e.set_error();
    } catch (pyglue::forced_unwind &) {
        throw;  // the interpreter ending this thread
    } catch (...) {
        // Other C++ exceptions as a bound function would report them
        // (std::bad_alloc as MemoryError, std::out_of_range as IndexError, ...).
        py::detail::try_translate_exceptions();
    }
    return nullptr;
}

}  // namespace pyglue

#define PYGLUE_MODULE(name, variable, ...)                                                             \
    static ::pybind11::module_::module_def PYBIND11_CONCAT(pyglue_module_def_, name);                  \
    static void PYBIND11_CONCAT(pyglue_init_, name)(::pybind11::module_ &);                            \
    PYBIND11_PLUGIN_IMPL(name) {                                                                       \
        PYBIND11_CHECK_PYTHON_VERSION                                                                  \
        PYBIND11_ENSURE_INTERNALS_READY                                                                \
        auto new_module = ::pybind11::module_::create_extension_module(                                \
            PYBIND11_TOSTRING(name), nullptr, &PYBIND11_CONCAT(pyglue_module_def_, name), ##__VA_ARGS__); \
        return ::pyglue::run_module_init(new_module, &PYBIND11_CONCAT(pyglue_init_, name));            \
    }                                                                                                  \
    void PYBIND11_CONCAT(pyglue_init_, name)(::pybind11::module_ & (variable))
