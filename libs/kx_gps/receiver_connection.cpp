#include "receiver_connection.h"

#include <chrono>
#include <memory>
#include <mutex>

#include "gps_error.h"
#include "nav_pvt_fields.h"
#include "pyglue/module_globals.h"
#include "pyglue/per_object.h"
#include "pyglue/plain_class.h"
#include "pyglue/python_ops.h"

namespace kx_gps {

namespace py = pybind11;
using pyglue::global;
using pyglue::truth;

namespace {

void log_info(const char *text) { global("l").attr("info")(text); }

// What stop and restart of one receiver know of each other, kept beside
// the receiver's attributes, which are the host's.  Restarts take turns, so
// that exactly one reader is left however many overlap; a stop that
// overlaps a restart wins over it.  The counts are read and written only
// with the GIL held.
struct Control {
    std::timed_mutex restarting;
    unsigned long stops_begun = 0;  // stop calls that have begun
    unsigned long stopping = 0;     // stop calls that have not returned yet
};

// A stop call under way, for as long as it runs, however it leaves (an
// error, or the unwinding of a thread the process ends): nothing here
// catches what passes through.
class StopInProgress {
public:
    explicit StopInProgress(Control &control) : control_(control) { ++control_.stopping; }
    StopInProgress(const StopInProgress &) = delete;
    StopInProgress &operator=(const StopInProgress &) = delete;
    ~StopInProgress() { --control_.stopping; }

private:
    Control &control_;
};

std::shared_ptr<Control> control_of(py::handle self) { return pyglue::per_object<Control>(self); }

// Holds the receiver's restart turn; waits for it without the GIL, and
// lets an interrupt through while it waits on the main thread.
class RestartTurn {
public:
    explicit RestartTurn(std::shared_ptr<Control> control) : control_(std::move(control)) {
        for (;;) {
            bool taken;
            {
                py::gil_scoped_release unlocked;
                taken = control_->restarting.try_lock_for(std::chrono::milliseconds(100));
            }
            if (taken) return;
            if (PyErr_CheckSignals() != 0) throw py::error_already_set();
        }
    }
    RestartTurn(const RestartTurn &) = delete;
    RestartTurn &operator=(const RestartTurn &) = delete;
    ~RestartTurn() { control_->restarting.unlock(); }

private:
    std::shared_ptr<Control> control_;
};

// The position the host sees before the first accepted message.
void reset_position(py::handle self) {
    self.attr("lat") = 0;
    self.attr("lon") = 0;
    self.attr("acc") = 99.99;
}

void reset_motion(py::handle self) {
    self.attr("numofsat") = -1;
    self.attr("gSpeed") = -1;
    self.attr("headAcc") = -1;
    self.attr("headMot") = -1;
}

// The port at 9600 baud; a read waits at most 2 s, so a stop request is
// seen within one pause plus one read.
void open_port(py::handle self) {
    self.attr("ser") = global("serial").attr("Serial")(py::arg("port") = self.attr("port"),
                                                       py::arg("baudrate") = 9600, py::arg("timeout") = 2);
    self.attr("ubr") = global("UBXReader")(self.attr("ser"));
}

void start_reader_thread(py::handle self) {
    py::object thread = global("threading").attr("Thread")(py::arg("target") = self.attr("loop_gps"));
    self.attr("t1") = thread;
    thread.attr("start")();
}

bool reader_thread_alive(py::handle self) {
    py::object thread = py::getattr(self, "t1", py::none());
    return !thread.is_none() && truth(thread.attr("is_alive")());
}

// Two readers on one port would split its messages between them: the
// running one ends first.  The port is closed under it, so its read returns
// within the serial time-out.  A thread that never started (its start
// failed) has nothing to end.
void end_reader_thread(py::handle self) {
    self.attr("stopit") = 1;
    self.attr("ser").attr("close")();
    if (!reader_thread_alive(self)) return;
    py::object thread = self.attr("t1");
    if (thread.is(global("threading").attr("current_thread")())) return;
    thread.attr("join")();
}

void init(py::object self, py::object gpsmode, py::object port) {
    log_info("GPS init");
    reset_position(self);
    self.attr("gpsmode") = gpsmode;
    self.attr("parseddata") = -1;
    reset_motion(self);
    self.attr("last_Time") = global("time").attr("time")();
    self.attr("parsed_data") = py::none();
    self.attr("index") = -1;
    self.attr("stopit") = 0;
    self.attr("flag") = false;
    self.attr("port") = port;
    for (const char *field : kNavPvtFields) py::setattr(self, field, py::int_(-1));
    self.attr("run")();
}

void run(py::object self) {
    if (reader_thread_alive(self)) {
        PyErr_SetString(PyExc_RuntimeError, "the reader thread of this receiver is already running");
        throw py::error_already_set();
    }
    try {
        open_port(self);
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_Exception)) throw;
        self.attr("flag") = false;
        report_error(e.value(), kNoReceiver);  // ends the process
        return;
    }
    start_reader_thread(self);
    log_info("Starting KX-GPS Thread");
    pyglue::print("Done starting gps thread");
}

void restart(py::object self) {
    std::shared_ptr<Control> control = control_of(self);
    // A stop that runs now or begins before the new reader starts wins.
    const unsigned long stops_before = control->stops_begun;
    const bool stop_running = control->stopping > 0;
    auto stop_overlapped = [&] { return stop_running || control->stops_begun != stops_before; };
    RestartTurn turn(control);

    log_info("Stop current failed GPS thread ..");
    log_info("Now restart GPS");
    end_reader_thread(self);

    reset_position(self);
    reset_motion(self);
    self.attr("index") = pyglue::checked(PyNumber_Add(py::object(self.attr("index")).ptr(), py::int_(1).ptr()));
    // Cleared before the last look for a stop: a stop after that look sets
    // it again, and the new reader ends at its first pass.
    self.attr("stopit") = 0;
    if (stop_overlapped()) {
        self.attr("stopit") = 1;
        self.attr("flag") = false;
        return;
    }

    try {
        open_port(self);
        if (stop_overlapped()) {
            self.attr("stopit") = 1;
            self.attr("flag") = false;
            self.attr("ser").attr("close")();
            return;
        }
        start_reader_thread(self);
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_Exception)) throw;
        report_error(e.value(), kReadFailure);
        self.attr("flag") = false;
        self.attr("stopit") = 1;
        self.attr("ser").attr("close")();
    }
}

void stop(py::object self) {
    // Counted for a restart that overlaps this call; no waiting here.
    std::shared_ptr<Control> control = control_of(self);
    ++control->stops_begun;
    StopInProgress counted(*control);
    self.attr("stopit") = 1;
    self.attr("ser").attr("close")();
    self.attr("flag") = 0;
    log_info("GPS serial stopped");
}

}  // namespace

void register_receiver_connection(py::object &cls) {
    pyglue::def_method(cls, "__init__", &init, py::arg("gpsmode") = "NAV-PVT", py::arg("port") = "/dev/ttyACM0");
    pyglue::def_method(cls, "run", &run);
    pyglue::def_method(cls, "restart", &restart);
    pyglue::def_method(cls, "stop", &stop);
}

}  // namespace kx_gps
