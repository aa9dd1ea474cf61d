#include "accepted_ring.h"

#include <algorithm>
#include <cstdint>
#include <utility>
#include <vector>

#include "pyglue/module_globals.h"
#include "pyglue/per_object.h"
#include "pyglue/plain_class.h"
#include "pyglue/python_ops.h"

namespace kx_gps {

namespace py = pybind11;
using pyglue::checked;
using pyglue::interned;

std::shared_ptr<AcceptedRing> accepted_ring(py::handle self) { return pyglue::per_object<AcceptedRing>(self); }

unsigned long long store_accepted(AcceptedRing &ring, py::object host_time, py::object host_monotonic,
                                  py::object message) {
    const unsigned long long seq = ring.newest + 1;
    AcceptedSlot &slot = ring.slots[(seq - 1) % AcceptedRing::kSize];
    // The slot's old objects are let go only once the slot and the count
    // are whole again: dropping the last reference to an old message may run
    // Python code, and with it another thread that reads the ring.
    AcceptedSlot old = std::move(slot);
    slot.seq = seq;
    slot.host_time = std::move(host_time);
    slot.host_monotonic = std::move(host_monotonic);
    slot.message = std::move(message);
    ring.newest = seq;
    return seq;
}

namespace {

struct FieldNames {
    py::handle iTOW = interned("iTOW");
    py::handle validDate = interned("validDate");
    py::handle validTime = interned("validTime");
    py::handle year = interned("year");
    py::handle month = interned("month");
    py::handle day = interned("day");
    py::handle hour = interned("hour");
    py::handle min = interned("min");
    py::handle second = interned("second");
    py::handle nano = interned("nano");
};

const FieldNames &field_names() {
    static const FieldNames *names = new FieldNames();  // interned strings live as long as the process
    return *names;
}

// `msg.name` when the message has it, else None.
py::object field(py::handle msg, py::handle name) {
    PyObject *value = PyObject_GetAttr(msg.ptr(), name.ptr());
    if (value) return py::reinterpret_steal<py::object>(value);
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
    PyErr_Clear();
    return py::none();
}

// An integer field within [low, high]; false when absent, not an integer
// or out of range.
bool int_field(py::handle msg, py::handle name, long long low, long long high, long long &out) {
    py::object value = field(msg, name);
    if (!PyLong_Check(value.ptr())) return false;
    int overflow = 0;
    const long long number = PyLong_AsLongLongAndOverflow(value.ptr(), &overflow);
    if (number == -1 && PyErr_Occurred()) throw py::error_already_set();
    if (overflow != 0 || number < low || number > high) return false;
    out = number;
    return true;
}

// Days from 1970-01-01 to the given civil date (proleptic Gregorian).
long long days_from_civil(long long y, long long m, long long d) {
    y -= m <= 2 ? 1 : 0;
    const long long era = (y >= 0 ? y : y - 399) / 400;
    const long long yoe = y - era * 400;
    const long long doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const long long doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

bool leap_year(long long y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// The message's UTC as POSIX seconds, nano included, when the receiver
// marks date and time valid; else None.
py::object utc_of(py::handle msg) {
    const FieldNames &n = field_names();
    long long valid_date = 0, valid_time = 0, year, month, day, hour, minute, second, nano;
    if (!int_field(msg, n.validDate, 0, 1, valid_date) || !int_field(msg, n.validTime, 0, 1, valid_time) ||
        valid_date != 1 || valid_time != 1)
        return py::none();
    if (!int_field(msg, n.year, 1, 9999, year) || !int_field(msg, n.month, 1, 12, month) ||
        !int_field(msg, n.day, 1, 31, day) || !int_field(msg, n.hour, 0, 23, hour) ||
        !int_field(msg, n.min, 0, 59, minute) || !int_field(msg, n.second, 0, 60, second) ||
        !int_field(msg, n.nano, -1000000000, 1000000000, nano))
        return py::none();
    static const int kMonthDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const long long month_days = kMonthDays[month - 1] + (month == 2 && leap_year(year) ? 1 : 0);
    if (day > month_days) return py::none();
    const long long whole = days_from_civil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second;
    return py::float_(static_cast<double>(whole) + static_cast<double>(nano) * 1e-9);
}

py::object itow_of(py::handle msg) {
    py::object value = field(msg, field_names().iTOW);
    return PyLong_Check(value.ptr()) ? value : py::object(py::none());
}

// `seq` as the first number not wanted; a number past any the ring can
// hold gives none, a negative one all.
unsigned long long since_number(py::handle seq, bool &past_all) {
    py::object index = checked(PyNumber_Index(seq.ptr()));
    int overflow = 0;
    const long long number = PyLong_AsLongLongAndOverflow(index.ptr(), &overflow);
    if (number == -1 && PyErr_Occurred()) throw py::error_already_set();
    past_all = overflow > 0;
    return overflow < 0 || number < 0 ? 0 : static_cast<unsigned long long>(number);
}

py::list accepted_since(py::object self, py::object seq) {
    bool past_all = false;
    const unsigned long long since = since_number(seq, past_all);
    std::shared_ptr<AcceptedRing> ring = accepted_ring(self);

    // The slots are copied before any Python code runs (which could let the
    // reader thread store more): one call gives one state of the ring.
    std::vector<AcceptedSlot> taken;
    if (!past_all && since < ring->newest) {
        const unsigned long long oldest = ring->newest > AcceptedRing::kSize ? ring->newest - AcceptedRing::kSize + 1 : 1;
        taken.reserve(static_cast<size_t>(ring->newest - std::max(since + 1, oldest) + 1));
        for (unsigned long long n = std::max(since + 1, oldest); n <= ring->newest; ++n)
            taken.push_back(ring->slots[(n - 1) % AcceptedRing::kSize]);
    }

    py::object record = pyglue::global("kx_accepted");
    py::list records;
    for (const AcceptedSlot &slot : taken)
        records.append(record(py::int_(slot.seq), slot.host_time, slot.host_monotonic, itow_of(slot.message),
                              utc_of(slot.message), slot.message));
    return records;
}

}  // namespace

void register_accepted_access(py::object &cls) {
    field_names();  // made with the GIL held, before any call
    py::object record = py::module_::import("collections")
                            .attr("namedtuple")("kx_accepted", py::make_tuple("seq", "host_time", "host_monotonic",
                                                                              "itow", "utc", "message"),
                                                py::arg("module") = pyglue::this_module().attr("__name__"));
    record.attr("__doc__") = "An accepted NAV-PVT message, numbered, with the host's clocks when it was read.";
    pyglue::this_module().attr("kx_accepted") = record;
    pyglue::def_method(cls, "accepted_since", &accepted_since, py::arg("seq") = 0);
    // Before the first accepted message; the reader thread sets the
    // object's own from then on, and the constructor's attributes stay as
    // they were.
    py::setattr(cls, "accepted_seq", py::int_(0));
}

}  // namespace kx_gps
