// The regions of a run: their maps and settings as the run's options make
// them. How they are handed to the processor, and its answers checked, is
// the host layer's (region_fit.h).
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

} // namespace kest_tool

#endif
