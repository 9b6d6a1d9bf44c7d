// The block grid of a region and its sensitivity map, built from the options.
#ifndef KEST_TOOL_REGION_MAP_H
#define KEST_TOOL_REGION_MAP_H

#include <cstdint>
#include <string>
#include <vector>

#include "options.h"

namespace kest_tool {

// Entry value that makes the library skip a block (radius 40 or more).
const uint16_t kIgnoredEntry = 0x00FF;

struct BlockGrid {
    uint32_t columns = 0;
    uint32_t rows = 0;
    uint32_t blockWidth = 0;  // frame pixels
    uint32_t blockHeight = 0; // frame rows
};

BlockGrid GridOf(const RegionOptions& region, uint32_t frameWidth, uint32_t frameHeight);

inline uint16_t MakeEntry(uint32_t radius, uint32_t threshold)
{
    return static_cast<uint16_t>((threshold << 8) | radius);
}

inline bool EntryIgnored(uint16_t entry)
{
    return (entry & 0xFF) >= 40;
}

// One entry per block, row by row. Reads the map file when the region names
// one. On failure error holds a message naming the region option.
bool BuildSensitivityMap(const RegionOptions& region, uint32_t frameWidth, uint32_t frameHeight,
                         std::vector<uint16_t>& map, std::string& error);

// Parses map text: one line per block row, entries separated by blanks;
// '#' starts a comment; blank lines are skipped.
bool ParseMapText(const std::string& text, const RegionOptions& region, const BlockGrid& grid,
                  std::vector<uint16_t>& map, std::string& error);

} // namespace kest_tool

#endif
