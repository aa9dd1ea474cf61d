// The per-frame handler the camera API calls on its own delivery thread:
// publishes each complete frame as the handler's own copy with a flag,
// watches for a frozen picture and for a run of incomplete frames, and
// always gives the frame's buffer back to the API.
#pragma once

namespace kx_camera_alliedvision {

// Class Handler with __init__ and __call__.
void register_frame_handler();

}  // namespace kx_camera_alliedvision
