/*
 * Turns a region's settings into a map with one 16-bit entry per block and hands both to the
 * processor. BuildSensitivityMap works out the grid, fills the map evenly or from a text file,
 * blanks what lies outside the rect and then checks min-blocks against what is left. Maps are
 * stored row by row, so block (r, c) is at r * columns + c throughout. SetUpRegion sends the
 * region and, where its settings need them, the detection options; RegionTaken and RefusalCode
 * read the answers.
 */
#include "region_map.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <sstream>

#include "text_lines.h"

namespace kest_tool {
namespace {

std::string RegionName(const RegionOptions& region)
{
    return "--region id=" + std::to_string(region.id);
}

// Takes digits alone, without sign or blank. Three digits at most keep the sum at 999 or below, so
// it cannot overflow; "007" is 7. On failure value keeps what it held, which leaves a caller's
// default in place.
bool ParseSmall(const std::string& text, uint32_t limit, uint32_t& value)
{
    if (text.empty() || text.size() > 3)
        return false;
    uint32_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return false;
        v = v * 10 + static_cast<uint32_t>(c - '0');
    }
    if (v > limit)
        return false;
    value = v;
    return true;
}

// "-" (ignored), "R" (region threshold) or "R/T".
bool ParseEntry(const std::string& text, const RegionOptions& region, uint16_t& entry)
{
    if (text == "-") {
        entry = VP_IGNORED_ENTRY;
        return true;
    }
    uint32_t radius = 0;
    // Starts as the region's threshold, which an entry without a slash keeps. With a slash both
    // parts are required: "3/" and "/9" fail on the empty part.
    uint32_t threshold = region.threshold;
    size_t slash = text.find('/');
    if (slash == std::string::npos) {
        if (!ParseSmall(text, VP_RADIUS_MAX, radius))
            return false;
    } else if (!ParseSmall(text.substr(0, slash), VP_RADIUS_MAX, radius) ||
               !ParseSmall(text.substr(slash + 1), VP_THRESHOLD_MAX, threshold)) {
        return false;
    }
    entry = VP_SENSITIVITY_ENTRY(radius, threshold);
    return true;
}

// The rect's corners are inclusive: in a grid of 20 columns, column1 may be 19 but not 20. The
// grid must not be empty, or the "- 1" in the message would wrap around; BuildSensitivityMap tests
// that first.
bool CheckRect(const RegionOptions& region, const BlockGrid& grid, std::string& error)
{
    if (!region.hasRect)
        return true;
    if (region.rect.column1 >= grid.columns || region.rect.row1 >= grid.rows) {
        error = RegionName(region) + ": rect reaches past the grid of " +
                std::to_string(grid.columns) + "x" + std::to_string(grid.rows) +
                " blocks (columns 0.." + std::to_string(grid.columns - 1) + ", rows 0.." +
                std::to_string(grid.rows - 1) + ")";
        return false;
    }
    return true;
}

// Needs a map that already covers the whole grid. A map file therefore describes all blocks, and
// the rect narrows it afterwards.
void MaskOutsideRect(const RegionOptions& region, const BlockGrid& grid, std::vector<uint16_t>& map)
{
    if (!region.hasRect)
        return;
    for (uint32_t r = 0; r < grid.rows; ++r) {
        for (uint32_t c = 0; c < grid.columns; ++c) {
            bool inside = c >= region.rect.column0 && c <= region.rect.column1 &&
                          r >= region.rect.row0 && r <= region.rect.row1;
            // Widened before multiplying, so the index is not computed in 32 bits.
            if (!inside)
                map[static_cast<size_t>(r) * grid.columns + c] = VP_IGNORED_ENTRY;
        }
    }
}

// A requested size as the record's 16-bit field carries it, rounded.
uint32_t BlockSize(uint32_t requested)
{
    // Capped before rounding: 70000 becomes 65535, where a plain cut to 16 bits would give 4464.
    return VP_BLOCK_SIZE(std::min<uint32_t>(requested, 0xFFFF));
}

} // namespace

