// The logging set-up every device module performs while it is imported:
// `day`, `logdir`, `logfile` and `l`, built from the module's own `os`,
// `datetime` and `log` (the module imports libs.kx_logger as `log` first).
#pragma once

#include <cstring>
#include <functional>
#include <string>

#include "module_globals.h"
#include "python_ops.h"

namespace pyglue {

// `before_logger`, if given, runs just before the logger is made: a module
// that sets a global there (its version) keeps its globals in import order.
inline void setup_module_logging(const char *file_prefix, const char *logger_name,
                                 const std::function<void()> &before_logger = {}) {
    py::module_ m = this_module();
    py::object os = global("os");

    m.attr("day") = global("datetime").attr("date").attr("today")().attr("strftime")("%d_%m_%Y");

    py::object environ = os.attr("environ");
    if (environ.attr("__contains__")("ROOT_PATH").cast<bool>())
        m.attr("logdir") = os.attr("path").attr("join")(environ["ROOT_PATH"], "logs");
    else
        m.attr("logdir") = py::str("./logs");

    os.attr("makedirs")(m.attr("logdir"), py::arg("exist_ok") = true);

    std::string name = file_prefix + m.attr("day").cast<std::string>() + ".log";
    m.attr("logfile") = os.attr("path").attr("join")(m.attr("logdir"), name);

    if (before_logger) before_logger();
    m.attr("l") = global("log").attr("kx_logger")().attr("createlogger")(logger_name, m.attr("logfile"));
}

// A C++ source file as log records name it: from "libs/" on, as in the
// package, not the path of the machine that built it.
inline const char *logged_path(const char *file) {
    const char *libs = std::strstr(file, "libs/");
    return libs ? libs : file;
}

// `l.<method>(text)` with the record naming the C++ line that logged.  The
// logging package takes file and line from the innermost Python frame, which
// for a module's own thread is threading.py's; so for a logger of the
// package the record is made here with the call site, filtered and handled
// as `l.<method>` would.  Anything else standing in for `l` gets the call.
inline void log_at(const char *method, int level, py::handle text, const char *file, int line, const char *func) {
    py::object logger = global("l");
    py::object logging = py::module_::import("logging");
    const int is_logger = PyObject_IsInstance(logger.ptr(), logging.attr("Logger").ptr());
    if (is_logger < 0) throw py::error_already_set();
    if (!is_logger) {
        logger.attr(method)(text);
        return;
    }
    if (!truth(logger.attr("isEnabledFor")(level))) return;
    py::object record = logger.attr("makeRecord")(logger.attr("name"), level, logged_path(file), line, text,
                                                  py::tuple(), py::none(), func);
    logger.attr("handle")(record);
}

inline void log_at(const char *method, int level, const char *text, const char *file, int line, const char *func) {
    log_at(method, level, py::str(text), file, line, func);
}

}  // namespace pyglue

// The module logger `l`, naming this line of C++ in the record.
#define PYGLUE_LOG_INFO(text) ::pyglue::log_at("info", 20, (text), __FILE__, __LINE__, __func__)
#define PYGLUE_LOG_ERROR(text) ::pyglue::log_at("error", 40, (text), __FILE__, __LINE__, __func__)
