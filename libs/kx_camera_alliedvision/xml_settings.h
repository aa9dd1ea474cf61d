// Camera set-up from a settings file the camera API wrote: load it, keep a
// copy of what the camera then reports, and check the automatic exposure
// (mode and both limits) against the file.
#pragma once

namespace kx_camera_alliedvision {

// Module function setup_camera_xml.
void register_xml_settings();

}  // namespace kx_camera_alliedvision
