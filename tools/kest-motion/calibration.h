// kest-motion calibrate: measures each block of a region on footage with
// nobody in it and chooses its entry, so that what the footage holds (leaves,
// a flag, a road with traffic beyond the fence, a flickering sign) is not
// motion: the region runs over the footage again and again, and a block that
// fails in more than a hundredth of the evaluations gets a threshold
// kThresholdStep higher, up to the contract's largest; one that still fails
// there is ignored. The result is a map file for --region map=FILE (the tool
// and the GStreamer element read it) and a picture of what was chosen.
#ifndef KEST_TOOL_CALIBRATION_H
#define KEST_TOOL_CALIBRATION_H

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "frame_feed.h"
#include "options.h"
#include "region_map.h"

namespace kest_tool {

const uint32_t kThresholdStep = 4;

// The entries a pass leaves: a block that failed in more evaluations than
// allowed goes a step up, or is ignored at the largest threshold. Returns the
// number of blocks changed.
uint32_t RaiseFailingBlocks(std::vector<uint16_t>& map, const std::vector<uint32_t>& failures,
                            uint32_t allowed);

// A block may fail in this many of the evaluations and keep its entry.
uint32_t AllowedFailures(uint64_t evaluations);

// The map file: comment lines, then one line per block row in the form the
// map key reads (region_map.h): "R" where the region's threshold stays,
// "R/T" where it was raised, "-" where the block is ignored.
std::string MapFileText(const std::vector<uint16_t>& map, const BlockGrid& grid,
                        uint32_t regionThreshold, const std::vector<std::string>& comments);

// Runs the calibration of options.regions (or the default region) over the
// input and writes options.calibrationMap and options.calibrationPicture.
// Returns the tool's exit status; messages go to standard error.
int RunCalibration(const ToolOptions& options, const std::atomic<bool>& interrupted,
                   StreamListener& listener);

} // namespace kest_tool

#endif
