#include "discovery.h"

#include <pybind11/pybind11.h>

#include "pyglue/module_globals.h"
#include "pyglue/plain_class.h"
#include "pyglue/python_ops.h"
#include "with_statement.h"

namespace kx_camera_alliedvision {

namespace py = pybind11;
using pyglue::global;

namespace {

// One dict per camera the API lists, in its order; the keys are those of the
// Basler module's list.  Every camera is listed as a USB camera without an
// address, whatever its interface.
py::list listCameras() {
    py::list cameras;
    with_context(global("Vimba").attr("get_instance")(), [&](py::object vimba) {
        for (py::handle cam : vimba.attr("get_all_cameras")()) {
            py::dict entry;
            entry["class"] = "AlliedvisionUsb";
            entry["modelname"] = cam.attr("get_model")();
            entry["serial"] = cam.attr("get_serial")();
            entry["ip"] = py::none();
            cameras.append(entry);
        }
    });
    pyglue::print(pyglue::concat({py::str("Number of detected Cameras: "), py::str(py::int_(py::len(cameras)))}));
    return cameras;
}

}  // namespace

void register_discovery() { pyglue::def_function("listCameras", &listCameras); }

}  // namespace kx_camera_alliedvision
