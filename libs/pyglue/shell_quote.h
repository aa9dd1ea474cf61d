// Paths in shell command lines, quoted as `shlex.quote` quotes them: a text
// of safe characters only stays as it is (so ordinary paths give the command
// text unchanged), anything else goes in single quotes, and a single quote
// inside becomes '"'"'.
#pragma once

#include <cstring>

#include <pybind11/pybind11.h>

#include "python_ops.h"

namespace pyglue {
namespace py = pybind11;

// shlex's safe set: ASCII letters, digits and _@%+=:,./-
inline bool shell_safe(Py_UCS4 c) {
    if (c >= 0x80) return false;
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    return c != 0 && std::strchr("_@%+=:,./-", static_cast<int>(c)) != nullptr;
}

inline py::str shell_quote(py::handle text) {
    if (!PyUnicode_Check(text.ptr())) {
        PyErr_Format(PyExc_TypeError, "expected str, got %s", Py_TYPE(text.ptr())->tp_name);
        throw py::error_already_set();
    }
    if (PyUnicode_READY(text.ptr()) != 0) throw py::error_already_set();
    const Py_ssize_t length = PyUnicode_GET_LENGTH(text.ptr());
    if (length == 0) return py::str("''");
    const int kind = PyUnicode_KIND(text.ptr());
    const void *data = PyUnicode_DATA(text.ptr());
    bool safe = true;
    for (Py_ssize_t i = 0; i < length && safe; ++i) safe = shell_safe(PyUnicode_READ(kind, data, i));
    if (safe) return py::reinterpret_borrow<py::str>(text);
    py::object inner = text.attr("replace")("'", "'\"'\"'");
    return concat({py::str("'"), inner, py::str("'")});
}

}  // namespace pyglue
