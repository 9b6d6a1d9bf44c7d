/*
 * Builds one block map per region for a frame size, hands the regions that fit to the processor
 * and judges its answers. The steps run in the order FitRegions, SetUpFittedRegions, CheckSetups,
 * and their vectors belong together by index: a region that does not fit keeps its place, so
 * contexts and answers stay aligned. StartAtSize returns the answers unjudged, for the caller to
 * pass to CheckSetups.
 */
#include "region_fit.h"

#include <cstdio>

namespace kest_tool {

// The cast prints a negative result as its bit pattern: -1 gives 0xFFFFFFFF.
static std::string ResultText(int32_t result)
{
    char code[16];
    std::snprintf(code, sizeof code, "0x%08X", static_cast<unsigned>(result));
    return code;
}

FittedRegion FitRegion(const RegionOptions& region, uint32_t width, uint32_t height)
{
    FittedRegion fitted;
    fitted.options = region;
    fitted.fits = BuildSensitivityMap(region, width, height, fitted.map, fitted.why);
    // Building can fail after the map was filled, for instance on min-blocks; clearing keeps such
    // a map from being used.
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
    // Stops at the shorter list: a region without a context stays marked as not handed over.
    for (size_t i = 0; i < regions.size() && i < contexts.size(); ++i) {
        if (!regions[i].fits)
            continue;
        setups[i].handedOver = true;
        setups[i].setup =
            SetUpRegion(processor, regions[i].options, regions[i].map, callback, contexts[i]);
    }
    return setups;
}

// Stops at the first refusal, so later regions go unexamined and a warning from an earlier one may
// already be set. error is written only when this returns false.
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
        // S_FALSE has to be told apart from a refusal: the region itself was accepted and works
        // without the options.
        if (setup.optionsResult != S_FALSE) {
            error = "the library refused the detection options of " + name + " (result " +
                    ResultText(setup.optionsResult) + ")";
            return false;
        }
        // Assigned, not appended, so several such regions still give one warning.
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

std::vector<FittedSetup> StartAtSize(CKestBaseVideoProcessor& processor, uint32_t width,
                                     uint32_t height, const std::vector<FittedRegion>& regions,
                                     MotionCallback callback, const std::vector<uint64_t>& contexts)
{
    processor.Initialize(width, height);
    return SetUpFittedRegions(processor, regions, callback, contexts);
}

} // namespace kest_tool
