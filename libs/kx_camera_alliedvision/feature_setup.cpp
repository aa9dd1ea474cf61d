#include "feature_setup.h"

#include <pybind11/pybind11.h>

#include "pyglue/module_globals.h"
#include "pyglue/module_logging.h"
#include "pyglue/plain_class.h"
#include "pyglue/python_ops.h"
#include "with_statement.h"

namespace kx_camera_alliedvision {

namespace py = pybind11;
using pyglue::global;
using pyglue::truth;

namespace {

// A network camera finishes its packet-size adjustment within a second or
// two; one that never reports done must not hold up the start-up.
const double kPacketSizeLimitSeconds = 10.0;
const double kPacketSizePollPause = 0.02;

// `except (AttributeError, VimbaFeatureError):` -- the camera lacks the
// feature or refuses the value.
bool is_refusal(const py::error_already_set &e) {
    if (e.matches(PyExc_AttributeError)) return true;
    return e.matches(global("VimbaFeatureError"));
}

// One step of the set-up: its line first, then the work; a refusal skips
// the rest of the step without a word.
template <typename Work>
void setup_step(const char *line, Work &&work) {
    try {
        as_python_error([&] {
            if (line) pyglue::print(line);
            work();
        });
    } catch (py::error_already_set &e) {
        if (!is_refusal(e)) throw;
    }
}

// Starts the adjustment and polls until the camera reports it done.  After
// the time limit the step counts as refused.
void adjust_packet_size(py::handle cam) {
    cam.attr("GVSPAdjustPacketSize").attr("run")();
    py::object time = global("time");
    const double deadline = time.attr("monotonic")().cast<double>() + kPacketSizeLimitSeconds;
    while (!truth(cam.attr("GVSPAdjustPacketSize").attr("is_done")())) {
        py::object clock = global("time");
        if (clock.attr("monotonic")().cast<double>() >= deadline) return;
        clock.attr("sleep")(kPacketSizePollPause);
    }
}

void setup_camera(py::object cam, py::object exposureMax, py::object exposureMin, py::object /*gamma*/) {
    with_context(cam, [&](py::object) {
        setup_step("set exposure auto", [&] { cam.attr("ExposureAuto").attr("set")("Continuous"); });
        setup_step("set white auto", [&] { cam.attr("BalanceWhiteAuto").attr("set")("Continuous"); });
        setup_step("set exposure max",
                   [&] { cam.attr("get_feature_by_name")("ExposureAutoMax").attr("set")(exposureMax); });
        setup_step("set exposure min",
                   [&] { cam.attr("get_feature_by_name")("ExposureAutoMin").attr("set")(exposureMin); });
        // Network cameras only; a USB camera has no such feature.
        setup_step(nullptr, [&] { adjust_packet_size(cam); });
        setup_step("set pixel", [&] { cam.attr("set_pixel_format")(global("PixelFormat").attr("Bgr8")); });
        PYGLUE_LOG_INFO("Camera parameters were set successfully");
    });
}

void setPixel(py::object cam) {
    with_context(cam, [&](py::object) {
        setup_step(nullptr, [&] { cam.attr("set_pixel_format")(global("PixelFormat").attr("Bgr8")); });
    });
}

}  // namespace

void register_feature_setup() {
    // The parameter `cam` is annotated with the API's Camera type.
    global("Camera");
    pyglue::def_function("setup_camera", &setup_camera, py::arg("cam"), py::arg("exposureMax") = 15000,
                         py::arg("exposureMin") = 500, py::arg("gamma") = 0.75);
    global("Camera");
    pyglue::def_function("setPixel", &setPixel, py::arg("cam"));
}

}  // namespace kx_camera_alliedvision
