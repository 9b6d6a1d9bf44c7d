// How often each block of a region failed over a run: for --heatmap and
// calibrate. The counts come from the library's own report of each
// evaluation (the regions evaluate every block for them).
#ifndef KEST_TOOL_BLOCK_TALLY_H
#define KEST_TOOL_BLOCK_TALLY_H

#include <cstdint>
#include <vector>

#include "KestMotionDetect.h"
#include "region_map.h"
#include "region_report.h"

namespace kest_tool {

class BlockTally {
public:
    BlockTally(int32_t regionId, const BlockGrid& grid, std::vector<uint16_t> map);

    // Reads the region's report and counts its evaluation, once: a report
    // of the same evaluation as the last one read counts nothing. A host
    // that waits for every evaluation before it reads counts every one.
    void Count(CKestBaseVideoProcessor& processor);

    int32_t RegionId() const { return regionId; }
    const BlockGrid& Grid() const { return grid; }
    const std::vector<uint16_t>& Map() const { return map; }
    uint64_t Evaluations() const { return evaluations; }
    // Evaluations in which block (row, column) failed.
    uint32_t Failures(uint32_t row, uint32_t column) const
    {
        return failures[size_t(row) * grid.columns + column];
    }

private:
    int32_t regionId;
    BlockGrid grid;
    std::vector<uint16_t> map;
    std::vector<uint32_t> failures;
    uint64_t evaluations = 0;
    int64_t lastTime = INT64_MAX;
    FailingBlocks report;
};

} // namespace kest_tool

#endif