// Columns or rows can come out as 0 when the frame is smaller than a block; callers have to test
// for it.
BlockGrid GridFor(uint32_t frameWidth, uint32_t frameHeight, uint32_t requestedBlockWidth,
                  uint32_t requestedBlockHeight)
{
    BlockGrid grid;
    grid.blockWidth = BlockSize(requestedBlockWidth);
    grid.blockHeight = BlockSize(requestedBlockHeight);
    grid.columns = VP_BLOCK_COLUMNS(frameWidth, grid.blockWidth);
    grid.rows = VP_BLOCK_ROWS(frameHeight, grid.blockHeight);
    return grid;
}

// True when rounding would leave the size as it is, so the caller gets exactly the block asked
// for.
bool BlockSizeExact(uint32_t requested)
{
    return requested != 0 && requested <= VP_BLOCK_SIZE_MAX && BlockSize(requested) == requested;
}

BlockGrid GridOf(const RegionOptions& region, uint32_t frameWidth, uint32_t frameHeight)
{
    return GridFor(frameWidth, frameHeight, region.blockWidth, region.blockHeight);
}

namespace {

// Two digits, a slash and two digits make 5 characters; more than 5 leaves room for the blank.
static_assert(kMapEntryBytesMax > 2 + 1 + 2, "an entry's longest text and a blank fit");

const TextLimits kMapLimits = {kMapLineBytesMax, kMapLinesMax};

// Takes a map's lines one by one and checks them against the grid.
class MapParser {
public:
    // Keeps references to the region, the grid and the map, so all three must outlive the parser.
    // The old map is lost here, even if parsing then fails.
    MapParser(const RegionOptions& regionOptions, const BlockGrid& blockGrid,
              std::vector<uint16_t>& entries)
        : region(regionOptions), grid(blockGrid), map(entries)
    {
        map.clear();
    }

    // Lines that are blank or hold just a comment do not count as rows, but number still counts
    // them, so messages point at the right place in the text. On failure the map keeps the entries
    // read so far and is not usable.
    bool Line(size_t number, std::string line, std::string& error)
    {
        size_t hash = line.find('#');
        if (hash != std::string::npos)
            line.erase(hash);
        std::istringstream words(line);
        std::vector<std::string> entries;
        for (std::string word; words >> word;)
            entries.push_back(word);
        if (entries.empty())
            return true;
        std::string where = "line " + std::to_string(number);
        // Tested before the row is read: with 15 rows, a 16th line with entries is an error.
        if (rowsRead == grid.rows) {
            error = where + ": more than " + std::to_string(grid.rows) + " block rows";
            return false;
        }
        if (entries.size() != grid.columns) {
            error = where + ": " + std::to_string(entries.size()) + " entries, the grid has " +
                    std::to_string(grid.columns) + " block columns";
            return false;
        }
        for (const std::string& word : entries) {
            uint16_t entry = 0;
            if (!ParseEntry(word, region, entry)) {
                error = where + ": '" + word + "': expected R/T (radius 0.." +
                        std::to_string(VP_RADIUS_MAX) + ", threshold 0.." +
                        std::to_string(VP_THRESHOLD_MAX) + "), R, or -";
                return false;
            }
            // Appending left to right and line by line gives the row order the rest of the code
            // indexes by.
            map.push_back(entry);
        }
        ++rowsRead;
        return true;
    }

    // Too few rows show only once the text has ended; Line has already caught too many. A text
    // without entries fails here with 0 rows.
    bool Finish(std::string& error) const
    {
        if (rowsRead == grid.rows)
            return true;
        error = std::to_string(rowsRead) + " block rows, the grid has " + std::to_string(grid.rows);
        return false;
    }

    TextLineTaker Taker()
    {
        // Captures this, so the parser has to live as long as the returned function is in use.
        return [this](size_t number, const std::string& line, std::string& error) {
            return Line(number, line, error);
        };
    }

private:
    const RegionOptions& region;
    const BlockGrid& grid;
    std::vector<uint16_t>& map;
    uint32_t rowsRead = 0;
};

} // namespace

