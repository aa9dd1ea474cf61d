#include "position_access.h"

#include <initializer_list>

#include "pyglue/module_globals.h"
#include "pyglue/plain_class.h"
#include "pyglue/python_ops.h"

namespace kx_gps {

namespace py = pybind11;
using pyglue::get;
using pyglue::global;
using pyglue::interned;

namespace {

// The getters are what a host calls in its own loop: they are method
// descriptors of the class, called like a C method of a built-in type, and
// read the attributes through names interned once.
struct GetterNames {
    py::handle lon = interned("lon");
    py::handle lat = interned("lat");
    py::handle acc = interned("acc");
    py::handle numofsat = interned("numofsat");
    py::handle gSpeed = interned("gSpeed");
    py::handle headAcc = interned("headAcc");
    py::handle headMot = interned("headMot");
};

const GetterNames &getter_names() {
    static const GetterNames *names = new GetterNames();  // interned strings live as long as the process
    return *names;
}

// Each attribute is read at the moment of the call, one after the other,
// into a new tuple: no snapshot, no waiting for data.
PyObject *attribute_tuple(PyObject *self, std::initializer_list<py::handle> names) {
    PyObject *result = PyTuple_New(static_cast<Py_ssize_t>(names.size()));
    if (!result) return nullptr;
    Py_ssize_t index = 0;
    for (py::handle name : names) {
        PyObject *value = PyObject_GetAttr(self, name.ptr());
        if (!value) {
            Py_DECREF(result);
            return nullptr;
        }
        PyTuple_SET_ITEM(result, index++, value);
    }
    return result;
}

PyObject *getgps(PyObject *self, PyObject * /*unused*/) {
    const GetterNames &n = getter_names();
    return attribute_tuple(self, {n.lon, n.lat, n.acc, n.numofsat, n.gSpeed, n.headAcc, n.headMot});
}

PyObject *getparseddata(PyObject *self, PyObject * /*unused*/) {
    const GetterNames &n = getter_names();
    return attribute_tuple(self, {n.lon, n.lat, n.acc});
}

PyMethodDef kGetters[] = {
    {"getgps", getgps, METH_NOARGS, nullptr},
    {"getparseddata", getparseddata, METH_NOARGS, nullptr},
};

void def_getter(py::object &cls, PyMethodDef &def) {
    getter_names();  // made with the GIL held, before any call
    py::object descriptor = pyglue::checked(PyDescr_NewMethod(reinterpret_cast<PyTypeObject *>(cls.ptr()), &def));
    py::setattr(cls, def.ml_name, descriptor);
}

py::object getlat(py::object self) { return get(self, getter_names().lat); }

py::object getlon(py::object self) { return get(self, getter_names().lon); }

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
    for (PyMethodDef &def : kGetters) def_getter(cls, def);
    pyglue::def_method(cls, "getlat", &getlat);
    pyglue::def_method(cls, "getlon", &getlon);
    pyglue::def_method(cls, "getversion", &getversion);
    pyglue::def_method(cls, "setPowerMode", &setPowerMode, py::arg("msg"));
}

}  // namespace kx_gps
