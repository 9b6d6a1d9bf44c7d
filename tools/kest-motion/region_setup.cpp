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

std::vector<RegionOptions> RunRegions(const ToolOptions& options)
{
    std::vector<RegionOptions> list = options.regions;
    if (list.empty())
        list = options.demo ? DemoScene::Regions() : std::vector<RegionOptions>{DefaultRegion()};
    const bool pictures =
        !options.snapshotDir.empty() || !options.previewPath.empty() || options.http;
    for (RegionOptions& region : list) {
        if (options.exact)
            UseContract(region);
        region.everyBlock = region.everyBlock || pictures;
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

bool CheckSetups(const std::vector<FittedRegion>& regions, const std::vector<FittedSetup>& setups,
                 std::string& warning, std::string& error)
{
    warning.clear();
    for (size_t i = 0; i < regions.size() && i < setups.size(); ++i) {
        if (!setups[i].handedOver)
            continue;
        const RegionSetup& setup = setups[i].setup;
        const std::string name = "--region id=" + std::to_string(regions[i].options.id);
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

bool SetUpRegions(CKestBaseVideoProcessor& processor, const std::vector<FittedRegion>& regions,
                  MotionCallback callback, const std::vector<uint64_t>& contexts,
                  std::string& warning, std::string& error)
{
    return CheckSetups(regions, SetUpFittedRegions(processor, regions, callback, contexts), warning,
                       error);
}

} // namespace kest_tool
