// Device threads that end before the interpreter tears itself down.
//
// A device thread is an ordinary (non-daemon) thread, so the interpreter
// waits for it before it finalizes, and a host has to stop its devices to
// exit.  A Ctrl-C during that wait ends the wait, though, and the
// interpreter then finalizes with the thread still running; when the thread
// next asks for the GIL the interpreter ends it by unwinding its stack, and
// an SDK whose wrapper catches everything (pypylon's RetrieveResult) makes
// the C library abort the process with a core dump.
//
// So a module registers each object whose thread it starts; once the
// interpreter's wait for threads is over (an `atexit` function runs after
// it and before finalizing), every registered thread still running is asked
// to stop and joined, for at most `seconds`.  Further Ctrl-Cs do not cut
// that join short.  After a normal wait there is nothing left to join.
#pragma once

#include <chrono>
#include <vector>

#include <pybind11/pybind11.h>

#include "module_globals.h"
#include "python_ops.h"

namespace pyglue {
namespace py = pybind11;

struct ExitJoin {
    std::vector<py::object> objects;  // weak references to the registered objects
    void (*stop)(py::object) = nullptr;
    double seconds = 0;
};

inline ExitJoin &exit_join() {
    static ExitJoin *state = new ExitJoin();  // lives as long as the process
    return *state;
}

// The thread of `obj` (attribute t1), or None.
inline py::object device_thread(py::handle obj) { return py::getattr(obj, "t1", py::none()); }

inline bool thread_alive(py::handle thread) { return !thread.is_none() && truth(thread.attr("is_alive")()); }

inline void end_registered_threads() {
    ExitJoin &state = exit_join();
    std::vector<py::object> threads;
    for (py::object &ref : state.objects) {
        py::object obj = py::reinterpret_borrow<py::object>(PyWeakref_GetObject(ref.ptr()));
        if (obj.is_none()) continue;
        without_raising(obj, [&] {
            py::object thread = device_thread(obj);
            if (!thread_alive(thread)) return;
            state.stop(obj);
            threads.push_back(thread);
        });
    }
    state.objects.clear();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(state.seconds);
    for (py::object &thread : threads) {
        for (;;) {
            const double left = std::chrono::duration<double>(deadline - std::chrono::steady_clock::now()).count();
            if (left <= 0) break;
            try {
                thread.attr("join")(py::arg("timeout") = left);
                break;
            } catch (py::error_already_set &e) {
                // The operator's Ctrl-C: the thread is ending, wait on.
                if (!e.matches(PyExc_KeyboardInterrupt)) throw;
            }
        }
    }
}

// Registers `obj`, whose thread `t1` the module starts, to be stopped with
// `stop` and joined at exit.  Objects that have gone are dropped.
inline void end_at_exit(py::handle obj, void (*stop)(py::object), double seconds) {
    ExitJoin &state = exit_join();
    if (!state.stop) {
        py::module_::import("atexit").attr("register")(py::cpp_function([] {
            without_raising(Py_None, [] { end_registered_threads(); });
        }));
    }
    state.stop = stop;
    state.seconds = seconds;
    std::vector<py::object> kept;
    for (py::object &ref : state.objects)
        if (PyWeakref_GetObject(ref.ptr()) != Py_None) kept.push_back(std::move(ref));
    kept.push_back(checked(PyWeakref_NewRef(obj.ptr(), nullptr)));
    state.objects = std::move(kept);
}

}  // namespace pyglue
