#include "region_setup.h"

#include <cstdio>

#include "demo_scene.h"
#include "region_map.h"

namespace kest_tool {

static std::string ResultText(int32_t result)
{
    char code[16];
    std::snprintf(code, sizeof code, "0x%08X", static_cast<unsigned>(result));
    return code;
}

bool PrepareRegions(const ToolOptions& options, uint32_t width, uint32_t height,
                    std::vector<PreparedRegion>& prepared, std::string& error)
{
    std::vector<RegionOptions> list = options.regions;
    if (list.empty())
        list = options.demo ? DemoScene::Regions() : std::vector<RegionOptions>{DefaultRegion()};
    for (RegionOptions& region : list) {
        if (options.exact)
            UseContract(region);
        region.everyBlock = region.everyBlock || options.DrawsBlocks();
        PreparedRegion p;
        p.options = region;
        if (!BuildSensitivityMap(region, width, height, p.map, error))
            return false;
        prepared.push_back(std::move(p));
    }
    return true;
}

bool SetUpRegions(CKestBaseVideoProcessor& processor, const std::vector<PreparedRegion>& regions,
                  MotionCallback callback, const std::vector<uint64_t>& contexts,
                  std::string& warning, std::string& error)
{
    warning.clear();
    for (size_t i = 0; i < regions.size(); ++i) {
        const RegionOptions& region = regions[i].options;
        const RegionSetup setup =
            SetUpRegion(processor, region, regions[i].map, callback, contexts[i]);
        const std::string name = "--region id=" + std::to_string(region.id);
        if (setup.regionResult != S_OK) {
            error =
                "the library refused " + name + " (result " + ResultText(setup.regionResult) + ")";
            return false;
        }
        if (!setup.optionsAsked || setup.optionsResult == S_OK)
            continue;
        if (setup.optionsResult != S_FALSE) {
            error = "the library refused the detection options of " + name + " (result " +
                    ResultText(setup.optionsResult) + ")";
            return false;
        }
        warning = "this library has no detection options (it answers 1 to "
                  "VP_PARAM_REGION_OPTIONS): every region decides by its contract, as with "
                  "--exact";
    }
    return true;
}

} // namespace kest_tool
