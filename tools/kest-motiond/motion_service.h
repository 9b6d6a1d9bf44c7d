// The service: its actions, its clip store and its cameras, as one
// configuration names them. A reload compares the new configuration with
// the running one: cameras added start, cameras removed stop, cameras whose
// settings changed start anew, and the others go on untouched (their input,
// processor and clip recorder as they are); the actions whose settings
// changed start anew too. A stop ends every camera side by side (every
// motion ended, every clip finished), then lets the actions deliver what
// they hold.
#ifndef KEST_MOTIOND_MOTION_SERVICE_H
#define KEST_MOTIOND_MOTION_SERVICE_H

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "actions.h"
#include "camera.h"
#include "camera_registry.h"
#include "camera_setup.h"
#include "clip_store.h"
#include "config.h"
#include "log.h"

namespace kest_motiond {

class MotionService {
public:
    explicit MotionService(kest_service::Log& log);
    ~MotionService(); // Stop
    MotionService(const MotionService&) = delete;
    MotionService& operator=(const MotionService&) = delete;

    void Start(const kest_service::ServiceConfig& config, std::vector<CameraSetup> cameras);

    struct ReloadReport {
        std::vector<std::string> added, removed, restarted, unchanged;
        kest_service::Actions::Changes actions;
    };
    ReloadReport Reload(const kest_service::ServiceConfig& config,
                        std::vector<CameraSetup> cameras);

    void Stop(std::chrono::milliseconds drain);

    CameraRegistry& Cameras() { return registry; }

private:
    std::shared_ptr<Camera> StartCamera(CameraSetup setup);
    void StopCameras(const std::vector<std::shared_ptr<Camera>>& cameras, const std::string& why);
    std::vector<kest_service::MqttCamera> MqttCameras(const std::vector<CameraSetup>& next) const;

    kest_service::Log& log;
    kest_service::WebConfig web; // as the service started: the page's settings stay
    kest_service::ClipStore store;
    kest_service::Actions actions;
    CameraRegistry registry;
    bool running = false;
};

} // namespace kest_motiond

#endif
