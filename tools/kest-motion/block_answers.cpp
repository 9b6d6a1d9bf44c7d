// TEMPORARY ADAPTER until the block test offers its all-blocks variant: asks
// the library's own block test once per block, with every other block of the
// map ignored, so the answer is the library's and nothing is re-implemented.
#include "block_answers.h"

#include "block_test.h"

namespace kest_tool {

void AnswerEveryBlock(const uint8_t* current, const uint8_t* reference, uint32_t frameWidth,
                      uint32_t frameHeight, const BlockGrid& grid, const std::vector<uint16_t>& map,
                      std::vector<uint8_t>& answers)
{
    const size_t blocks = static_cast<size_t>(grid.columns) * grid.rows;
    answers.assign(blocks, kBlockIgnored);
    std::vector<uint16_t> single(blocks, kIgnoredEntry);
    std::vector<uint8_t> scratch(static_cast<size_t>(grid.blockWidth / 2) * (grid.blockHeight / 2));
    BlockTestInput in;
    in.current = current;
    in.reference = reference;
    in.currentStride = frameWidth / 2;
    in.referenceStride = frameWidth / 2;
    in.frameWidth = frameWidth;
    in.frameHeight = frameHeight;
    in.blockWidth = grid.blockWidth;
    in.blockHeight = grid.blockHeight;
    in.sensitivityMap = single.data();
    in.blockScratch = scratch.data();
    for (size_t b = 0; b < blocks; ++b) {
        if (EntryIgnored(map[b])) continue;
        single[b] = map[b];
        answers[b] = RunBlockTest(in) != 0 ? kBlockNoMatch : kBlockMatched;
        single[b] = kIgnoredEntry;
    }
}

}  // namespace kest_tool
