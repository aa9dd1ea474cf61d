// libs.kx_gps: a u-blox GNSS receiver on a serial port.  Constructing a
// kx_gps opens the port and starts a reader thread that decodes UBX NAV-PVT
// messages into plain attributes; the host polls `flag` and the accessors.

#include <memory>

#include <pybind11/pybind11.h>

#include "accepted_ring.h"
#include "gps_error.h"
#include "position_access.h"
#include "pyglue/module_globals.h"
#include "pyglue/module_init.h"
#include "pyglue/module_logging.h"
#include "pyglue/plain_class.h"
#include "reader_thread.h"
#include "receiver_connection.h"

namespace py = pybind11;
using pyglue::global;

namespace {

// The application's libs directory goes on the search path, so that what it
// ships there (its own pyubx2 among others) is found.
void extend_search_path() {
    py::object os = global("os");
    py::object environ = os.attr("environ");
    py::object entry = environ.attr("__contains__")("ROOT_PATH").cast<bool>()
                           ? os.attr("path").attr("join")(environ["ROOT_PATH"], "libs")
                           : py::object(py::str("libs"));
    global("sys").attr("path").attr("append")(entry);
}

// What pyubx2 says about line noise (a damaged frame, bytes that are no
// message) through its own loggers.  Noise on a serial line is no alarm:
// those lines reach neither the host's standard error nor the log at
// WARNING or above.  The module's log file gets at most one DEBUG line about
// them a second, from the logger "gps.pyubx2" (which, unlike the module's
// own, does not pass its lines on to the host's handlers), with their number
// since the last such line, so the log grows with time, not with the noise.
// ERROR stays for the module's own lines.
struct NoiseCount {
    unsigned long count = 0;
    bool reported = false;
    double last_report = 0.0;  // time.monotonic() of the last line
};

const double kNoiseReportSeconds = 1.0;

void count_reader_complaint(const std::shared_ptr<NoiseCount> &noise, py::handle noise_log, py::handle record) {
    ++noise->count;
    const double current = global("time").attr("monotonic")().cast<double>();
    if (noise->reported && current - noise->last_report < kNoiseReportSeconds) return;
    py::str text = py::str("{} complaint(s) about the data on the line since the last such line, the latest: {}")
                       .format(noise->count, record.attr("getMessage")());
    noise->count = 0;
    noise->reported = true;
    noise->last_report = current;
    noise_log.attr("debug")(text);
}

void keep_reader_complaints_out_of_alarms() {
    py::object logging = py::module_::import("logging");
    py::dict ns;
    ns["__module__"] = pyglue::this_module().attr("__name__");
    ns["__doc__"] = "Counts what pyubx2 logs and reports it at DEBUG at most once a second.";
    py::object cls = py::module_::import("builtins")
                         .attr("type")("reader_complaints", py::make_tuple(logging.attr("Handler")), ns);
    py::object module_log = global("l");
    py::object noise_log = logging.attr("getLogger")(py::str("{}.pyubx2").format(module_log.attr("name")));
    for (py::handle handler : module_log.attr("handlers")) noise_log.attr("addHandler")(handler);
    noise_log.attr("setLevel")(logging.attr("DEBUG"));
    noise_log.attr("propagate") = false;

    auto noise = std::make_shared<NoiseCount>();
    // A failure here must not reach pyubx2's read as its own error: it is
    // reported the way the interpreter reports what nobody can receive.
    py::cpp_function emit(
        [noise, noise_log](py::object self, py::object record) {
            try {
                count_reader_complaint(noise, noise_log, record);
            } catch (py::error_already_set &e) {
                if (!e.matches(PyExc_Exception)) throw;
                e.restore();
                PyErr_WriteUnraisable(self.ptr());
            }
        },
        py::name("emit"), py::is_method(cls));
    py::setattr(cls, "emit", emit);
    py::object reader_log = logging.attr("getLogger")("pyubx2");
    reader_log.attr("addHandler")(cls());
    reader_log.attr("propagate") = false;
}

}  // namespace

PYGLUE_MODULE(kx_gps, m) {
    pyglue::bind_module(m);
    pyglue::import_as("sys", "sys");
    pyglue::import_as("os", "os");
    extend_search_path();
    pyglue::import_as("time", "time");
    pyglue::import_as("threading", "threading");
    pyglue::import_as("datetime", "datetime");

    pyglue::import_as("libs.kx_logger", "log");
    pyglue::setup_module_logging("gps_", "gps", [&m] { m.attr("version") = "1.4.0"; });

    pyglue::import_as("serial", "serial");
    pyglue::import_from("libs.pyubx2", "UBXReader");
    pyglue::import_from("libs.pyubx2", "UBXMessage");
    pyglue::import_from("libs.pyubx2", "SET");
    keep_reader_complaints_out_of_alarms();

    kx_gps::register_error_class();

    // The methods in the order the class lists them: connection and reader
    // thread, then what the host reads and sends.
    py::object cls = pyglue::make_plain_class("kx_gps");
    kx_gps::register_receiver_connection(cls);
    kx_gps::register_reader_thread(cls);
    kx_gps::register_position_access(cls);
    kx_gps::register_accepted_access(cls);
}
