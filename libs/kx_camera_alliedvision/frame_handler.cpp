#include "frame_handler.h"

#include <climits>
#include <cstring>

#include <pybind11/pybind11.h>

#include "camera_time/frame_info.h"
#include "frame_copy.h"
#include "pyglue/module_globals.h"
#include "pyglue/module_logging.h"
#include "pyglue/per_object.h"
#include "pyglue/plain_class.h"
#include "pyglue/python_ops.h"
#include "with_statement.h"

namespace kx_camera_alliedvision {

namespace py = pybind11;
using pyglue::Scope;
using pyglue::call;
using pyglue::call_function;
using pyglue::checked;
using pyglue::concat;
using pyglue::equals;
using pyglue::get;
using pyglue::interned;
using pyglue::member;
using pyglue::set;
using pyglue::truth;

namespace {

// Every name a handler call touches, made once.
struct Names {
    py::handle flag = interned("flag");
    py::handle frame = interned("frame");
    py::handle counter = interned("counter");
    py::handle lastTime = interned("lastTime");
    py::handle last_frame = interned("last_frame");
    py::handle shutdown_event = interned("shutdown_event");
    py::handle deliveries = interned("deliveries");
    py::handle published = interned("published");
    py::handle get_status = interned("get_status");
    py::handle FrameStatus = interned("FrameStatus");
    py::handle Complete = interned("Complete");
    py::handle as_opencv_image = interned("as_opencv_image");
    py::handle queue_frame = interned("queue_frame");
    py::handle time = interned("time");
    py::handle np = interned("np");
    py::handle empty = interned("empty");
    py::handle shape = interned("shape");
    py::handle dtype = interned("dtype");
    py::handle copy = interned("copy");
    py::handle all = interned("all");
    py::handle set = interned("set");
    py::handle l = interned("l");
    py::handle info = interned("info");
    py::handle error = interned("error");
    py::handle average = interned("average");
    py::handle frameAndInfo = interned("frameAndInfo");
    py::handle get_id = interned("get_id");
    py::handle get_timestamp = interned("get_timestamp");
};

// The API's frame time stamps are in nanoseconds.
const double kTickRate = 1e9;

const Names &names() {
    static const Names *made = new Names();  // lives as long as the process
    return *made;
}

// After this many identical complete frames in a row the camera is taken
// to be frozen.
const long kSameImageLimit = 100;
// Incomplete frames only, for longer than this (seconds): the camera is
// taken to be failing.
const long kIncompleteLimitSeconds = 60;

const char *const kSameImages = "Something went wrong while grabbing. Grabbing same images. Exit camera now.";
const char *const kIncompleteFrames = "Something went wrong while grabbing. Exit camera now.";

// A buffer view held for the time of one handler call.
class BufferView {
public:
    BufferView() = default;
    BufferView(const BufferView &) = delete;
    BufferView &operator=(const BufferView &) = delete;
    ~BufferView() {
        if (held_) PyBuffer_Release(&view_);
    }

    // False when `obj` offers no such buffer.
    bool acquire(py::handle obj, int flags) {
        if (PyObject_GetBuffer(obj.ptr(), &view_, flags) != 0) {
            if (!PyErr_ExceptionMatches(PyExc_BufferError) && !PyErr_ExceptionMatches(PyExc_TypeError))
                throw py::error_already_set();
            PyErr_Clear();
            return false;
        }
        held_ = true;
        return true;
    }

    void release() {
        if (held_) PyBuffer_Release(&view_);
        held_ = false;
    }

