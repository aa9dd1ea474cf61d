#include "position_access.h"

#include "pyglue/module_globals.h"
#include "pyglue/plain_class.h"
#include "pyglue/python_ops.h"

namespace kx_gps {

namespace py = pybind11;
using pyglue::get;
using pyglue::global;
using pyglue::interned;

namespace {

// The getters read each attribute at the moment of the call, one after the
// other, and build a new tuple: no snapshot, no waiting for data.
py::tuple attribute_tuple(py::handle self, std::initializer_list<const char *> names) {
    py::tuple result(names.size());
    std::size_t index = 0;
    for (const char *name : names) {
        PyTuple_SET_ITEM(result.ptr(), index++, get(self, interned(name)).release().ptr());
    }
    return result;
}

py::tuple getgps(py::object self) {
    return attribute_tuple(self, {"lon", "lat", "acc", "numofsat", "gSpeed", "headAcc", "headMot"});
}

py::tuple getparseddata(py::object self) { return attribute_tuple(self, {"lon", "lat", "acc"}); }

py::object getlat(py::object self) { return get(self, interned("lat")); }

py::object getlon(py::object self) { return get(self, interned("lon")); }

py::object getversion(py::object /*self*/) { return global("version"); }

// The receiver's power-mode message, CFG-RXM (class 0x06, ID 0x11): the
// reserved byte 8, then lpMode 0 (continuous mode).  Built from its payload,
// so every version of the message builder gives the same bytes:
// b5 62 06 11 02 00 08 00 21 91.
const char kPowerModePayload[] = {0x08, 0x00};

void setPowerMode(py::object self, py::object /*msg*/) {
    py::object msg = global("UBXMessage")(0x06, 0x11, global("SET"),
                                          py::arg("payload") = py::bytes(kPowerModePayload, sizeof kPowerModePayload));
    self.attr("ser").attr("write")(msg.attr("serialize")());
}

}  // namespace

void register_position_access(py::object &cls) {
    pyglue::def_method(cls, "getgps", &getgps);
    pyglue::def_method(cls, "getparseddata", &getparseddata);
    pyglue::def_method(cls, "getlat", &getlat);
    pyglue::def_method(cls, "getlon", &getlon);
    pyglue::def_method(cls, "getversion", &getversion);
    pyglue::def_method(cls, "setPowerMode", &setPowerMode, py::arg("msg"));
}

}  // namespace kx_gps
