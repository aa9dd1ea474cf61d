// libs.kx_gps: a u-blox GNSS receiver on a serial port.  Constructing a
// kx_gps opens the port and starts a reader thread that decodes UBX NAV-PVT
// messages into plain attributes; the host polls `flag` and the accessors.

#include <pybind11/pybind11.h>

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

// pyubx2 logs what it drops (a damaged frame, line noise) through its own
// loggers; with none of the host's handlers set up those lines would land on
// the host's standard error.  They go to this module's log file instead.
void keep_reader_log_in_module_log() {
    py::object reader_log = py::module_::import("logging").attr("getLogger")("pyubx2");
    for (py::handle handler : global("l").attr("handlers")) reader_log.attr("addHandler")(handler);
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
    keep_reader_log_in_module_log();

    kx_gps::register_error_class();

    // The methods in the order the class lists them: connection and reader
    // thread, then what the host reads and sends.
    py::object cls = pyglue::make_plain_class("kx_gps");
    kx_gps::register_receiver_connection(cls);
    kx_gps::register_reader_thread(cls);
    kx_gps::register_position_access(cls);
}
