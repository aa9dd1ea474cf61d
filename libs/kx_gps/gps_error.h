// kx_error: how the module reports a failure.  Constructing one logs it,
// prints its code line and, for a missing receiver, ends the process.
#pragma once

#include <pybind11/pybind11.h>

namespace kx_gps {

// Error codes the module raises.
enum ErrorCode { kNoReceiver = 1, kReadFailure = 2 };

// Module class kx_error (an Exception).
void register_error_class();

// `kx_error(e, code)` through the module global, as a line of the module calls it.
void report_error(pybind11::handle e, ErrorCode code);

}  // namespace kx_gps
