/*
 * Turns a run's options into its list of regions and fits them to a frame size, failing with the
 * reason of the first region that does not fit.
 */
#include "region_setup.h"

#include "demo_scene.h"
#include "region_map.h"

namespace kest_tool {

std::vector<RegionOptions> RunRegions(const ToolOptions& options)
{
    std::vector<RegionOptions> list = options.regions;
    if (list.empty())
        list = options.demo ? DemoScene::Regions() : std::vector<RegionOptions>{DefaultRegion()};
    for (RegionOptions& region : list) {
        if (options.exact)
            UseContract(region);
        // Only ever switched on here: a region that asked for every block keeps that in a run that
        // draws nothing.
        region.everyBlock = region.everyBlock || options.DrawsBlocks();
    }
    return list;
}

bool PrepareRegions(const ToolOptions& options, uint32_t width, uint32_t height,
                    std::vector<FittedRegion>& prepared, std::string& error)
{
    prepared = FitRegions(RunRegions(options), width, height);
    for (const FittedRegion& region : prepared) {
        if (!region.fits) {
            error = region.why;
            return false;
        }
    }
    return true;
}

} // namespace kest_tool
