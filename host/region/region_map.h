// The block grid of a region and its sensitivity map, built from the options.
#ifndef KEST_TOOL_REGION_MAP_H
#define KEST_TOOL_REGION_MAP_H

#include <cstdint>
#include <string>
#include <vector>

#include "KestMotionDetect.h"
#include "region_options.h"

namespace kest_tool {

// The library's block grid of a region over a frame, by the rule of its
// header (VP_BLOCK_SIZE, VP_BLOCK_COLUMNS, VP_BLOCK_ROWS).
struct BlockGrid {
    uint32_t columns = 0;
    uint32_t rows = 0;
    uint32_t blockWidth = 0;  // frame pixels, after rounding
    uint32_t blockHeight = 0; // frame rows, after rounding

    uint64_t Blocks() const { return uint64_t(columns) * rows; }
    // Half-scale samples of one block.
    uint32_t SampleWidth() const { return blockWidth / 2; }
    uint32_t SampleHeight() const { return blockHeight / 2; }
};

// The grid of blocks of the size a record asks for (rounded as the library
// rounds it; sizes above 16 bits are taken as the largest).
BlockGrid GridFor(uint32_t frameWidth, uint32_t frameHeight, uint32_t requestedBlockWidth,
                  uint32_t requestedBlockHeight);

// Whether a requested block size is one the library keeps as it is.
bool BlockSizeExact(uint32_t requested);

BlockGrid GridOf(const RegionOptions& region, uint32_t frameWidth, uint32_t frameHeight);

// What a map file may hold: a map describes one grid, at most the grid of
// the largest frame in the smallest blocks (kMapRowsMax rows of as many
// entries). A line holds one row, each entry at most "39/20" with room for
// blanks to align the columns; a comment or a blank line may go with every
// row. A file past these bounds is refused at the first line past them.
const uint32_t kMapRowsMax = kLargestFrameSide / VP_BLOCK_SIZE_STEP;
const size_t kMapEntryBytesMax = 8;
const size_t kMapLineBytesMax = kMapRowsMax * kMapEntryBytesMax;
const size_t kMapLinesMax = 2 * size_t(kMapRowsMax);

// One entry per block, row by row. Reads the map file when the region names
// one. On failure error holds a message naming the region option.
bool BuildSensitivityMap(const RegionOptions& region, uint32_t frameWidth, uint32_t frameHeight,
                         std::vector<uint16_t>& map, std::string& error);

// Parses map text: one line per block row, entries separated by blanks;
// '#' starts a comment; blank lines are skipped. The file's bounds hold.
bool ParseMapText(const std::string& text, const RegionOptions& region, const BlockGrid& grid,
                  std::vector<uint16_t>& map, std::string& error);

// A map as map-file text that ParseMapText reads back into the same map: a
// comment with the grid, then one line per block row, every entry "R/T" or
// "-" (an entry that ignores its block; a threshold above the largest is
// written as the largest, which is what the library takes it for).
std::string MapText(const std::vector<uint16_t>& map, const BlockGrid& grid);

// A min-blocks above the blocks the map tests could never be reached: false,
// with error naming the region.
bool CheckMinBlocks(const RegionOptions& region, const std::vector<uint16_t>& map,
                    std::string& error);

// The library's record of a region: enabled, with the region's settings and
// map (which must stay alive until the record has been handed over).
MotionRegionConfig RegionConfig(const RegionOptions& region, const std::vector<uint16_t>& map,
                                MotionCallback callback, uint64_t context);

// Whether the region needs the library's detection options at all: with
// every option off it decides by the contract, which needs no call.
bool NeedsDetectionOptions(const RegionOptions& region);

// The library's record of the region's detection options.
RegionDetectionOptions DetectionOptionsRecord(const RegionOptions& region);

// What a processor answered when it was given a region.
struct RegionSetup {
    int32_t regionResult = S_OK;  // SetParam(VP_PARAM_MOTION_REGION)
    bool optionsAsked = false;    // the region needed its detection options
    int32_t optionsResult = S_OK; // SetParam(VP_PARAM_REGION_OPTIONS), when asked
};

// Gives the processor the region's record and then, when the region needs
// them and the record was taken, its detection options. A library without
// the options answers S_FALSE to them, and the region then decides by the
// contract.
RegionSetup SetUpRegion(CKestBaseVideoProcessor& processor, const RegionOptions& region,
                        const std::vector<uint16_t>& map, MotionCallback callback,
                        uint64_t context);

// Whether the processor holds the region as given: its record taken, and its
// options taken or not known to the library (S_FALSE).
bool RegionTaken(const RegionSetup& setup);
// The code of the answer that refused it, as "0x%08X".
std::string RefusalCode(const RegionSetup& setup);

} // namespace kest_tool

#endif