bool ParseMapText(const std::string& text, const RegionOptions& region, const BlockGrid& grid,
                  std::vector<uint16_t>& map, std::string& error)
{
    MapParser parser(region, grid, map);
    // Finish runs only if the lines were all taken, so its row count does not replace the message
    // about a bad line. Rect and min-blocks are not applied here.
    return SplitTextLines(text, kMapLimits, parser.Taker(), error) && parser.Finish(error);
}

// On false, map may be empty, partly filled or complete, so callers should use it only after true.
bool BuildSensitivityMap(const RegionOptions& region, uint32_t frameWidth, uint32_t frameHeight,
                         std::vector<uint16_t>& map, std::string& error)
{
    BlockGrid grid = GridOf(region, frameWidth, frameHeight);
    // Comes before CheckRect, which relies on a grid with at least one block.
    if (grid.columns == 0 || grid.rows == 0) {
        error = RegionName(region) + ": block " + std::to_string(region.blockWidth) + "x" +
                std::to_string(region.blockHeight) + " leaves no whole block in a " +
                std::to_string(frameWidth) + "x" + std::to_string(frameHeight) + " frame";
        return false;
    }
    if (!CheckRect(region, grid, error))
        return false;
    if (region.mapPath.empty()) {
        map.assign(static_cast<size_t>(grid.columns) * grid.rows,
                   VP_SENSITIVITY_ENTRY(region.radius, region.threshold));
    } else {
        std::string why;
        MapParser parser(region, grid, map);
        if (!ReadTextLines(region.mapPath, kMapLimits, parser.Taker(), why) ||
            !parser.Finish(why)) {
            error = RegionName(region) + ": map=" + region.mapPath + ": " + why;
            return false;
        }
    }
    // Masking comes before counting. A rect over columns 2..5 and rows 1..3 leaves at most 4 * 3 =
    // 12 tested blocks, so min-blocks=13 is refused even in a large grid.
    MaskOutsideRect(region, grid, map);
    return CheckMinBlocks(region, map, error);
}

// Writes the form ParseMapText reads; the first line starts with "#" and is skipped there. Blocks
// beyond the end of a short map are written as ignored.
std::string MapText(const std::vector<uint16_t>& map, const BlockGrid& grid)
{
    std::string text = "# " + std::to_string(grid.columns) + " columns x " +
                       std::to_string(grid.rows) + " rows of " + std::to_string(grid.blockWidth) +
                       "x" + std::to_string(grid.blockHeight) + " blocks\n";
    for (uint32_t r = 0; r < grid.rows; ++r) {
        for (uint32_t c = 0; c < grid.columns; ++c) {
            const size_t at = size_t(r) * grid.columns + c;
            const uint16_t entry = at < map.size() ? map[at] : VP_IGNORED_ENTRY;
            if (c != 0)
                text += ' ';
            if (!VP_ENTRY_TESTED(entry)) {
                text += '-';
                continue;
            }
            // The high byte is the threshold and the low byte the radius: 0x0A02 splits into
            // threshold 10 and radius 2. The cap keeps the text within what ParseEntry accepts.
            const uint32_t threshold = std::min<uint32_t>(entry >> 8, VP_THRESHOLD_MAX);
            text += std::to_string(entry & 0xFFu) + "/" + std::to_string(threshold);
        }
        text += '\n';
    }
    return text;
}

// Equal counts pass, and min-blocks=0 passes even when the map tests nothing.
bool CheckMinBlocks(const RegionOptions& region, const std::vector<uint16_t>& map,
                    std::string& error)
{
    uint64_t tested = 0;
    for (uint16_t entry : map)
        tested += VP_ENTRY_TESTED(entry) ? 1 : 0;
    if (region.minBlocks <= tested)
        return true;
    error = RegionName(region) + ": min-blocks=" + std::to_string(region.minBlocks) +
            " is more than the " + std::to_string(tested) +
            " blocks the region tests: it would never report motion";
    return false;
}

