// libs.kx_camera_basler: one Basler camera (USB3 or GigE) through the pylon
// SDK.  The constructor finds the camera by serial number, optionally brings
// it to a fresh state, configures it and starts a grab thread that publishes
// the newest frame as an 8-bit BGR array.

#include <pybind11/pybind11.h>

#include "camera_recovery/camera_recovery.h"
#include "camera_setup.h"
#include "device_queries.h"
#include "grab_thread.h"
#include "pyglue/module_globals.h"
#include "pyglue/module_init.h"
#include "pyglue/module_logging.h"
#include "pyglue/plain_class.h"
#include "pyglue/python_ops.h"

namespace {

// Module docstring. Its promises follow camera_setup.cpp: the fatal exit when no camera opens, and
// the non-daemon thread started by run.
const char *const kModuleDoc =
    "One Basler camera (USB3 or GigE) through the pylon SDK; frames on a background thread.\n"
    "\n"
    "kx_camera(serial, ...) ends the process when it cannot find or open the camera: it\n"
    "prints a line and raises SystemExit, which `except Exception` does not catch.\n"
    "The grab thread is an ordinary (non-daemon) thread: call stop() before the\n"
    "interpreter can exit.";

// The defaults written here repeat those given in register_camera_setup, so a change to one must
// be made in the other. The "without effect" list matches the parameters that init leaves unnamed.
const char *const kCameraDoc =
    "One Basler camera; the grab thread t1 publishes the newest frame.\n"
    "\n"
    "kx_camera(serial, width=1920, height=1200, exposureTime=1000, GainAuto='Once',\n"
    "          pixelFormat='BayerRG8', fps=25, exposureMin=27, exposureMax=35000,\n"
    "          lighttarget=0.35, gpioreset=False, usbreset=False, lastImage=False)\n"
    "\n"
    "A missing device ends the process: when no camera with that serial number can be\n"
    "found or opened, the constructor prints \"Sorry. Your serial was not found. No camera\n"
    "initialized.\" and raises SystemExit (not an Exception: `except Exception` does not\n"
    "catch it).\n"
    "\n"
    "Accepted without effect: width, height, exposureTime, GainAuto (the camera's GainAuto\n"
    "is always written \"Off\") and pixelFormat (frames always reach the host as 8-bit BGR).\n"
    "gpioreset and usbreset act on USB cameras only.\n"
    "\n"
    "getFlagAndFrame() gives (isActive, frame); the flag turns False for good once the\n"
    "camera stalls. stop() ends the grab thread; it is needed before the interpreter can\n"
    "exit, as the thread is an ordinary one.";

}  // namespace

// Every import lands in module globals before any class is made. The registered methods reach
// these modules only through global() with these exact names, such as "pylon", "time", "np" and
// "threading".
PYGLUE_MODULE(kx_camera_basler, m) {
    pyglue::bind_module(m);
    m.doc() = kModuleDoc;
    pyglue::import_from("pypylon", "pylon");
    pyglue::import_as("threading", "threading");
    pyglue::import_as("cv2", "cv2");
    pyglue::import_as("sys", "sys");
    pyglue::import_as("os", "os");
    pyglue::import_as("time", "time");
    pyglue::import_as("datetime", "datetime");
    pyglue::import_as("subprocess", "subprocess");
    // Imported as "np", the name report_frame looks up for the frame mean.
    pyglue::import_as("numpy", "np");

    // The logger module is bound before logging is set up. Logging is set up before the first
    // PYGLUE_LOG_INFO below.
    pyglue::import_as("libs.kx_logger", "log");
    pyglue::setup_module_logging("kx_camera_basler_", "kx_camera_basler");

    // getVersion returns this attribute, read through global("version").
    m.attr("version") = "1.0.1";
    PYGLUE_LOG_INFO(
        pyglue::concat({pybind11::str("KX CAMERA BASLER - Version: "), pybind11::str(m.attr("version"))}));

    // Registered on the module before the class exists: listing needs no camera object.
    kx_camera_basler::register_list_cameras();

    // The methods in the order the class lists them: construction, identity,
    // grabbing and frame access, status, recovery.
    pybind11::object cls = pyglue::make_plain_class("kx_camera", kCameraDoc);
    kx_camera_basler::register_camera_setup(cls);
    kx_camera_basler::register_identity_queries(cls);
    kx_camera_basler::register_grab_thread(cls);
    kx_camera_basler::register_status_queries(cls);
    camera_recovery::register_recovery_methods(cls);
}
