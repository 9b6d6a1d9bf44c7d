// Regions fitted to a frame size, for hosts whose frames may change their
// size within a stream: at every size each region is fitted to that size's
// grid again (the same settings, its rect checked against the new grid, its
// map read again for it, its min-blocks against the blocks it then tests).
// A region that does not fit a size says why and is left out at that size;
// the others go on.
#ifndef KEST_TOOL_REGION_FIT_H
#define KEST_TOOL_REGION_FIT_H

#include <cstdint>
#include <string>
#include <vector>

#include "KestMotionDetect.h"
#include "region_map.h"
#include "region_options.h"

namespace kest_tool {

struct FittedRegion {
    RegionOptions options;
    std::vector<uint16_t> map; // one entry per block of the size's grid
    bool fits = false;
    std::string why; // when it does not fit: the rule it breaks, naming the region
};

FittedRegion FitRegion(const RegionOptions& region, uint32_t width, uint32_t height);
std::vector<FittedRegion> FitRegions(const std::vector<RegionOptions>& regions, uint32_t width,
                                     uint32_t height);

// Hands every region that fits to the processor, region i with contexts[i]
// (and its detection options where it needs them). One answer per region;
// a region that does not fit is not handed over (handedOver false).
struct FittedSetup {
    bool handedOver = false;
    RegionSetup setup;
};
std::vector<FittedSetup> SetUpFittedRegions(CKestBaseVideoProcessor& processor,
                                            const std::vector<FittedRegion>& regions,
                                            MotionCallback callback,
                                            const std::vector<uint64_t>& contexts);

// What the processor answered to the regions handed over: a library without
// detection options keeps the contract for every region (warning says so,
// once); false, with error, when it refused a region or its options.
bool CheckSetups(const std::vector<FittedRegion>& regions, const std::vector<FittedSetup>& setups,
                 std::string& warning, std::string& error);

// Hands region i to the processor with contexts[i] where it fits, and
// checks the answers.
bool SetUpRegions(CKestBaseVideoProcessor& processor, const std::vector<FittedRegion>& regions,
                  MotionCallback callback, const std::vector<uint64_t>& contexts,
                  std::string& warning, std::string& error);

// Starts the processor again at a new frame size: Initialize, which ends
// every region (its queued evaluations, and their callbacks, first; every
// region then starts again as still, without a callback) and the history,
// then the regions fitted to the size.
std::vector<FittedSetup> StartAtSize(CKestBaseVideoProcessor& processor, uint32_t width,
                                     uint32_t height, const std::vector<FittedRegion>& regions,
                                     MotionCallback callback,
                                     const std::vector<uint64_t>& contexts);

} // namespace kest_tool

#endif
