#include "region_fit.h"

namespace kest_tool {

FittedRegion FitRegion(const RegionOptions& region, uint32_t width, uint32_t height)
{
    FittedRegion fitted;
    fitted.options = region;
    fitted.fits = BuildSensitivityMap(region, width, height, fitted.map, fitted.why);
    if (!fitted.fits)
        fitted.map.clear();
    return fitted;
}

std::vector<FittedRegion> FitRegions(const std::vector<RegionOptions>& regions, uint32_t width,
                                     uint32_t height)
{
    std::vector<FittedRegion> fitted;
    for (const RegionOptions& region : regions)
        fitted.push_back(FitRegion(region, width, height));
    return fitted;
}

std::vector<FittedSetup> SetUpFittedRegions(CKestBaseVideoProcessor& processor,
                                            const std::vector<FittedRegion>& regions,
                                            MotionCallback callback,
                                            const std::vector<uint64_t>& contexts)
{
    std::vector<FittedSetup> setups(regions.size());
    for (size_t i = 0; i < regions.size() && i < contexts.size(); ++i) {
        if (!regions[i].fits)
            continue;
        setups[i].handedOver = true;
        setups[i].setup =
            SetUpRegion(processor, regions[i].options, regions[i].map, callback, contexts[i]);
    }
    return setups;
}

std::vector<FittedSetup> StartAtSize(CKestBaseVideoProcessor& processor, uint32_t width,
                                     uint32_t height, const std::vector<FittedRegion>& regions,
                                     MotionCallback callback, const std::vector<uint64_t>& contexts)
{
    processor.Initialize(width, height);
    return SetUpFittedRegions(processor, regions, callback, contexts);
}

} // namespace kest_tool
