// Where a region's last evaluation found its failing blocks, as the library
// reports them (GetParam(VP_PARAM_REGION_BLOCKS)): for event lines,
// snapshots and messages that say where the motion is.
#ifndef KEST_TOOL_REGION_REPORT_H
#define KEST_TOOL_REGION_REPORT_H

#include <cstdint>
#include <string>
#include <vector>

#include "KestMotionDetect.h"
#include "region_options.h"

namespace kest_tool {

struct FailingBlocks {
    int64_t time = 0;     // the evaluated frame's time
    uint32_t blocks = 0;  // of the region's grid
    uint32_t failing = 0; // failing blocks found
    BlockRect box;        // their bounding box; all 0 when there are none
    // Every tested block was evaluated. Otherwise the evaluation stopped at
    // the blocks that decide, and failing and the bitmap hold those only.
    bool complete = false;
    std::vector<uint8_t> bitmap; // one bit per block in map order

    bool Failed(uint64_t block) const
    {
        return block / 8 < bitmap.size() && ((bitmap[block / 8] >> (block % 8)) & 1) != 0;
    }
};

// Reads the report of region regionId into blocks, whose bitmap is grown to
// the grid's size when it is too small. From a region's own callback it is
// the evaluation that made the callback. Returns the library's result: S_OK,
// or S_FALSE when the library has no block report.
int32_t ReadFailingBlocks(CKestBaseVideoProcessor& processor, int32_t regionId,
                          FailingBlocks& blocks);

// The bounding box as a --region rect value: "C0:R0:C1:R1".
std::string RectText(const BlockRect& box);

} // namespace kest_tool

#endif
