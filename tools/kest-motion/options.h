// Command-line options of kest-motion and the region settings they describe.
#ifndef KEST_TOOL_OPTIONS_H
#define KEST_TOOL_OPTIONS_H

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "region_options.h"

namespace kest_tool {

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

    double speed = 0;   // 0: as fast as the library evaluates
    bool exact = false; // every region decides by the library's contract
    bool quiet = false;
    bool progress = true; // still only when standard error is a terminal
    std::string snapshotDir;
    std::string previewPath;
    std::string timelinePath;
    std::string heatmapPath;
    std::vector<RegionOptions> regions;

    // The web page (--http): where it listens, the file holding the hash of
    // its secret, and where it saves regions.
    bool http = false;
    std::string httpAddress;
    uint16_t httpPort = 0;
    std::string httpSecretHashFile;
    std::string httpSaveDir;
    // --hash-password: print the hash of a secret read from standard input.
    bool hashPassword = false;

    // kest-motion calibrate: the map file to write and its picture.
    bool calibrate = false;
    std::string calibrationMap;
    std::string calibrationPicture;

    // The pictures and the page draw every failing block: the regions evaluate every block.
    bool DrawsBlocks() const
    {
        return !snapshotDir.empty() || !previewPath.empty() || !heatmapPath.empty() || calibrate ||
               http;
    }
};

// The calibration's files when none are named.
const char* const kDefaultCalibrationMap = "calibration.map";

enum class ParseResult { kRun, kHelp, kError };

// Parses argv. On kError, error holds a one-line message naming the option.
ParseResult ParseArguments(int argc, char** argv, ToolOptions& options, std::string& error);

// The usage text printed by --help (of kest-motion calibrate).
std::string UsageText(bool calibrate = false);

} // namespace kest_tool

#endif
