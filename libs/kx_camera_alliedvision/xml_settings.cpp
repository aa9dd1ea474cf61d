#include "xml_settings.h"

#include <pybind11/pybind11.h>

#include "pyglue/module_globals.h"
#include "pyglue/module_logging.h"
#include "pyglue/plain_class.h"
#include "pyglue/python_ops.h"
#include "with_statement.h"

namespace kx_camera_alliedvision {

namespace py = pybind11;
using pyglue::concat;
using pyglue::contains;
using pyglue::equals;
using pyglue::global;

namespace {

const char *const kNotLoaded = "Sorry. Unfortunately your camera settings could not be loaded.";

// A reference value of the file; empty until a line carries it.
struct Reference {
    const char *name;  // as the error for a missing line names it
    py::object value;
};

// The text between `">` and `</` of a settings line: the feature's value in
// `<Feature Name="ExposureAutoMax" Type="Float">15000.000000</Feature>`.  A
// line without `">` raises IndexError.
py::object value_text(py::handle line) {
    return line.attr("split")("\">")[py::int_(1)].attr("split")("</")[py::int_(0)];
}

py::object floored(py::handle number) { return global("math").attr("floor")(number); }

py::object read_lines(py::handle path) {
    py::list lines;
    py::object file = global("open")(path);
    try_finally(
        [&] {
            for (py::handle line : file) lines.append(line.attr("strip")().attr("replace")(",", "."));
        },
        [&] { file.attr("close")(); });
    return std::move(lines);
}

// The value of a reference that no line set: the error a comparison with an
// unset local meets.
py::object known(const Reference &reference) {
    if (reference.value) return reference.value;
#if PY_VERSION_HEX >= 0x030B0000
    PyErr_Format(PyExc_UnboundLocalError,
                 "cannot access local variable '%s' where it is not associated with a value", reference.name);
#else
    PyErr_Format(PyExc_UnboundLocalError, "local variable '%s' referenced before assignment", reference.name);
#endif
    throw py::error_already_set();
}

// Logs one comparison of the file's value with the camera's; true when equal.
bool compare(const char *feature, const Reference &reference, py::handle current) {
    const py::object ref = known(reference);
    const bool equal = equals(ref, current);
    if (equal)
        PYGLUE_LOG_INFO(concat({py::str(feature), py::str(" is equal to reference: "), py::str(ref),
                                         py::str(", Current: "), py::str(current)}));
    else
        PYGLUE_LOG_ERROR(concat({py::str(feature), py::str(" is not equal to reference. Reference: "),
                                          py::str(ref), py::str(", Current: "), py::str(current)}));
    return equal;
}

void load_and_verify(py::handle cam, py::handle xml_config) {
    py::object all = global("PersistType").attr("All");
    cam.attr("load_settings")(xml_config, all);
    global("time").attr("sleep")(3);

    // What the camera took over, for the record.
    py::object log_setting = global("os").attr("path").attr("join")(
        "logs", concat({py::str(global("time").attr("time")()), py::str("_log.xml")}));
    cam.attr("save_settings")(log_setting, all);

    Reference mode{"exposureAuto_ref", py::object()};
    Reference upper{"exposureAutoMax_ref", py::object()};
    Reference lower{"exposureAutoMin_ref", py::object()};
    for (py::handle line : read_lines(xml_config)) {
        if (contains(line, "ExposureAuto") && !contains(line, "Max") && !contains(line, "Min"))
            mode.value = value_text(line).attr("strip")();
        if (contains(line, "ExposureAutoMax")) upper.value = floored(py::float_(value_text(line)));
        if (contains(line, "ExposureAutoMin")) lower.value = floored(py::float_(value_text(line)));
    }

    py::object get_feature = cam.attr("get_feature_by_name");
    py::object upper_now = floored(get_feature("ExposureAutoMax").attr("get")());
    py::object lower_now = floored(get_feature("ExposureAutoMin").attr("get")());
    py::object mode_now = py::str(get_feature("ExposureAuto").attr("get")());

    bool all_equal = compare("ExposureAuto", mode, mode_now);
    all_equal = compare("ExposureAutoMax", upper, upper_now) && all_equal;
    all_equal = compare("ExposureAutoMin", lower, lower_now) && all_equal;

    if (all_equal) {
        // `+`, as the line would be built in Python: a path that is not text fails here.
        py::object text = pyglue::checked(
            PyNumber_Add(py::str("Camera settings were successfully loaded from XML-config file: ").ptr(),
                         xml_config.ptr()));
        pyglue::print(text);
        PYGLUE_LOG_INFO(text);
    } else {
        PYGLUE_LOG_ERROR(kNotLoaded);
    }
}

void setup_camera_xml(py::object cam, py::object xml_config) {
    with_context(cam, [&](py::object) {
        try {
            as_python_error([&] { load_and_verify(cam, xml_config); });
        } catch (py::error_already_set &e) {
            if (!is_ordinary(e)) throw;
            // A bad or missing file never stops the start-up: the camera
            // streams with whatever it took over.
            const py::str text = concat({py::str(kNotLoaded), py::str(" Error: "), py::str(e.value())});
            PYGLUE_LOG_INFO(text);
            pyglue::print(text);
        }
    });
}

}  // namespace

void register_xml_settings() {
    global("Camera");  // the annotation of `cam`
    pyglue::def_function("setup_camera_xml", &setup_camera_xml, py::arg("cam"), py::arg("xml_config"));
}

}  // namespace kx_camera_alliedvision
