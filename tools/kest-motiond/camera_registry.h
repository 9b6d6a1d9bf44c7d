// The service's running cameras by name, for whatever shows or changes a
// camera while it runs (its view, its newest picture, its processor): each
// entry is shared, so that a camera taken from the registry stays whole
// while it is used, even when a reload removes it meanwhile.
#ifndef KEST_MOTIOND_CAMERA_REGISTRY_H
#define KEST_MOTIOND_CAMERA_REGISTRY_H

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "camera.h"

namespace kest_motiond {

class CameraRegistry {
public:
    void Add(std::shared_ptr<Camera> camera);
    // Takes the camera out, and hands it back (null when there is none).
    std::shared_ptr<Camera> Remove(const std::string& name);
    std::shared_ptr<Camera> Find(const std::string& name) const;
    // Every camera, by name.
    std::vector<std::shared_ptr<Camera>> All() const;

private:
    mutable std::mutex mutex;
    std::map<std::string, std::shared_ptr<Camera>> cameras;
};

} // namespace kest_motiond

#endif
