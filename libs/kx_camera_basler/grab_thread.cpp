#include "grab_thread.h"

#include <climits>
#include <memory>

#include "camera_time/frame_info.h"
#include "pyglue/end_at_exit.h"
#include "pyglue/fatal_exit.h"
#include "pyglue/module_globals.h"
#include "pyglue/module_logging.h"
#include "pyglue/plain_class.h"
#include "pyglue/python_ops.h"

namespace kx_camera_basler {

using pyglue::Scope;
using pyglue::call;
using pyglue::call_function;
using pyglue::checked;
using pyglue::concat;
using pyglue::contains;
using pyglue::get;
using pyglue::interned;
using pyglue::member;
using pyglue::set;
using pyglue::truth;

namespace py = pybind11;
using pyglue::global;

namespace {

// Every name the loop touches per frame, made once per thread.
struct LoopNames {
    py::handle cam = interned("cam");
    py::handle converter = interned("converter");
    py::handle stopCam = interned("stopCam");
    py::handle frame = interned("frame");
    py::handle isInitializing = interned("isInitializing");
    py::handle isActive = interned("isActive");
    py::handle lastTime = interned("lastTime");
    py::handle pylon = interned("pylon");
    py::handle time = interned("time");
    py::handle IsGrabbing = interned("IsGrabbing");
    py::handle RetrieveResult = interned("RetrieveResult");
    py::handle TimeoutHandling_ThrowException = interned("TimeoutHandling_ThrowException");
    py::handle GrabSucceeded = interned("GrabSucceeded");
    py::handle Convert = interned("Convert");
    py::handle GetArray = interned("GetArray");
    py::handle StopGrabbing = interned("StopGrabbing");
    py::handle frameAndInfo = interned("frameAndInfo");
    py::handle GetID = interned("GetID");
    py::handle GetBlockID = interned("GetBlockID");
    py::handle GetImageNumber = interned("GetImageNumber");
    py::handle GetTimeStamp = interned("GetTimeStamp");
    py::handle block_id = interned("block_id");
    py::handle image_number = interned("image_number");
};

// USB3 cameras count their time stamps in nanoseconds; GigE cameras in ticks
// of the rate their GevTimestampTickFrequency gives (125 MHz on many), or in
// nanoseconds where that feature is missing.
const double kNanosecondTicks = 1e9;

double tick_rate(const Scope &scope) {
    try {
        if (!pyglue::equals(scope.attr(interned("type")), py::str("BaslerGigE"))) return kNanosecondTicks;
        py::object frequency = scope.attr(interned("cam")).attr("GevTimestampTickFrequency").attr("GetValue")();
        const double value = PyFloat_AsDouble(frequency.ptr());
        if (value == -1.0 && PyErr_Occurred()) throw py::error_already_set();
        return value > 0 ? value : kNanosecondTicks;
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_Exception)) throw;
        return kNanosecondTicks;
    }
}

// The grab result's IDs and time stamp beside the host's clocks: the info
// published with the frame.  Read before the conversion, while the grab
// result is the SDK's newest.
py::dict grab_info(py::handle grab_result, const camera_time::HostTimes &taken, camera_time::DeviceClock &clock,
                   double rate, const LoopNames &names) {
    using camera_time::optional_count;
    py::object frame_id = optional_count(grab_result, names.GetID, LLONG_MIN);
    py::object block_id = optional_count(grab_result, names.GetBlockID, -1);  // all bits set: not given
    py::object image_number = optional_count(grab_result, names.GetImageNumber, LLONG_MIN);
    py::object timestamp = optional_count(grab_result, names.GetTimeStamp, 0);  // 0: no time stamp
    return camera_time::frame_info(frame_id, timestamp, taken, clock, rate,
                                   {{names.block_id, block_id}, {names.image_number, image_number}});
}

// A stalled camera is noticed, and a stop request honoured, within this.
const long kRetrieveTimeoutMs = 5000;

