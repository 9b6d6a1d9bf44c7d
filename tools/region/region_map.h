// The block grid of a region and its sensitivity map, built from the options.
#ifndef KEST_TOOL_REGION_MAP_H
#define KEST_TOOL_REGION_MAP_H

#include <cstdint>
#include <string>
#include <vector>

#include "KestMotionDetect.h"
#include "kest_analysis.h"
#include "region_options.h"

namespace kest_tool {

// The library's block grid of a region over a frame.
using BlockGrid = kest_analysis::Grid;

BlockGrid GridOf(const RegionOptions& region, uint32_t frameWidth, uint32_t frameHeight);

// One entry per block, row by row. Reads the map file when the region names
// one. On failure error holds a message naming the region option.
bool BuildSensitivityMap(const RegionOptions& region, uint32_t frameWidth, uint32_t frameHeight,
                         std::vector<uint16_t>& map, std::string& error);

// Parses map text: one line per block row, entries separated by blanks;
// '#' starts a comment; blank lines are skipped.
bool ParseMapText(const std::string& text, const RegionOptions& region, const BlockGrid& grid,
                  std::vector<uint16_t>& map, std::string& error);

// The library's record of a region: enabled, with the region's settings and
// map (which must stay alive until the record has been handed over).
MotionRegionConfig RegionConfig(const RegionOptions& region, const std::vector<uint16_t>& map,
                                MotionCallback callback, uint64_t context);

} // namespace kest_tool

#endif
