// Which blocks of a region found no match between two half-scale frames:
// the per-block answer of the library's block match, for the snapshots.
#ifndef KEST_TOOL_BLOCK_ANSWERS_H
#define KEST_TOOL_BLOCK_ANSWERS_H

#include <cstddef>
#include <cstdint>
#include <vector>

#include "region_map.h"

namespace kest_tool {

const size_t kHalfFramePadding = 64;

enum BlockAnswer : uint8_t { kBlockMatched = 0, kBlockNoMatch = 1, kBlockIgnored = 2 };

// current and reference are half-scale frames of (frameWidth / 2) x
// (frameHeight / 2) samples with a stride of frameWidth / 2, each followed by
// kHalfFramePadding readable bytes (the block match's vector loads may reach
// into them). answers gets one value per block, row by row.
void AnswerEveryBlock(const uint8_t* current, const uint8_t* reference, uint32_t frameWidth,
                      uint32_t frameHeight, const BlockGrid& grid, const std::vector<uint16_t>& map,
                      std::vector<uint8_t>& answers);

} // namespace kest_tool

#endif