// The record points into map instead of copying it, so map must stay alive and unchanged while the
// record is in use.
MotionRegionConfig RegionConfig(const RegionOptions& region, const std::vector<uint16_t>& map,
                                MotionCallback callback, uint64_t context)
{
    MotionRegionConfig config = {};
    config.regionId = region.id;
    config.enable = 1;
    config.intervalMs = static_cast<uint16_t>(region.intervalMs);
    config.holdSeconds = static_cast<uint16_t>(region.holdSeconds);
    config.blockWidth = static_cast<uint16_t>(region.blockWidth);
    config.blockHeight = static_cast<uint16_t>(region.blockHeight);
    config.sensitivityMap = map.data();
    config.sensitivityCount = static_cast<uint32_t>(map.size());
    config.callback = callback;
    config.context = context;
    return config;
}

// Looks at the finished record, so flags that follow from other settings count too. min-blocks of
// 0 or 1 alone needs no options.
bool NeedsDetectionOptions(const RegionOptions& region)
{
    const RegionDetectionOptions record = DetectionOptionsRecord(region);
    return record.flags != 0 || record.minFailingBlocks > 1 || record.minDurationMs != 0 ||
           record.noiseFloor != 0 || record.globalShift != 0 || record.speckShare != 0;
}

// Half-pixel brings the mean image with it: setting halfPixel alone raises both flags.
RegionDetectionOptions DetectionOptionsRecord(const RegionOptions& region)
{
    RegionDetectionOptions record = {};
    record.size = sizeof record;
    record.regionId = region.id;
    record.flags = (region.edgeAware ? VP_REGION_EDGE_AWARE : 0u) |
                   (region.lightTolerant ? VP_REGION_LIGHT_TOLERANT : 0u) |
                   (region.everyBlock ? VP_REGION_EVERY_BLOCK : 0u) |
                   (region.meanImage || region.halfPixel ? VP_REGION_MEAN_IMAGE : 0u) |
                   (region.halfPixel ? VP_REGION_HALF_PIXEL : 0u);
    record.minFailingBlocks = region.minBlocks;
    record.minDurationMs = region.minDurationMs;
    record.noiseFloor = region.noiseFloor;
    record.globalShift = region.globalShift;
    record.speckShare = region.speckShare;
    return record;
}

RegionSetup SetUpRegion(CKestBaseVideoProcessor& processor, const RegionOptions& region,
                        const std::vector<uint16_t>& map, MotionCallback callback, uint64_t context)
{
    RegionSetup setup;
    const MotionRegionConfig config = RegionConfig(region, map, callback, context);
    setup.regionResult = processor.SetParam(VP_PARAM_MOTION_REGION, &config);
    // The options name their region by id, so they follow only once the region was accepted.
    // Otherwise optionsAsked stays false, which tells readers to ignore optionsResult.
    if (setup.regionResult != S_OK || !NeedsDetectionOptions(region))
        return setup;
    const RegionDetectionOptions record = DetectionOptionsRecord(region);
    setup.optionsAsked = true;
    setup.optionsResult = processor.SetParam(VP_PARAM_REGION_OPTIONS, &record);
    return setup;
}

// S_FALSE to the options still counts as taken, in line with CheckSetups, which only warns about
// it.
bool RegionTaken(const RegionSetup& setup)
{
    return setup.regionResult == S_OK &&
           (!setup.optionsAsked || setup.optionsResult == S_OK || setup.optionsResult == S_FALSE);
}

// The region's result goes first, since the options were not sent if it failed. The code means a
// refusal only when RegionTaken is false.
std::string RefusalCode(const RegionSetup& setup)
{
    char code[16];
    std::snprintf(code, sizeof code, "0x%08X",
                  unsigned(setup.regionResult != S_OK ? setup.regionResult : setup.optionsResult));
    return code;
}

} // namespace kest_tool
