// Which Allied Vision cameras are attached, for the host to pick one by
// serial number before it makes a camera object.
#pragma once

namespace kx_camera_alliedvision {

// Module function listCameras.
void register_discovery();

}  // namespace kx_camera_alliedvision
