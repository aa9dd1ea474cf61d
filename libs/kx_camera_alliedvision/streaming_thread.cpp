#include "streaming_thread.h"

#include <chrono>

#include "pyglue/end_at_exit.h"
#include "pyglue/fatal_exit.h"
#include "pyglue/module_globals.h"
#include "pyglue/module_logging.h"
#include "pyglue/plain_class.h"
#include "pyglue/python_ops.h"
#include "with_statement.h"

namespace kx_camera_alliedvision {

namespace py = pybind11;
using pyglue::call;
using pyglue::concat;
using pyglue::equals;
using pyglue::get;
using pyglue::global;
using pyglue::interned;
using pyglue::set;
using pyglue::truth;

namespace {

// The thread wakes this often to notice a stalled camera, a stop that came
// before the handler existed, or a fatal exit of the process.
const double kWaitSliceSeconds = 0.2;
// No complete frame published for this long: the camera has stopped
// delivering, or every frame it delivers fails.
const auto kStallLimit = std::chrono::seconds(5);
const char *const kStalled = "Something went wrong while grabbing. No frame received for 5 seconds.";

using Clock = std::chrono::steady_clock;

// Notices when no frame reaches the host.  Both watchdogs of the handler
// run only inside its calls, so without this a silent camera would leave the
// flag True and the last frame standing for ever; and frames that arrive but
// fail (conversion, status, no image) publish nothing, so the watch counts
// published frames, not arrivals.
class StallWatch {
public:
    explicit StallWatch(py::object published) : seen_(std::move(published)), since_(Clock::now()) {}

    // True once per stall, when it begins.
    bool stalled_now(py::object published) {
        if (!equals(published, seen_)) {
            seen_ = std::move(published);
            since_ = Clock::now();
            reported_ = false;
            return false;
        }
        if (reported_ || Clock::now() - since_ < kStallLimit) return false;
        reported_ = true;
        return true;
    }

private:
    py::object seen_;
    Clock::time_point since_;
    bool reported_ = false;
};

// Waits until streaming is to end: the shutdown event (stop, the same-image
// watchdog), a stop request, or a fatal exit that has ended the main thread.
void wait_for_shutdown(py::handle self, py::handle handler) {
    py::handle published = interned("published");
    py::object event = get(handler, interned("shutdown_event"));
    const py::object slice = py::float_(kWaitSliceSeconds);
    StallWatch watch(get(handler, published));
    while (!truth(call(event, interned("wait"), slice))) {
        if (pyglue::fatal_exit_pending() || truth(get(self, interned("stopCam")))) return;
        if (watch.stalled_now(get(handler, published))) {
            set(handler, interned("flag"), Py_False);
            PYGLUE_LOG_INFO(kStalled);
        }
    }
}

// Streaming failed: logged, flagged, and the thread ends (not the process).
// Each step runs whatever the one before it did.
[[noreturn]] void end_after_failure(py::handle self, py::handle handler, py::error_already_set &e) {
    reporting_failures(self, [&] { PYGLUE_LOG_ERROR(concat({py::str("Error: "), py::str(e.value())})); });
    reporting_failures(self, [&] {
        set(self, interned("flag"), Py_False);
        set(self, interned("stopCam"), Py_True);
    });
    reporting_failures(self, [&] {
        with_context(global("Vimba").attr("get_instance")(), [&](py::object) {
            try {
                as_python_error([&] { call(get(handler, interned("shutdown_event")), interned("set")); });
            } catch (py::error_already_set &ignored) {
                if (!is_ordinary(ignored)) throw;
            }
        });
    });
    global("sys").attr("exit")();
    throw py::error_already_set();  // not reached: exit raises
}

void stream(py::handle self, py::handle handler) {
    with_context(global("Vimba").attr("get_instance")(), [&](py::object) {
        with_context(get(self, interned("cam")), [&](py::object) {
            try {
                as_python_error([&] {
                    get(self, interned("cam"))
                        .attr("start_streaming")(py::arg("handler") = handler, py::arg("buffer_count") = 10);
                    wait_for_shutdown(self, handler);
                });
            } catch (py::error_already_set &e) {
                if (!is_ordinary(e)) throw;
                end_after_failure(self, handler, e);
            }
            set(self, interned("flag"), Py_False);
            const py::str closed = concat(
                {py::str("Camera with serial "), py::str(get(self, interned("serial"))), py::str(" was closed.")});
            PYGLUE_LOG_INFO(closed);
            pyglue::print(closed);
        });
    });
}

// The streaming thread's body.  Leaving the camera's context ends the
// streaming and closes the camera; that happens on every way out.
void read(py::object self) {
    py::object handler;
    bool ended_normally = false;
    try_finally(
        [&] {
            handler = global("Handler")();
            set(self, interned("handler"), handler);
            // A stop that came before the handler existed had no event to set.
            if (truth(get(self, interned("stopCam"))))
                call(get(handler, interned("shutdown_event")), interned("set"));
            stream(self, handler);
            ended_normally = true;
        },
        [&] {
            if (ended_normally) return;
            // Whatever ended the thread, the host must not see the last frame
            // flagged good while nothing streams any more.
            reporting_failures(self, [&] { set(self, interned("flag"), Py_False); });
            if (handler) reporting_failures(self, [&] { set(handler, interned("flag"), Py_False); });
        });
}

void stop(py::object self);

void run(py::object self) {
    py::object thread = global("threading").attr("Thread")(py::arg("target") = self.attr("read"));
    self.attr("t1") = thread;
    thread.attr("start")();
    // A Ctrl-C that cuts the interpreter's wait for this thread short must
    // not leave the camera streaming while the interpreter finalizes.
    pyglue::end_at_exit(self, &stop, 5.0);
    pyglue::print("starting thread");
}

py::tuple getFlagAndFrame(py::object self) {
    // Before the streaming thread has made its handler there is no frame yet.
    py::object handler = py::getattr(self, "handler", py::none());
    if (handler.is_none()) return py::make_tuple(false, py::none());
    py::object flag = handler.attr("flag");
    py::object frame = handler.attr("frame");
    return py::make_tuple(flag, frame);
}

// (frame, info) of the newest frame, from one publication of the handler;
// (None, None) before the first.  The info is the caller's own copy.
py::tuple getFrameAndInfo(py::object self) {
    py::object handler = py::getattr(self, "handler", py::none());
    py::object published = handler.is_none() ? py::none() : py::getattr(handler, "frameAndInfo", py::none());
    if (published.is_none()) return py::make_tuple(py::none(), py::none());
    py::tuple pair = published.cast<py::tuple>();
    return py::make_tuple(pair[0], pyglue::checked(PyDict_Copy(py::object(pair[1]).ptr())));
}

void stop(py::object self) {
    self.attr("stopCam") = true;
    self.attr("flag") = false;
    with_context(global("Vimba").attr("get_instance")(), [&](py::object) {
        try {
            as_python_error([&] { self.attr("handler").attr("shutdown_event").attr("set")(); });
        } catch (py::error_already_set &e) {
            // No handler yet: the streaming thread sees stopCam when it makes one.
            if (!is_ordinary(e)) throw;
        }
    });
}

}  // namespace

void register_streaming_thread(py::object &cls) {
    pyglue::def_method(cls, "run", &run);
    pyglue::def_method(cls, "read", &read);
    pyglue::def_method(cls, "getFlagAndFrame", &getFlagAndFrame);
    pyglue::def_method(cls, "getFrameAndInfo", &getFrameAndInfo);
    pyglue::def_method(cls, "stop", &stop);
}

}  // namespace kx_camera_alliedvision
