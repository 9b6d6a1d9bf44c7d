// The regions of a run: their maps and settings as the run's options make
// them, and how they are handed to the processor.
#ifndef KEST_TOOL_REGION_SETUP_H
#define KEST_TOOL_REGION_SETUP_H

#include <cstdint>
#include <string>
#include <vector>

#include "KestMotionDetect.h"
#include "options.h"
#include "region_fit.h"

namespace kest_tool {

// The --region options (or the default regions) after the run's own
// choices: --exact gives every region the contract, and the pictures (and
// calibrate) need every failing block.
std::vector<RegionOptions> RunRegions(const ToolOptions& options);

// The run's regions fitted to its first frame, of width x height: every one
// must fit (error names the first that does not).
bool PrepareRegions(const ToolOptions& options, uint32_t width, uint32_t height,
                    std::vector<FittedRegion>& prepared, std::string& error);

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

} // namespace kest_tool

#endif
