// The built-in camera set-up: automatic exposure and white balance, limits
// for the automatic exposure, the packet size of network cameras and the
// pixel format.  A feature the camera lacks or refuses is passed over.
#pragma once

namespace kx_camera_alliedvision {

// Module functions setup_camera and setPixel, in that order.
void register_feature_setup();

}  // namespace kx_camera_alliedvision
