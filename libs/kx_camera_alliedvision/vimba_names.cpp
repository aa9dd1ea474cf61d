/*
 * Copies the public names of the vendor's `vimba` binding into this module's globals, as `from
 * vimba import *` would: public_names picks the names, import_vimba_names binds each one, and an
 * ordinary failure is printed rather than raised.
 */
#include "vimba_names.h"

#include <pybind11/pybind11.h>

#include "pyglue/module_globals.h"
#include "pyglue/python_ops.h"
#include "with_statement.h"

namespace kx_camera_alliedvision {

namespace py = pybind11;

namespace {

// What `import *` binds: the package's `__all__`, or else every name that
// does not start with an underscore.
py::object public_names(const py::module_ &package) {
    // A package's `__all__` is used as it stands, even if it lists underscored names.
    if (py::hasattr(package, "__all__")) return package.attr("__all__");
    py::list names;
    for (py::handle name : package.attr("__dict__")) {
        if (!name.cast<py::str>().attr("startswith")("_").cast<bool>()) names.append(name);
    }
    return std::move(names);
}

}  // namespace

void import_vimba_names() {
    try {
        as_python_error([] {
            py::module_ vimba = py::module_::import("vimba");
            py::module_ m = pyglue::this_module();
            for (py::handle name : public_names(vimba)) py::setattr(m, name, py::getattr(vimba, name));
        });
    } catch (py::error_already_set &e) {
        // Exit requests and keyboard interrupts still propagate; only errors `except Exception`
        // would catch are printed.
        if (!is_ordinary(e)) throw;
        pyglue::print(pyglue::concat({py::str("Error:"), py::str(e.value())}));
    }
}

}  // namespace kx_camera_alliedvision
