#include "region_report.h"

namespace kest_tool {

static int32_t ReadInto(CKestBaseVideoProcessor& processor, int32_t regionId, FailingBlocks& blocks)
{
    RegionBlockReport report = {};
    report.size = sizeof report;
    report.regionId = regionId;
    report.bitmap = blocks.bitmap.empty() ? nullptr : blocks.bitmap.data();
    report.bitmapBytes = static_cast<uint32_t>(blocks.bitmap.size());
    const int32_t result = processor.GetParam(VP_PARAM_REGION_BLOCKS, &report);
    if (result != S_OK && result != VP_E_BUFFER_TOO_SMALL)
        return result;
    blocks.time = report.time;
    blocks.blocks = report.blocks;
    blocks.failing = report.failingBlocks;
    blocks.box = BlockRect{report.firstColumn, report.firstRow, report.lastColumn, report.lastRow};
    blocks.complete = report.complete != 0;
    return result;
}

int32_t ReadFailingBlocks(CKestBaseVideoProcessor& processor, int32_t regionId,
                          FailingBlocks& blocks)
{
    int32_t result = ReadInto(processor, regionId, blocks);
    const size_t needed = (size_t(blocks.blocks) + 7) / 8;
    if ((result == S_OK || result == VP_E_BUFFER_TOO_SMALL) && blocks.bitmap.size() < needed) {
        // The counts came, and with them the grid's size: read again with
        // room for the bitmap. From a callback the second read sees the same
        // evaluation; from elsewhere it replaces every field of the first.
        blocks.bitmap.assign(needed, 0);
        result = ReadInto(processor, regionId, blocks);
    }
    return result;
}

std::string RectText(const BlockRect& box)
{
    return std::to_string(box.column0) + ":" + std::to_string(box.row0) + ":" +
           std::to_string(box.column1) + ":" + std::to_string(box.row1);
}

} // namespace kest_tool
