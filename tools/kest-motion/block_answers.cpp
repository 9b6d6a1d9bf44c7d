// The per-block answer comes from the library's own block match, in the
// variant that visits every block instead of stopping at the first failure.
#include "block_answers.h"

#include "block_match.h"

namespace kest_tool {

void AnswerEveryBlock(const uint8_t* current, const uint8_t* reference, uint32_t frameWidth,
                      uint32_t frameHeight, const BlockGrid& grid, const std::vector<uint16_t>& map,
                      std::vector<uint8_t>& answers)
{
    const size_t blocks = static_cast<size_t>(grid.columns) * grid.rows;
    std::vector<uint8_t> failed(blocks, 0);
    std::vector<uint8_t> scratch(static_cast<size_t>(grid.blockWidth / 2) * (grid.blockHeight / 2));
    BlockMatchInput in;
    in.current = current;
    in.reference = reference;
    in.currentStride = frameWidth / 2;
    in.referenceStride = frameWidth / 2;
    in.frameWidth = frameWidth;
    in.frameHeight = frameHeight;
    in.blockWidth = grid.blockWidth;
    in.blockHeight = grid.blockHeight;
    in.sensitivityMap = map.data();
    in.blockScratch = scratch.data();
    KestBlockMatchAll(in, failed.data());
    answers.resize(blocks);
    for (size_t b = 0; b < blocks; ++b) {
        if (EntryIgnored(map[b]))
            answers[b] = kBlockIgnored;
        else
            answers[b] = failed[b] ? kBlockNoMatch : kBlockMatched;
    }
}

} // namespace kest_tool
