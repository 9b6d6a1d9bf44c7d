// Command-line options of kest-motion and the region settings they describe.
#ifndef KEST_TOOL_OPTIONS_H
#define KEST_TOOL_OPTIONS_H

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
};

struct ToolOptions {
    std::string input; // file path, "-" for standard input; empty with --demo
    bool demo = false;
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t pitch = 0; // 0: 2 x width
    double fps = 25.0;
    double speed = 4.0; // 0: as fast as possible
    bool quiet = false;
    bool progress = true; // still only when standard error is a terminal
    std::string snapshotDir;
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
