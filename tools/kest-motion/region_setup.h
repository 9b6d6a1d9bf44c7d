// The regions of a run: their maps and settings as the run's options make
// them, and how they are handed to the processor.
#ifndef KEST_TOOL_REGION_SETUP_H
#define KEST_TOOL_REGION_SETUP_H

#include <cstdint>
#include <string>
#include <vector>

#include "KestMotionDetect.h"
#include "options.h"

namespace kest_tool {

struct PreparedRegion {
    RegionOptions options;
    std::vector<uint16_t> map;
};

// The --region options (or the default regions) with their maps for a frame
// of width x height, after the run's own choices: --exact gives every region
// the contract, and the pictures (and calibrate) need every failing block.
bool PrepareRegions(const ToolOptions& options, uint32_t width, uint32_t height,
                    std::vector<PreparedRegion>& prepared, std::string& error);

// Hands region i to the processor with contexts[i], and its detection
// options where it has any. A library without detection options keeps the
// contract for every region: warning says so, once. False, with error, when
// the library refuses a region or its options.
bool SetUpRegions(CKestBaseVideoProcessor& processor, const std::vector<PreparedRegion>& regions,
                  MotionCallback callback, const std::vector<uint64_t>& contexts,
                  std::string& warning, std::string& error);

} // namespace kest_tool

#endif
