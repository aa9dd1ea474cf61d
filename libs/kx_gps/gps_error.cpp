/*
 * Builds the module's kx_error exception class at load time and lets C++ code construct it. Its
 * __init__ turns error code 1 or 2 into message and code strings, logs and prints them, and for
 * code 0001 asks the process to end; __str__ gives the quoted code line.
 */
#include "gps_error.h"

#include "pyglue/fatal_exit.h"
#include "pyglue/module_globals.h"
#include "pyglue/plain_class.h"
#include "pyglue/python_ops.h"

namespace kx_gps {

namespace py = pybind11;
using pyglue::concat;
using pyglue::equals;
using pyglue::global;

namespace {

// "Error-Code: 0002, Error-Message: Failure in GPS-read()."
py::str code_line(py::handle self) {
    return concat({py::str("Error-Code: "), py::str(self.attr("code")), py::str(", Error-Message: "),
                   py::str(self.attr("message"))});
}

// Because this runs on construction, building a kx_error logs, prints and may end the process even
// if it is never raised; any other code raises ValueError first.
void init(py::object self, py::object e, py::object error_code) {
    if (equals(error_code, py::int_(static_cast<int>(kNoReceiver)))) {
        self.attr("message") = "No GPS-mouse is present in system.";
        self.attr("code") = "0001";
    } else if (equals(error_code, py::int_(static_cast<int>(kReadFailure)))) {
        self.attr("message") = "Failure in GPS-read().";
        self.attr("code") = "0002";
    } else {
        PyErr_Format(PyExc_ValueError, "kx_error: error_code must be 1 or 2, not %R", error_code.ptr());
        throw py::error_already_set();
    }

    // str(self) goes through the __str__ below, so the log line carries the code line in quotes.
    global("l").attr("error")(concat({py::str("GPS Error: "), py::str(e), py::str(", "), py::str(self)}));
    pyglue::print(code_line(self));

    // Without its receiver the application cannot work: the process ends,
    // with a status that whatever supervises the box reads as a failure.
    if (equals(self.attr("code"), py::str("0001"))) pyglue::request_fatal_exit(1);
}

// The code line in quotes, as repr() gives it.
py::object text(py::object self) { return pyglue::checked(PyObject_Repr(code_line(self).ptr())); }

}  // namespace

void register_error_class() {
    py::dict ns;
    ns["__module__"] = pyglue::this_module().attr("__name__");
    ns["__qualname__"] = "kx_error";
    ns["__doc__"] = py::none();
    py::object builtins = py::module_::import("builtins");
    // type() with Exception as base gives a Python subclass, so def_method below can attach
    // __init__ and __str__ to it.
    py::object cls = builtins.attr("type")("kx_error", py::make_tuple(builtins.attr("Exception")), ns);
    pyglue::this_module().attr("kx_error") = cls;
    pyglue::def_method(cls, "__init__", &init, py::arg("e"), py::arg("error_code"));
    pyglue::def_method(cls, "__str__", &text);
}

// The class is looked up by its module name at each call; the exception is built, not raised.
void report_error(py::handle e, ErrorCode code) { global("kx_error")(e, static_cast<int>(code)); }

}  // namespace kx_gps
