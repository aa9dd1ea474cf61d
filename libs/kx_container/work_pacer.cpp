/*
 * Lets long file work done without the GIL stop and report progress. look_up takes the GIL
 * briefly, runs pending signal handlers and the owner's progress hook, and on an exception keeps
 * it and returns kStopped. check_work later re-raises that exception with the GIL held, or turns
 * other error codes into Python exceptions.
 */
#include "work_pacer.h"

#include <exception>

#include "pyglue/os_error.h"

namespace kx_container {

WorkPacer::WorkPacer(py::handle owner, py::object total) : owner_(owner), total_(std::move(total)) {}

WorkPacer::~WorkPacer() {
    Py_XDECREF(type_);
    Py_XDECREF(value_);
    Py_XDECREF(traceback_);
}

int WorkPacer::look_up(std::uint64_t done) {
    if (stopped()) return kxio::kStopped;
    py::gil_scoped_acquire gil;
    try {
        if (PyErr_CheckSignals() != 0) throw py::error_already_set();
        if (owner_) {
            // Looked up each time, so the host may set or change it at any moment.
            py::object progress = py::getattr(owner_, "progress", py::none());
            if (PyCallable_Check(progress.ptr())) progress(done, total_);
        }
        return 0;
    } catch (py::error_already_set &e) {
        e.restore();
    } catch (const std::exception &e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
    }
    // The exception leaves the interpreter's error state and is held here until raise_stop; the
    // destructor releases it if it is never raised.
    PyErr_Fetch(&type_, &value_, &traceback_);
    return kxio::kStopped;
}

void WorkPacer::raise_stop() {
    PyErr_Restore(type_, value_, traceback_);
    // The references now belong to the interpreter again, so they are cleared to keep the
    // destructor from releasing them a second time.
    type_ = value_ = traceback_ = nullptr;
    throw py::error_already_set();
}

void check_work(int err, py::handle filename, std::initializer_list<WorkPacer *> pacers) {
    if (err == 0) return;
    if (err == kxio::kStopped) {
        for (WorkPacer *pacer : pacers)
            if (pacer->stopped()) pacer->raise_stop();
        // kStopped with no pacer holding an exception has no reason to raise.
        throw std::logic_error("work stopped without a reason");
    }
    if (err == kxio::kTooLong) {
        PyErr_Format(PyExc_OverflowError, "%R holds more than a container section can (%llu bytes)",
                     filename.ptr(), static_cast<unsigned long long>(kxio::kSectionLimit));
        throw py::error_already_set();
    }
    pyglue::raise_os_error(err, filename);
}

}  // namespace kx_container
