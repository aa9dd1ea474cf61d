// libs.kx_camera_alliedvision: one Allied Vision camera through the Vimba
// API.  The constructor finds the camera by serial number, optionally brings
// it to a fresh state, configures it (built in or from a settings file) and
// starts a streaming thread; the API hands frames to a Handler that
// publishes the newest one as an 8-bit BGR array with a flag.

#include <pybind11/pybind11.h>

#include "camera_construction.h"
#include "camera_recovery/camera_recovery.h"
#include "discovery.h"
#include "feature_setup.h"
#include "frame_handler.h"
#include "pyglue/module_globals.h"
#include "pyglue/module_init.h"
#include "pyglue/module_logging.h"
#include "pyglue/plain_class.h"
#include "pyglue/python_ops.h"
#include "streaming_thread.h"
#include "vimba_names.h"
#include "xml_settings.h"

namespace {

const char *const kModuleDoc =
    "One Allied Vision camera through the Vimba API; frames from the API's delivery thread.\n"
    "\n"
    "kx_camera(serial, ...) ends the process when it cannot find or open the camera: it\n"
    "prints a line and raises SystemExit, which `except Exception` does not catch.\n"
    "The streaming thread is an ordinary (non-daemon) thread: call stop() before the\n"
    "interpreter can exit. Without the vendor's `vimba` binding the import prints\n"
    "\"Error:\" and the reason, and fails.";

const char *const kCameraDoc =
    "One Allied Vision camera; frames arrive through `handler` while t1 streams.\n"
    "\n"
    "kx_camera(serial, gpioreset=False, usbreset=False, exposureMax=15000,\n"
    "          exposureMin=500, gamma=0.75, xml_config=None)\n"
    "\n"
    "A missing device ends the process: when no camera with that serial number is\n"
    "listed, or it cannot be opened and set up, the constructor prints a line and\n"
    "raises SystemExit (not an Exception: `except Exception` does not catch it).\n"
    "\n"
    "Accepted without effect: gamma (recorded in the attribute; no camera feature is\n"
    "written from it). With xml_config the settings come from that file, and\n"
    "exposureMax and exposureMin are only recorded as well.\n"
    "\n"
    "getFlagAndFrame() gives (flag, frame). stop() ends streaming; it is needed before\n"
    "the interpreter can exit, as the thread is an ordinary one.";

}  // namespace

PYGLUE_MODULE(kx_camera_alliedvision, m) {
    pyglue::bind_module(m);
    m.doc() = kModuleDoc;
    kx_camera_alliedvision::import_vimba_names();
    pyglue::import_as("subprocess", "subprocess");
    pyglue::import_as("sys", "sys");
    pyglue::import_as("time", "time");
    pyglue::import_as("os", "os");
    pyglue::import_as("datetime", "datetime");
    pyglue::import_as("threading", "threading");
    pyglue::import_as("math", "math");
    pyglue::import_as("numpy", "np");

    pyglue::import_as("libs.kx_logger", "log");
    pyglue::setup_module_logging("kx_camera_alliedvision_", "kx_camera_alliedvision");

    m.attr("version") = "2.0.1";
    PYGLUE_LOG_INFO(pyglue::concat(
        {pybind11::str("KX CAMERA ALLIEDVISION - Version: "), pybind11::str(m.attr("version"))}));

    kx_camera_alliedvision::register_xml_settings();
    kx_camera_alliedvision::register_feature_setup();
    kx_camera_alliedvision::register_discovery();
    kx_camera_alliedvision::register_frame_handler();

    // The methods in the order the class lists them: construction,
    // streaming and frame access, identity, recovery.
    pybind11::object cls = pyglue::make_plain_class("kx_camera", kCameraDoc);
    kx_camera_alliedvision::register_construction(cls);
    kx_camera_alliedvision::register_streaming_thread(cls);
    kx_camera_alliedvision::register_identity(cls);
    camera_recovery::register_recovery_methods(cls);
}
