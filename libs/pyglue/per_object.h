// State that a module's C++ code keeps for one Python object, beside the
// object's attributes (which are the application's to read and write): made
// on first use and dropped when the object goes, through a weak reference.
// Only touched with the GIL held, which also guards the table.
#pragma once

#include <map>
#include <memory>
#include <utility>

#include <pybind11/pybind11.h>

namespace pyglue {
namespace py = pybind11;

template <typename State>
std::shared_ptr<State> per_object(py::handle obj) {
    // The weak reference that drops an entry lives in the entry.
    using Entry = std::pair<std::shared_ptr<State>, py::object>;
    static auto *entries = new std::map<PyObject *, Entry>();  // lives as long as the process
    auto found = entries->find(obj.ptr());
    if (found != entries->end()) return found->second.first;

    auto state = std::make_shared<State>();
    PyObject *key = obj.ptr();
    py::cpp_function forget([key](py::handle) { entries->erase(key); });
    py::object cleanup;
    PyObject *ref = PyWeakref_NewRef(obj.ptr(), forget.ptr());
    if (ref) {
        cleanup = py::reinterpret_steal<py::object>(ref);
    } else {
        // An object without weak references keeps its entry; its address is
        // not reused while it lives.
        if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw py::error_already_set();
        PyErr_Clear();
    }
    entries->emplace(key, Entry(state, std::move(cleanup)));
    return state;
}

}  // namespace pyglue
