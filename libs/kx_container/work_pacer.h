// Long file work run without the GIL still answers to the interpreter: now
// and then it takes the GIL for a moment, lets pending signals be handled
// (Ctrl-C raises KeyboardInterrupt, a SIGTERM handler runs) and tells the
// instance's `progress` hook how far it is.  An exception from either stops
// the work, which then cleans up and raises it.
#pragma once

#include <cstdint>
#include <initializer_list>

#include <pybind11/pybind11.h>

#include "file_io.h"

namespace kx_container {
namespace py = pybind11;

class WorkPacer : public kxio::Pacer {
public:
    // Signals only.
    WorkPacer() = default;
    // Signals, and `owner.progress(done, total)` when that is callable;
    // `total` is an int, or None when it is not known (a stream).
    WorkPacer(py::handle owner, py::object total);
    WorkPacer(const WorkPacer &) = delete;
    WorkPacer &operator=(const WorkPacer &) = delete;
    ~WorkPacer() override;

    bool stopped() const { return type_ != nullptr; }

protected:
    int look_up(std::uint64_t done) override;

private:
    friend void check_work(int, py::handle, std::initializer_list<WorkPacer *>);
    [[noreturn]] void raise_stop();

    py::handle owner_;
    py::object total_;
    PyObject *type_ = nullptr;
    PyObject *value_ = nullptr;
    PyObject *traceback_ = nullptr;
};

// With the GIL, after work done without it: raises what stopped one of the
// pacers, OverflowError for a stream longer than a section can hold, or the
// OSError for an errno, naming `filename`.
void check_work(int err, py::handle filename, std::initializer_list<WorkPacer *> pacers);

}  // namespace kx_container