// About once a second: the frame's shape and mean brightness, to the log and
// to standard output.  The mean is one pass over a whole frame, so it is
// computed once for both.
void report_frame(py::handle image) {
    py::object mean = global("np").attr("average")(image);
    const py::str text = concat({py::str("Grabbed frame shape : "), py::str(image.attr("shape")),
                                 py::str(", mean of image: "), py::str(mean)});
    PYGLUE_LOG_INFO(text);
    pyglue::print(text);
}

// `time.time() > self.lastTime + 1`
bool report_due(const Scope &scope, const LoopNames &names, const py::object &one) {
    py::object now = call_function(member(scope.global(names.time), names.time));
    py::object last = scope.attr(names.lastTime);
    if (PyFloat_CheckExact(now.ptr()) && PyFloat_CheckExact(last.ptr()))
        return PyFloat_AS_DOUBLE(now.ptr()) > PyFloat_AS_DOUBLE(last.ptr()) + 1.0;
    py::object due = checked(PyNumber_Add(last.ptr(), one.ptr()));
    return truth(checked(PyObject_RichCompare(now.ptr(), due.ptr(), Py_GT)));
}

void grab_frames(const Scope &scope, const LoopNames &names) {
    const py::object timeout = py::int_(kRetrieveTimeoutMs);
    const py::object one = py::int_(1);
    const double rate = tick_rate(scope);
    camera_time::DeviceClock clock;
    for (;;) {
        // One camera object per round: the frame comes from the camera just
        // asked whether it is grabbing.
        py::object cam = scope.attr(names.cam);
        if (!truth(call(cam, names.IsGrabbing)) || truth(scope.attr(names.stopCam))) break;
        // A fatal exit of the library has ended the main thread: this thread
        // must not keep the process alive.
        if (pyglue::fatal_exit_pending()) break;
        // Lets waiting threads in: a round made of C calls only (an SDK
        // whose methods are not Python functions) would otherwise never give
        // up the interpreter, and the host would starve.
        pyglue::without_gil([] {});
        py::object image;
        py::dict info;
        {
            // The SDK waits for the frame with the GIL released.
            py::object grab_result = call(cam, names.RetrieveResult, timeout,
                                          member(scope.global(names.pylon), names.TimeoutHandling_ThrowException));
            const camera_time::HostTimes taken = camera_time::host_times(scope);
            if (!truth(call(grab_result, names.GrabSucceeded))) continue;
            info = grab_info(grab_result, taken, clock, rate, names);
            image = call(call(scope.attr(names.converter), names.Convert, grab_result), names.GetArray);
        }  // the grab buffer goes back to the camera before the next wait

        // The frame with its info in one object, then the frame, then the
        // flags: a host that sees isActive True also sees a frame, and the
        // info it gets always belongs to the frame beside it.
        scope.set_attr(names.frameAndInfo, py::make_tuple(image, info));
        scope.set_attr(names.frame, image);
        scope.set_attr(names.isInitializing, Py_False);
        scope.set_attr(names.isActive, Py_True);

        if (report_due(scope, names, one)) {
            report_frame(image);
            scope.set_attr(names.lastTime, call_function(member(scope.global(names.time), names.time)));
        }
    }
}

void setconverter(py::object self) {
    py::object pylon = global("pylon");
    self.attr("converter") = pylon.attr("ImageFormatConverter")();
    self.attr("converter").attr("OutputPixelFormat") = pylon.attr("PixelType_BGR8packed");
    self.attr("converter").attr("OutputBitAlignment") = pylon.attr("OutputBitAlignment_MsbAligned");
}

// The log line for an ordinary exception that ended the loop.
void log_loop_failure(const py::error_already_set &e) {
    const py::str reason(e.value());
    if (contains(reason, "TimeoutException"))
        PYGLUE_LOG_INFO("Sync Camera thread. The program will restart now. Code:637b21");
    else
        PYGLUE_LOG_INFO(concat({py::str("Sync Camera thread. The program will restart now."), reason}));
}

