/*
 * Serves camera listing and per-object queries to Python. listCameras asks the pylon
 * transport-layer factory for a fresh device list on each call and turns each matching device into
 * a small dict. The identity getters only read back attributes that the constructor stored on the
 * object, so they never touch the camera. getTemperature, in contrast, reads a live feature
 * through self.cam on the caller's thread. The register functions attach these to the module or to
 * the class.
 */
#include "device_queries.h"

#include "pyglue/module_globals.h"
#include "pyglue/plain_class.h"
#include "pyglue/python_ops.h"

namespace kx_camera_basler {

using pyglue::concat;
using pyglue::equals;

namespace py = pybind11;
using pyglue::global;

namespace {

// Keys are class, modelname, serial and ip; the caller passes None for ip on USB devices, since
// only GigE devices have an address.
py::dict camera_entry(const char *device_class, py::handle dev_info, py::object ip) {
    py::dict entry;
    entry["class"] = device_class;
    entry["modelname"] = dev_info.attr("GetModelName")();
    entry["serial"] = dev_info.attr("GetSerialNumber")();
    entry["ip"] = ip;
    return entry;
}

// Only Basler USB3 and GigE cameras are listed; the SDK may enumerate other
// transport layers (emulation, CoaXPress, ...) as well.
py::list listCameras() {
    py::list cameras;
    py::object devices = global("pylon").attr("TlFactory").attr("GetInstance")().attr("EnumerateDevices")();
    for (py::handle dev_info : devices) {
        // A device whose class matches neither string adds no entry.
        if (equals(dev_info.attr("GetDeviceClass")(), py::str("BaslerUsb")))
            cameras.append(camera_entry("BaslerUsb", dev_info, py::none()));
        if (equals(dev_info.attr("GetDeviceClass")(), py::str("BaslerGigE")))
            cameras.append(camera_entry("BaslerGigE", dev_info, dev_info.attr("GetIpAddress")()));
    }
    // Counts listed cameras, not enumerated devices: three devices, one of them emulated, prints
    // 2.
    pyglue::print(concat({py::str("Number of detected Cameras: "), py::str(py::int_(py::len(cameras)))}));
    return cameras;
}

// On an object that never had the attribute set, these raise AttributeError.
py::object getSerial(py::object self) { return self.attr("serial"); }

py::object getModelName(py::object self) { return self.attr("modelname"); }

py::object getIp(py::object self) { return self.attr("ip"); }

// The module attribute set at import, not anything read from the camera.
py::object getVersion(py::object /*self*/) { return global("version"); }

py::object getTemperature(py::object self) {
    return self.attr("cam").attr("DeviceTemperature").attr("GetValue")();
}

}  // namespace

// A module-level function, not a method: it needs no opened camera.
void register_list_cameras() { pyglue::def_function("listCameras", &listCameras); }

void register_identity_queries(py::object &cls) {
    pyglue::def_method(cls, "getSerial", &getSerial);
    pyglue::def_method(cls, "getModelName", &getModelName);
    pyglue::def_method(cls, "getIp", &getIp);
}

void register_status_queries(py::object &cls) {
    pyglue::def_method(cls, "getVersion", &getVersion);
    pyglue::def_method(cls, "getTemperature", &getTemperature,
                       py::doc("The camera's DeviceTemperature in degrees Celsius, read from the caller's\n"
                               "thread. Nothing is caught; it raises the SDK's errors, all subclasses of\n"
                               "pypylon.genicam.GenericException (an Exception):\n"
                               "  LogicalErrorException  the camera has no DeviceTemperature feature\n"
                               "                         (older GigE models, the SDK's emulated cameras);\n"
                               "  AccessException        the feature is not readable in the camera's state;\n"
                               "  TimeoutException       the camera does not answer (unplugged, busy)."));
}

}  // namespace kx_camera_basler
