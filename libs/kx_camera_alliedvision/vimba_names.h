// The camera API's names as module globals: `from vimba import *`.
#pragma once

namespace kx_camera_alliedvision {

// Binds every public name of `vimba` in the module.  A missing or broken
// binding is printed ("Error:" and its text) and the import goes on.
void import_vimba_names();

}  // namespace kx_camera_alliedvision