// The grab thread's body: frames until the camera stops grabbing, the host
// asks to stop, the camera fails or a fatal exit ends the process; the host
// then sees the flag False and decides itself whether to make a new camera
// object.
//
// However the loop ends (an error, an exit request, an interrupt) and even
// when its own error handling fails, the camera stops grabbing and the flag
// goes False, so the host never takes a stale frame for a good one.  Each
// closing step runs on its own; a failure in one is reported, not raised.
void read(py::object self) {
    const LoopNames names;
    const Scope scope(pyglue::this_module(), self);
    std::unique_ptr<py::error_already_set> ended_by;
    try {
        grab_frames(scope, names);
    } catch (pyglue::forced_unwind &) {
        throw;  // the interpreter ending this thread
    } catch (...) {
        ended_by.reset(new py::error_already_set(pyglue::caught_as_python_error()));
    }
    if (ended_by && ended_by->matches(PyExc_Exception)) {
        pyglue::without_raising(self, [&] { log_loop_failure(*ended_by); });
        pyglue::without_raising(self, [&] { scope.set_attr(names.isActive, Py_False); });
        ended_by.reset();
    }
    pyglue::without_raising(self, [&] {
        try {
            call(scope.attr(names.cam), names.StopGrabbing);
        } catch (py::error_already_set &) {
            pyglue::print("StopGrabbing did not work.");
        }
    });
    pyglue::without_raising(self, [&] { scope.set_attr(names.isActive, Py_False); });
    // An exit request or an interrupt goes on ending the thread.
    if (ended_by) throw std::move(*ended_by);
}

void stop(py::object self);

void run(py::object self) {
    // Two threads retrieving from one camera would split its frames between
    // them; the running one has to end first (stop, then join t1).
    py::object running = py::getattr(self, "t1", py::none());
    if (!running.is_none() && truth(running.attr("is_alive")())) {
        PyErr_SetString(PyExc_RuntimeError, "the grab thread of this camera is already running");
        throw py::error_already_set();
    }
    py::object thread = global("threading").attr("Thread")(py::arg("target") = self.attr("read"),
                                                           py::arg("daemon") = false);
    self.attr("t1") = thread;
    thread.attr("start")();
    // A Ctrl-C that cuts the interpreter's wait for this thread short must
    // not leave it retrieving while the interpreter finalizes.
    pyglue::end_at_exit(self, &stop, kRetrieveTimeoutMs / 1000.0 + 2.0);
    pyglue::print("starting thread");
}

py::tuple getFlagAndFrame(py::object self) {
    py::object flag = self.attr("isActive");
    py::object frame = self.attr("frame");
    return py::make_tuple(flag, frame);
}

// (frame, info) of the newest frame, from one publication; (None, None)
// before the first.  The info is the caller's own copy.
py::tuple getFrameAndInfo(py::object self) {
    py::object published = py::getattr(self, "frameAndInfo", py::none());
    if (published.is_none()) return py::make_tuple(py::none(), py::none());
    py::tuple pair = published.cast<py::tuple>();
    return py::make_tuple(pair[0], pyglue::checked(PyDict_Copy(py::object(pair[1]).ptr())));
}

py::object saveFrame(py::object self, py::object savename) {
    return global("cv2").attr("imwrite")(savename, self.attr("frame"));
}

void stop(py::object self) {
    self.attr("stopCam") = true;
    self.attr("isActive") = false;
}

}  // namespace

void register_grab_thread(py::object &cls) {
    pyglue::def_method(cls, "setconverter", &setconverter);
    pyglue::def_method(cls, "read", &read);
    pyglue::def_method(cls, "run", &run);
    pyglue::def_method(cls, "getFlagAndFrame", &getFlagAndFrame);
    pyglue::def_method(cls, "getFrameAndInfo", &getFrameAndInfo);
    pyglue::def_method(cls, "saveFrame", &saveFrame, py::arg("savename"));
    pyglue::def_method(cls, "stop", &stop);
}

}  // namespace kx_camera_basler
