/*
 * Gives the camera class its constructor and its two identity methods. __init__ first stores the
 * settings and can run the recovery methods gpio_reset_off, gpio_reset_on and usbreset on self. It
 * then searches for the serial inside one Vimba instance context, and opens and sets up the camera
 * inside a second one. Last, it starts the streaming thread through self.run and announces the
 * camera. A serial that is not found, or a set-up that fails, ends the process through
 * request_fatal_exit(1).
 */
#include "camera_construction.h"

#include "pyglue/fatal_exit.h"
#include "pyglue/module_globals.h"
#include "pyglue/module_logging.h"
#include "pyglue/plain_class.h"
#include "pyglue/python_ops.h"
#include "with_statement.h"

namespace kx_camera_alliedvision {

namespace py = pybind11;
using pyglue::concat;
using pyglue::equals;
using pyglue::global;
using pyglue::truth;

namespace {

const char *const kNotFound = "Sorry. Your serial was not found. No camera initialized.";

// Walks every camera the API lists; the last one with the serial number
// gives the name.  True when one matched.
bool find_camera(py::object self, py::handle serial) {
    bool found = false;
    with_context(global("Vimba").attr("get_instance")(), [&](py::object vimba) {
        // The loop does not stop at a match, so the last matching camera wins; with no match,
        // camname and serial are never set on self.
        for (py::handle cam : vimba.attr("get_all_cameras")()) {
            py::object listed = cam.attr("get_serial")();
            if (!equals(listed, serial)) continue;
            self.attr("camname") = cam.attr("get_name")();
            // The serial is stored as the API lists it, not as the caller passed it.
            self.attr("serial") = listed;
            found = true;
        }
    });
    return found;
}

// A camera that cannot be opened or set up ends the process: whatever
// supervises the box restarts the application.
void open_and_set_up(py::object self, py::handle serial, py::handle exposureMax, py::handle exposureMin,
                     py::handle gamma, py::handle xml_config) {
    with_context(global("Vimba").attr("get_instance")(), [&](py::object vimba) {
        try {
            as_python_error([&] {
                // The camera is kept on self before set-up, and the streaming thread started later
                // uses it.
                self.attr("cam") = vimba.attr("get_camera_by_id")(serial);
                // Without a settings file the built-in set-up runs with the exposure limits; with
                // one, only the pixel format and the file apply, and the exposure and gamma
                // arguments go unused.
                if (xml_config.is_none()) {
                    global("setup_camera")(self.attr("cam"), py::arg("exposureMax") = exposureMax,
                                           py::arg("exposureMin") = exposureMin, py::arg("gamma") = gamma);
                } else {
                    global("setPixel")(self.attr("cam"));
                    global("setup_camera_xml")(self.attr("cam"), xml_config);
                }
            });
        } catch (py::error_already_set &e) {
            // Exceptions that is_ordinary rejects propagate without the report.
            if (!is_ordinary(e)) throw;
            pyglue::print(e.value());
            pyglue::print(py::str("Failed to access Camera '{}'. Abort.").format("Allied-Vision Camera"));
            PYGLUE_LOG_ERROR("Camera was not found and not setup.");
            try {
                pyglue::request_fatal_exit(1);
            } catch (py::error_already_set &exit_request) {
                // The set-up error is chained to the exit request before that request propagates.
                chain(exit_request, e);
                throw;
            }
        }
    });
}

void init(py::object self, py::object serial, py::object gpioreset, py::object usbreset, py::object exposureMax,
          py::object exposureMin, py::object gamma, py::object xml_config) {
    self.attr("__version__") = global("version");
    self.attr("exposureMax") = exposureMax;
    self.attr("exposureMin") = exposureMin;
    self.attr("gamma") = gamma;
    self.attr("stopCam") = false;

    // Power off, then power on, and only then the USB reset, all before the search.
    if (truth(gpioreset)) {
        self.attr("gpio_reset_off")();
        self.attr("gpio_reset_on")();
    }
    if (truth(usbreset)) self.attr("usbreset")(serial);

    if (!find_camera(self, serial)) {
        pyglue::print(kNotFound);
        pyglue::request_fatal_exit(1);
        // If request_fatal_exit returns instead of raising, the constructor stops here without
        // opening a camera.
        return;
    }

    open_and_set_up(self, serial, exposureMax, exposureMin, gamma, xml_config);

    self.attr("run")();
    // Gives the streaming thread time to open the camera before the announcement.
    global("time").attr("sleep")(1);

    // Builds the text anew for each use, after set-up, so it names the camera by the name the API
    // listed.
    auto announcement = [&] {
        return concat({py::str("Camera with serial "), py::str(serial), py::str(" was detected. Camera "),
                       py::str(self.attr("camname")), py::str(" is initialized now.")});
    };
    PYGLUE_LOG_INFO(announcement());
    pyglue::print(announcement());
}

py::object getSerial(py::object self) { return self.attr("serial"); }

py::object getVersion(py::object /*self*/) { return global("version"); }

}  // namespace

void register_construction(py::object &cls) {
    // Both resets are off by default; the exposure limits default to 15000 and 500 and gamma to
    // 0.75.
    pyglue::def_method(cls, "__init__", &init, py::arg("serial"), py::arg("gpioreset") = false,
                       py::arg("usbreset") = false, py::arg("exposureMax") = 15000, py::arg("exposureMin") = 500,
                       py::arg("gamma") = 0.75, py::arg("xml_config") = py::none());
}

void register_identity(py::object &cls) {
    pyglue::def_method(cls, "getSerial", &getSerial);
    pyglue::def_method(cls, "getVersion", &getVersion);
}

}  // namespace kx_camera_alliedvision