    bool contiguous() const { return held_ && PyBuffer_IsContiguous(&view_, 'C'); }
    const Py_buffer &operator*() const { return view_; }
    const Py_buffer *operator->() const { return &view_; }

private:
    Py_buffer view_{};
    bool held_ = false;
};

// Elements whose equality is equality of their bytes (integers, not floats).
bool byte_comparable(const Py_buffer &view) {
    if (!view.format) return true;  // unsigned bytes
    const char *format = view.format;
    if (*format && std::strchr("@=<>!", *format)) ++format;
    return std::strlen(format) == 1 && std::strchr("bBhHiIlLqQnN?c", *format);
}

bool same_layout(const Py_buffer &a, const Py_buffer &b) {
    if (a.ndim != b.ndim || a.itemsize != b.itemsize || a.len != b.len) return false;
    for (int i = 0; i < a.ndim; ++i)
        if (a.shape[i] != b.shape[i]) return false;
    return std::strcmp(a.format ? a.format : "B", b.format ? b.format : "B") == 0;
}

enum class Match { First, Same, Different };

struct Published {
    py::object copy;
    Match match;
};

// `frame.shape == last_frame.shape and (frame == last_frame).all()`, for
// what the byte comparison cannot take.
Match compare_elements(py::handle copy, py::handle reference) {
    const Names &n = names();
    py::object reference_shape = py::getattr(reference, n.shape, py::none());
    if (!equals(reference_shape, get(copy, n.shape))) return Match::Different;
    py::object equal = checked(PyObject_RichCompare(copy.ptr(), reference.ptr(), Py_EQ));
    return truth(call(equal, n.all)) ? Match::Same : Match::Different;
}

// The frame the handler published before its current one, once replaced.
// A new array for every frame costs, wherever the allocator hands a frame's
// worth of memory back to the system, a page fault for every page of it on
// its first write (more than the copy itself); an array written again does
// not, and its memory is warm in the caches.
struct Recycled {
    py::object array;
};

bool has_weak_references(py::handle obj) {
    const Py_ssize_t offset = Py_TYPE(obj.ptr())->tp_weaklistoffset;
    return offset > 0 && *reinterpret_cast<PyObject **>(reinterpret_cast<char *>(obj.ptr()) + offset) != nullptr;
}

// The replaced frame, when nobody but the handler holds it any more (the
// reference count says so, and no weak reference can bring it back): no
// host can then see it change.  Otherwise nothing, and it is left to those
// who hold it.
py::object take_recycled(py::handle self) {
    std::shared_ptr<Recycled> slot = pyglue::per_object<Recycled>(self);
    py::object array = std::move(slot->array);
    slot->array = py::object();
    if (!array || Py_REFCNT(array.ptr()) != 1 || has_weak_references(array)) return py::object();
    return array;
}

void keep_for_recycling(py::handle self, py::object replaced) {
    if (!replaced.is_none()) pyglue::per_object<Recycled>(self)->array = std::move(replaced);
}

// A writable array laid out as `source` to copy into: the recycled one if
// it fits, else a new one.
py::object copy_target(const Scope &scope, py::handle self, py::handle image, const Py_buffer &source,
                       BufferView &target) {
    const Names &n = names();
    py::object recycled = take_recycled(self);
    if (recycled) {
        if (target.acquire(recycled, PyBUF_RECORDS) && target.contiguous() && same_layout(source, *target))
            return recycled;
        target.release();
    }
    py::object fresh = member(scope.global(n.np), n.empty)(get(image, n.shape), get(image, n.dtype));
    target.acquire(fresh, PyBUF_RECORDS);
    return fresh;
}

// The handler's own copy of the API's image and how it compares with the
// reference frame.  The API's array is a view on a buffer the API fills
// again once the frame is queued, so it is never published itself.
Published publish_copy(const Scope &scope, py::handle self, py::handle image, py::handle reference) {
    const Names &n = names();
    const Py_ssize_t reference_length = PyObject_Length(reference.ptr());
    if (reference_length < 0) throw py::error_already_set();
    const bool first = reference_length == 0;

    BufferView source;
    if (source.acquire(image, PyBUF_RECORDS_RO) && source.contiguous()) {
        BufferView target;
        py::object copy = copy_target(scope, self, image, *source, target);
        if (target.contiguous() && target->len == source->len) {
            BufferView ref;
            const bool comparable = !first && byte_comparable(*source) && ref.acquire(reference, PyBUF_RECORDS_RO) &&
                                    ref.contiguous() && same_layout(*source, *ref);
            auto *to = static_cast<unsigned char *>(target->buf);
            const auto *from = static_cast<const unsigned char *>(source->buf);
            const auto size = static_cast<std::size_t>(source->len);
            if (comparable) {
                const auto *against = static_cast<const unsigned char *>(ref->buf);
                bool equal = false;
                pyglue::without_gil([&] { equal = copy_and_compare(to, from, against, size); });
                return {copy, equal ? Match::Same : Match::Different};
            }
            pyglue::without_gil([&] { std::memcpy(to, from, size); });
            if (first) return {copy, Match::First};
            return {copy, compare_elements(copy, reference)};
        }
    }
    // Not one contiguous block of memory: numpy makes the copy.
    py::object copy = call(image, n.copy);
    if (first) return {copy, Match::First};
    return {copy, compare_elements(copy, reference)};
}

py::object wall_clock(const Scope &scope) {
    const Names &n = names();
    return call_function(member(scope.global(n.time), n.time));
}

// `time.time() > self.lastTime + 1`
bool report_due(const Scope &scope, py::handle self) {
    py::object now = wall_clock(scope);
    py::object last = get(self, names().lastTime);
    if (PyFloat_CheckExact(now.ptr()) && PyFloat_CheckExact(last.ptr()))
        return PyFloat_AS_DOUBLE(now.ptr()) > PyFloat_AS_DOUBLE(last.ptr()) + 1.0;
    py::object due = checked(PyNumber_Add(last.ptr(), py::int_(1).ptr()));
    return truth(checked(PyObject_RichCompare(now.ptr(), due.ptr(), Py_GT)));
}

// About once a second: the frame's shape and mean brightness, to the log.
void report_frame(const Scope &scope, py::handle frame) {
    const Names &n = names();
    py::object mean = member(scope.global(n.np), n.average)(frame);
    const py::str text = concat({py::str("Grabbed frame shape : "), py::str(get(frame, n.shape)),
                                 py::str(", mean of image: "), py::str(mean)});
    PYGLUE_LOG_INFO(text);
}

// The frame's ID and time stamp beside the host's clocks; asked while the
// frame is still the API's, before it is queued again.
py::dict frame_info(py::handle self, py::handle img, const camera_time::HostTimes &taken) {
    const Names &n = names();
    py::object frame_id = camera_time::optional_count(img, n.get_id, LLONG_MIN);
    py::object timestamp = camera_time::optional_count(img, n.get_timestamp, 0);  // 0: no time stamp
    std::shared_ptr<camera_time::DeviceClock> clock = pyglue::per_object<camera_time::DeviceClock>(self);
    return camera_time::frame_info(frame_id, timestamp, taken, *clock, kTickRate);
}

void complete_frame(const Scope &scope, py::handle self, py::handle img, const camera_time::HostTimes &taken) {
    const Names &n = names();
    py::object image = call(img, n.as_opencv_image);
    Published published = publish_copy(scope, self, image, get(self, n.last_frame));
    py::dict info = frame_info(self, img, taken);
    // The flag only for a frame that made it this far, and before the frame:
    // a host that sees a new frame also sees it flagged good.
    set(self, n.flag, Py_True);
    // The frame with its info in one object, then the frame itself.
    set(self, n.frameAndInfo, py::make_tuple(published.copy, info));
    py::object replaced = get(self, n.frame);
    set(self, n.frame, published.copy);
    keep_for_recycling(self, std::move(replaced));
    set(self, n.published, checked(PyNumber_Add(get(self, n.published).ptr(), py::int_(1).ptr())));

    switch (published.match) {
    case Match::First:
        set(self, n.last_frame, published.copy);
        break;
    case Match::Same:
        set(self, n.counter, checked(PyNumber_Add(get(self, n.counter).ptr(), py::int_(1).ptr())));
        break;
    case Match::Different:
        // Also a frame of another size: it starts a new run.
        set(self, n.last_frame, published.copy);
        set(self, n.counter, py::int_(0));
        break;
    }

    py::object limit = py::int_(kSameImageLimit);
    if (truth(checked(PyObject_RichCompare(get(self, n.counter).ptr(), limit.ptr(), Py_GT)))) {
        set(self, n.flag, Py_False);
        call(get(self, n.shutdown_event), n.set);
        PYGLUE_LOG_ERROR(py::str(kSameImages));
    }

    if (report_due(scope, self)) {
        report_frame(scope, get(self, n.frame));
        set(self, n.lastTime, wall_clock(scope));
    }
}

void incomplete_frame(const Scope &scope, py::handle self) {
    const Names &n = names();
    py::object limit = checked(PyNumber_Subtract(wall_clock(scope).ptr(), py::int_(kIncompleteLimitSeconds).ptr()));
    if (truth(checked(PyObject_RichCompare(get(self, n.lastTime).ptr(), limit.ptr(), Py_LT)))) {
        set(self, n.flag, Py_False);
        PYGLUE_LOG_INFO(py::str(kIncompleteFrames));
    }
}

void init(py::object self) {
    self.attr("shutdown_event") = pyglue::global("threading").attr("Event")();
    self.attr("flag") = false;
    self.attr("frame") = py::none();
    self.attr("counter") = 0;
    self.attr("lastTime") = pyglue::global("time").attr("time")();
    self.attr("last_frame") = py::list();
    // Frames of any kind handed to this handler.
    self.attr("deliveries") = 0;
    // Complete frames published; the streaming thread watches it for a
    // camera whose frames stop reaching the host, or arrive but all fail.
    self.attr("published") = 0;
}

void handle(py::object self, py::object cam, py::object img) {
    const Names &n = names();
    // Every frame goes back to the API, whatever happens to it here;
    // otherwise a few bad frames would starve the stream for good.
    try_finally(
        [&] {
            const Scope scope(pyglue::this_module(), self);
            const camera_time::HostTimes taken = camera_time::host_times(scope);
            set(self, n.deliveries, checked(PyNumber_Add(get(self, n.deliveries).ptr(), py::int_(1).ptr())));
            py::object complete = member(scope.global(n.FrameStatus), n.Complete);
            if (equals(call(img, n.get_status), complete))
                complete_frame(scope, self, img, taken);
            else
                incomplete_frame(scope, self);
        },
        [&] { call(cam, n.queue_frame, img); });
}

}  // namespace

void register_frame_handler() {
    py::object cls = pyglue::make_plain_class("Handler");
    pyglue::def_method(cls, "__init__", &init);
    // The parameters carry the API's Camera and Frame types as annotations.
    pyglue::global("Camera");
    pyglue::global("Frame");
    pyglue::def_method(cls, "__call__", &handle, py::arg("cam"), py::arg("img"));
}

}  // namespace kx_camera_alliedvision
