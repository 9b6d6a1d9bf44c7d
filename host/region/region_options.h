// The settings of one motion region as kest-motion's --region gives them, and
// the text form they are parsed from. Shared by every front end that takes a
// region in that form (the host tool, the GStreamer element), so that one
// spelling means the same region everywhere.
#ifndef KEST_TOOL_REGION_OPTIONS_H
#define KEST_TOOL_REGION_OPTIONS_H

#include <cstdint>
#include <string>
#include <vector>

namespace kest_tool {

// Block rectangle, inclusive on both ends, in block columns and rows.
struct BlockRect {
    uint32_t column0 = 0;
    uint32_t row0 = 0;
    uint32_t column1 = 0;
    uint32_t row1 = 0;
};

struct RegionOptions {
    std::string text; // the option's value as given, for messages
    int32_t id = 1;
    uint32_t intervalMs = 200;
    uint32_t holdSeconds = 2;
    uint32_t blockWidth = 16;
    uint32_t blockHeight = 16;
    uint32_t radius = 2;
    uint32_t threshold = 8;
    bool hasRect = false;
    BlockRect rect;
    std::string mapPath; // empty: uniform radius and threshold

    // How the region decides: the library's detection options. These
    // defaults are the tool's own, edge-aware and light-tolerant matching on;
    // the library's contract has every option off (UseContract).
    bool edgeAware = true;
    bool lightTolerant = true;
    // The options for outdoor cameras (docs/quality.md): the mean image,
    // half-pixel matching, a noise floor, the global displacement and the
    // speck switch, all on.
    bool meanImage = true;
    bool halfPixel = true;
    uint32_t noiseFloor = 3;
    uint32_t globalShift = 4;
    uint32_t speckShare = 4;
    uint32_t minBlocks = 1;
    uint32_t minDurationMs = 0;
    // Every tested block evaluated, so that the report of failing blocks is
    // complete; it decides nothing.
    bool everyBlock = false;
    // What the text set of these, for settings that exclude them: the first
    // of the keys that decide (edge, light, mean, half-pixel, noise-floor,
    // shake, specks, min-blocks, min-duration) as "key=value" (empty when
    // none was given), and whether every-block was given.
    std::string decisionKeyGiven;
    bool everyBlockGiven = false;
    // The text named the id (a host that numbers unnamed regions itself
    // leaves the others as they are).
    bool idGiven = false;
};

// The largest frame side, in pixels, that the hosts feed and that their
// region settings describe: rectangles, maps and --size are bounded by it.
// (The library's header sets no largest frame; its block grid rule and this
// side bound the grids a host may have to describe.)
const uint32_t kLargestFrameSide = 32768;

// The longest minimum duration a region takes, in milliseconds.
const uint32_t kLongestMinDurationMs = 60000;

// Every detection option off: the region decides exactly by the library's
// contract. every-block is kept, since it decides nothing.
void UseContract(RegionOptions& region);

// Whether the library reads every source row for this region (the mean
// image, which half-pixel matching implies), not only every second one: a
// host that converts only the rows the library reads must convert them all.
bool ReadsEveryRow(const RegionOptions& region);

// Parses "key=value[,key=value...]". On failure error holds a one-line
// message that starts with "--region: " and names the key and its rule.
bool ParseRegion(const std::string& text, RegionOptions& region, std::string& error);

// Default regions when none are given: one region over the whole grid.
RegionOptions DefaultRegion();

// At most as many regions as a processor holds, each id once.
bool CheckRegions(const std::vector<RegionOptions>& regions, std::string& error);

// The keys of a region's settings other than id, rect and map, in the order
// its --region text names them, and one key's value as that text spells it
// ("on"/"off", a number, "WxH").
const std::vector<std::string>& SettingKeys();
std::string SettingText(const RegionOptions& region, const std::string& key);

// The region as --region text that ParseRegion reads back into the same
// settings: every key spelt out, the rectangle and the map file where the
// region has them.
std::string RegionSpecText(const RegionOptions& region);

// One line per key with its range and default, each line starting with
// indent, for a usage text or a property's description.
std::string RegionKeysHelp(const std::string& indent);

// Unsigned decimal digits up to limit; false for anything else.
bool ParseUnsignedText(const std::string& text, uint64_t limit, uint32_t& value);
// "AxB", each 1..limit.
bool ParseSizePair(const std::string& text, uint32_t limit, uint32_t& a, uint32_t& b);

} // namespace kest_tool

#endif
