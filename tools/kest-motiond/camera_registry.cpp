/*
 * Holds the running cameras in a name-ordered map behind one mutex, which is held only for the
 * lookup or copy, so callers use the cameras they get without the lock.
 */
#include "camera_registry.h"

namespace kest_motiond {

void CameraRegistry::Add(std::shared_ptr<Camera> camera)
{
    std::lock_guard<std::mutex> lock(mutex);
    // Read the name before the pointer is moved from; an entry already under that name is
    // replaced.
    const std::string name = camera->Name();
    cameras[name] = std::move(camera);
}

std::shared_ptr<Camera> CameraRegistry::Remove(const std::string& name)
{
    std::lock_guard<std::mutex> lock(mutex);
    auto it = cameras.find(name);
    if (it == cameras.end())
        return nullptr;
    std::shared_ptr<Camera> camera = std::move(it->second);
    cameras.erase(it);
    return camera;
}

std::shared_ptr<Camera> CameraRegistry::Find(const std::string& name) const
{
    std::lock_guard<std::mutex> lock(mutex);
    auto it = cameras.find(name);
    return it == cameras.end() ? nullptr : it->second;
}

std::vector<std::shared_ptr<Camera>> CameraRegistry::All() const
{
    std::lock_guard<std::mutex> lock(mutex);
    std::vector<std::shared_ptr<Camera>> all;
    for (const auto& entry : cameras)
        all.push_back(entry.second);
    return all;
}

} // namespace kest_motiond
