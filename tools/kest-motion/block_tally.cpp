/*
 * Adds each new report of a region's failing blocks to per-block totals.
 */
#include "block_tally.h"

#include <utility>

namespace kest_tool {

BlockTally::BlockTally(int32_t id, const BlockGrid& g, std::vector<uint16_t> m)
    : regionId(id), grid(g), map(std::move(m)), failures(g.Blocks(), 0)
{
}

void BlockTally::Count(CKestBaseVideoProcessor& processor)
{
    // A time of INT64_MAX is never counted, so lastTime can start there without hiding a real
    // evaluation.
    if (ReadFailingBlocks(processor, regionId, report) != S_OK || report.time == INT64_MAX ||
        report.time == lastTime)
        return;
    lastTime = report.time;
    ++evaluations;
    for (uint64_t b = 0; b < failures.size(); ++b)
        failures[b] += report.Failed(b) ? 1 : 0;
}

} // namespace kest_tool
