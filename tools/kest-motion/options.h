// Command-line options of kest-motion and the region settings they describe.
#ifndef KEST_TOOL_OPTIONS_H
#define KEST_TOOL_OPTIONS_H

#include <cstdint>
#include <string>
#include <utility>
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
};

enum class ClockSource { kMedia, kWall };

struct ToolOptions {
    std::string input; // path, URL or "-"; empty with --demo
    bool demo = false;

    // Raw YUY2 input (--raw).
    bool raw = false;
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t pitch = 0; // 0: 2 x width
    int64_t fpsNum = 25;
    int64_t fpsDen = 1;
    std::string timesPath; // one time per frame, in seconds

    // Video through FFmpeg.
    std::string format;
    std::vector<std::pair<std::string, std::string>> inputOptions;
    int threads = 0;
    bool live = false; // set from the input, or forced by --live
    ClockSource clock = ClockSource::kMedia;
    double stallSeconds = 5;
    uint32_t retries = 5;

    double speed = 0; // 0: as fast as the library evaluates
    bool quiet = false;
    bool progress = true; // still only when standard error is a terminal
    std::string snapshotDir;
    std::string previewPath;
    std::string timelinePath;
    std::vector<RegionOptions> regions;
};

enum class ParseResult { kRun, kHelp, kError };

// Parses argv. On kError, error holds a one-line message naming the option.
ParseResult ParseArguments(int argc, char** argv, ToolOptions& options, std::string& error);

// Parses the value of one --region option.
bool ParseRegion(const std::string& text, RegionOptions& region, std::string& error);

// The usage text printed by --help.
std::string UsageText();

// Default regions when none are given: one region over the whole grid.
RegionOptions DefaultRegion();

} // namespace kest_tool

#endif
