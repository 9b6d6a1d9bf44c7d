// A camera's settings as its processor takes them: the configuration's
// camera with its regions parsed by the host layer's region parser (the
// --region syntax the tool and the element take), each with its place in
// the file for messages about it.
#ifndef KEST_MOTIOND_CAMERA_SETUP_H
#define KEST_MOTIOND_CAMERA_SETUP_H

#include <string>
#include <vector>

#include "config.h"
#include "region_options.h"

namespace kest_motiond {

struct RegionSetup {
    std::string name;                 // the configuration's, for topics and events
    kest_tool::RegionOptions options; // parsed; its id given, or its place in the list
    std::string place;                // "FILE:LINE:COLUMN" of its entry
};

struct CameraSetup {
    kest_service::CameraConfig config;
    std::vector<RegionSetup> regions; // one at least
    std::string place;
};

// Every camera of the configuration with its regions parsed: a region
// without an id is numbered by its place in the camera's list, a map file
// named relative to the configuration's folder, and each must be a region
// the processor can hold. False with one message that starts with the
// place of the first mistake.
bool PrepareCameras(const kest_service::ServiceConfig& config, std::vector<CameraSetup>& cameras,
                    std::string& error);

} // namespace kest_motiond

#endif
