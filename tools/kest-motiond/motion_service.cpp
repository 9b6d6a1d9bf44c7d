/*
 * Runs the cameras and the actions that receive their events, in an order that never leaves a
 * running camera without its actions: Start brings the actions up first, and Stop ends them last.
 * Reload compares the registry with the new configuration, stops what left or changed,
 * reconfigures the actions, then starts what the registry lacks. These methods take no lock of
 * their own around the whole sequence, so they must not overlap.
 */
#include "motion_service.h"

#include <map>

#include "log_sink.h"

namespace kest_motiond {

using kest_service::CameraConfig;
using kest_service::Json;
using kest_service::ServiceConfig;

MotionService::MotionService(kest_service::Log& serviceLog)
    : log(serviceLog), store(serviceLog), actions(serviceLog)
{
}

MotionService::~MotionService()
{
    // Does nothing after an explicit Stop; otherwise the cameras must end here, because their
    // callbacks use this object's actions.
    Stop(std::chrono::milliseconds(0));
}

void MotionService::Start(const ServiceConfig& config, std::vector<CameraSetup> cameras)
{
    web = config.web;
    actions.Add(std::make_unique<kest_service::LogSink>(log), kest_service::LogSink::Filter());
    actions.Configure(config);
    actions.Start();
    // Set before the first camera starts, so that if starting one throws, the destructor still
    // stops those already registered.
    running = true;
    for (CameraSetup& setup : cameras)
        StartCamera(std::move(setup));
}

std::shared_ptr<Camera> MotionService::StartCamera(CameraSetup setup)
{
    // The callback holds a plain pointer to the service, so a camera must be stopped before the
    // service goes away.
    auto camera = std::make_shared<Camera>(
        std::move(setup), log, store,
        [this](const kest_service::Event& event) { actions.Post(event); }, web);
    log.Info("camera starting", {{"camera", camera->Name()},
                                 {"input", camera->Setup().config.input},
                                 {"regions", camera->Setup().regions.size()}});
    camera->Start();
    registry.Add(camera);
    return camera;
}

void MotionService::StopCameras(const std::vector<std::shared_ptr<Camera>>& cameras,
                                const std::string& why)
{
    // Every camera is asked before any is waited for, so that they wind down together instead of
    // one after another.
    for (const std::shared_ptr<Camera>& camera : cameras)
        camera->RequestStop(why);
    for (const std::shared_ptr<Camera>& camera : cameras)
        camera->Stop();
}

std::vector<kest_service::MqttCamera>
MotionService::MqttCameras(const std::vector<CameraSetup>& next) const
{
    std::vector<kest_service::MqttCamera> list;
    for (const CameraSetup& setup : next) {
        std::shared_ptr<Camera> running = registry.Find(setup.config.name);
        // During a reload only unchanged cameras are still registered, so they report their
        // present state; new and restarted ones are listed with each region at false.
        if (running) {
            list.push_back(running->MqttState());
            continue;
        }
        kest_service::MqttCamera camera;
        camera.name = setup.config.name;
        for (const RegionSetup& region : setup.regions)
            camera.regions.push_back(kest_service::MqttRegion{region.name, false});
        list.push_back(camera);
    }
    return list;
}

MotionService::ReloadReport MotionService::Reload(const ServiceConfig& config,
                                                  std::vector<CameraSetup> cameras)
{
    ReloadReport report;
    std::map<std::string, CameraSetup*> next;
    // These pointers lead into the cameras vector, which must not grow or shrink while they are in
    // use.
    for (CameraSetup& setup : cameras)
        next[setup.config.name] = &setup;
    std::vector<std::shared_ptr<Camera>> removed, restarted;
    // All returns a copy of the list, so removing entries inside the loop does not disturb it.
    for (const std::shared_ptr<Camera>& camera : registry.All()) {
        auto it = next.find(camera->Name());
        if (it == next.end()) {
            removed.push_back(registry.Remove(camera->Name()));
            report.removed.push_back(camera->Name());
        } else if (!kest_service::SameSettings(camera->Setup().config, it->second->config)) {
            restarted.push_back(registry.Remove(camera->Name()));
            report.restarted.push_back(camera->Name());
        } else {
            report.unchanged.push_back(camera->Name());
        }
    }
    // They stop first, side by side, so that their last events reach the
    // actions that took their first.
    for (const std::shared_ptr<Camera>& camera : removed)
        camera->RequestStop("removed");
    for (const std::shared_ptr<Camera>& camera : restarted)
        camera->RequestStop("restarted");
    for (const std::shared_ptr<Camera>& camera : removed)
        camera->Stop();
    for (const std::shared_ptr<Camera>& camera : restarted)
        camera->Stop();
    // Lets go of the old cameras before others of the same name are built; one still held
    // elsewhere lives on until that holder drops it.
    removed.clear();
    restarted.clear();
    // The cameras that stay or come back (restarted ones from still), then
    // the new ones.
    std::vector<kest_service::MqttCamera> mqtt = MqttCameras(cameras);
    log.SetMinimum(config.logLevel);
    report.actions = actions.Reconfigure(config, mqtt, std::chrono::seconds(2));
    for (CameraSetup& setup : cameras) {
        // What the registry still holds is unchanged and keeps running; its new setup is dropped.
        if (registry.Find(setup.config.name))
            continue;
        bool wasRunning = false;
        for (const std::string& name : report.restarted)
            wasRunning = wasRunning || name == setup.config.name;
        if (!wasRunning)
            report.added.push_back(setup.config.name);
        StartCamera(std::move(setup));
    }
    return report;
}

void MotionService::Stop(std::chrono::milliseconds drain)
{
    if (!running)
        return;
    running = false;
    std::vector<std::shared_ptr<Camera>> all;
    // Taken out of the registry before they stop, so that a lookup no longer finds a camera that
    // is ending.
    for (const std::shared_ptr<Camera>& camera : registry.All())
        all.push_back(registry.Remove(camera->Name()));
    StopCameras(all, "stopped");
    all.clear();
    // Only after the cameras have stopped, since their last events are still posted to the
    // actions.
    actions.Stop(drain);
    actions.LogReport();
}

} // namespace kest_motiond
