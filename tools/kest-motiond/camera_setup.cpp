/*
 * Turns the configuration's cameras into setups ready for their processors. PrepareCameras goes
 * camera by camera and region by region, and the first failure ends the whole run with its
 * message. Each region is parsed and completed by itself, then a camera's regions are checked
 * together as one list.
 */
#include "camera_setup.h"

#include <filesystem>
#include <fstream>

namespace kest_motiond {
namespace {

using kest_service::CameraConfig;
using kest_service::RegionConfig;
using kest_service::ServiceConfig;
using kest_tool::RegionOptions;

std::string ConfigFolder(const ServiceConfig& config)
{
    // The error code overload does not throw; when it fails the path is empty, and so is the
    // folder.
    std::error_code ignored;
    return std::filesystem::absolute(config.path, ignored).parent_path().string();
}

// The region text's own message starts with "--region: "; here the place
// and the camera's names stand for it.
std::string RegionMessage(const std::string& why)
{
    const std::string prefix = "--region: ";
    return why.compare(0, prefix.size(), prefix) == 0 ? why.substr(prefix.size()) : why;
}

bool PrepareRegion(const ServiceConfig& config, const CameraConfig& camera,
                   const RegionConfig& region, size_t index, RegionSetup& setup, std::string& error)
{
    setup.name = region.name;
    setup.place = kest_service::PlaceOf(config, region.location);
    const std::string what =
        setup.place + ": camera '" + camera.name + "' region '" + region.name + "': ";
    std::string why;
    if (region.spec.empty()) {
        setup.options = kest_tool::DefaultRegion();
    } else if (!kest_tool::ParseRegion(region.spec, setup.options, why)) {
        error = what + RegionMessage(why);
        return false;
    }
    // The number counts every entry, not just those without an id: if only the second of three
    // regions gives one, the others get 1 and 3.
    if (!setup.options.idGiven)
        setup.options.id = int32_t(index + 1);
    // The page shows every block that failed an evaluation, not only the
    // first, unless the region says otherwise (which costs less).
    if (config.web.enabled && !setup.options.everyBlockGiven)
        setup.options.everyBlock = true;
    std::string& map = setup.options.mapPath;
    if (!map.empty()) {
        // With the configuration at /etc/kest/a.toml, map=maps/../yard.txt becomes
        // /etc/kest/yard.txt; an absolute path is kept as written.
        if (std::filesystem::path(map).is_relative())
            map = (std::filesystem::path(ConfigFolder(config)) / map).lexically_normal().string();
        // Opening the file only shows that it can be read; its contents are not parsed here.
        if (!std::ifstream(map)) {
            error = what + "map=" + map + " cannot be read";
            return false;
        }
    }
    return true;
}

bool PrepareCamera(const ServiceConfig& config, const CameraConfig& camera, CameraSetup& setup,
                   std::string& error)
{
    setup.config = camera;
    setup.place = kest_service::PlaceOf(config, camera.location);
    std::vector<RegionConfig> regions = camera.regions;
    // A camera that lists no regions gets one under the default name, placed at the camera's own
    // entry so that messages about it point there.
    if (regions.empty())
        regions.push_back(RegionConfig{kest_service::kDefaultRegionName, "", camera.location});
    std::vector<RegionOptions> options;
    for (size_t i = 0; i < regions.size(); ++i) {
        RegionSetup region;
        if (!PrepareRegion(config, camera, regions[i], i, region, error))
            return false;
        options.push_back(region.options);
        setup.regions.push_back(std::move(region));
    }
    std::string why;
    if (!kest_tool::CheckRegions(options, why)) {
        error = setup.place + ": camera '" + camera.name + "': " + RegionMessage(why);
        return false;
    }
    return true;
}

} // namespace

bool PrepareCameras(const ServiceConfig& config, std::vector<CameraSetup>& cameras,
                    std::string& error)
{
    // Collected apart and moved over only when every camera has passed, so a failure leaves the
    // caller's list as it was.
    std::vector<CameraSetup> prepared;
    for (const CameraConfig& camera : config.cameras) {
        CameraSetup setup;
        if (!PrepareCamera(config, camera, setup, error))
            return false;
        prepared.push_back(std::move(setup));
    }
    cameras = std::move(prepared);
    return true;
}

} // namespace kest_motiond
