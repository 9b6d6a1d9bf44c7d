#include "options.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <set>

#include "kest_analysis.h"

namespace kest_tool {
namespace {

const uint32_t kMaxFrameSide = 32768;
const size_t kMaxRegions = 3;

bool ParseUnsigned(const std::string& text, uint64_t limit, uint32_t& value)
{
    if (text.empty() || text[0] < '0' || text[0] > '9')
        return false;
    errno = 0;
    char* end = nullptr;
    unsigned long long parsed = std::strtoull(text.c_str(), &end, 10);
    if (errno != 0 || *end != '\0' || parsed > limit)
        return false;
    value = static_cast<uint32_t>(parsed);
    return true;
}

bool ParseSigned32(const std::string& text, int32_t& value)
{
    if (text.empty())
        return false;
    errno = 0;
    char* end = nullptr;
    long long parsed = std::strtoll(text.c_str(), &end, 10);
    if (errno != 0 || *end != '\0' || parsed < INT32_MIN || parsed > INT32_MAX)
        return false;
    value = static_cast<int32_t>(parsed);
    return true;
}

bool ParseNumber(const std::string& text, double& value)
{
    if (text.empty())
        return false;
    errno = 0;
    char* end = nullptr;
    double parsed = std::strtod(text.c_str(), &end);
    if (errno != 0 || *end != '\0' || !std::isfinite(parsed))
        return false;
    value = parsed;
    return true;
}

// "AxB" into two unsigned numbers, each 1..limit.
bool ParsePair(const std::string& text, uint32_t limit, uint32_t& a, uint32_t& b)
{
    size_t x = text.find('x');
    if (x == std::string::npos)
        return false;
    return ParseUnsigned(text.substr(0, x), limit, a) &&
           ParseUnsigned(text.substr(x + 1), limit, b) && a > 0 && b > 0;
}

std::vector<std::string> Split(const std::string& text, char separator)
{
    std::vector<std::string> parts;
    size_t start = 0;
    for (;;) {
        size_t at = text.find(separator, start);
        parts.push_back(
            text.substr(start, at == std::string::npos ? std::string::npos : at - start));
        if (at == std::string::npos)
            return parts;
        start = at + 1;
    }
}

bool ParseRect(const std::string& text, BlockRect& rect)
{
    std::vector<std::string> parts = Split(text, ':');
    if (parts.size() != 4)
        return false;
    uint32_t v[4];
    for (int i = 0; i < 4; ++i) {
        if (!ParseUnsigned(parts[i], kMaxFrameSide, v[i]))
            return false;
    }
    rect = BlockRect{v[0], v[1], v[2], v[3]};
    return rect.column0 <= rect.column1 && rect.row0 <= rect.row1;
}

bool RegionKeyError(const std::string& key, const std::string& value, const std::string& rule,
                    std::string& error)
{
    error = "--region: " + key + "=" + value + ": " + rule;
    return false;
}

bool ApplyRegionKey(const std::string& key, const std::string& value, RegionOptions& region,
                    std::string& error)
{
    if (key == "id") {
        if (!ParseSigned32(value, region.id))
            return RegionKeyError(key, value, "expected a 32-bit integer", error);
    } else if (key == "interval") {
        if (!ParseUnsigned(value, 1000, region.intervalMs))
            return RegionKeyError(key, value, "expected milliseconds from 0 to 1000", error);
    } else if (key == "hold") {
        if (!ParseUnsigned(value, 30, region.holdSeconds) || region.holdSeconds < 1)
            return RegionKeyError(key, value, "expected seconds from 1 to 30", error);
    } else if (key == "block") {
        if (!ParsePair(value, UINT32_MAX, region.blockWidth, region.blockHeight) ||
            !kest_analysis::BlockSizeExact(region.blockWidth) ||
            !kest_analysis::BlockSizeExact(region.blockHeight))
            return RegionKeyError(key, value,
                                  "expected WxH in pixels, each a multiple of " +
                                      std::to_string(kest_analysis::BlockSizeStep()) + " up to " +
                                      std::to_string(kest_analysis::LargestBlockSize()),
                                  error);
    } else if (key == "radius") {
        if (!ParseUnsigned(value, kest_analysis::LargestRadius(), region.radius))
            return RegionKeyError(key, value,
                                  "expected half-scale samples from 0 to " +
                                      std::to_string(kest_analysis::LargestRadius()),
                                  error);
    } else if (key == "threshold") {
        if (!ParseUnsigned(value, kest_analysis::ThresholdCap(), region.threshold))
            return RegionKeyError(key, value,
                                  "expected a mean difference from 0 to " +
                                      std::to_string(kest_analysis::ThresholdCap()),
                                  error);
    } else if (key == "rect") {
        if (!ParseRect(value, region.rect))
            return RegionKeyError(key, value,
                                  "expected C0:R0:C1:R1 in blocks with C0<=C1 and R0<=R1", error);
        region.hasRect = true;
    } else if (key == "map") {
        if (value.empty())
            return RegionKeyError(key, value, "expected a file name", error);
        region.mapPath = value;
    } else {
        error = "--region: unknown key '" + key +
                "' (keys: id, interval, hold, block, radius, threshold, rect, map)";
        return false;
    }
    return true;
}

bool CheckRegions(const std::vector<RegionOptions>& regions, std::string& error)
{
    if (regions.size() > kMaxRegions) {
        error = "--region: at most three regions";
        return false;
    }
    std::set<int32_t> ids;
    for (const RegionOptions& region : regions) {
        if (!ids.insert(region.id).second) {
            error = "--region: id=" + std::to_string(region.id) + " is given twice";
            return false;
        }
    }
    return true;
}

bool CheckSize(ToolOptions& options, std::string& error)
{
    if (options.demo) {
        if (options.width != 0) {
            error = "--size: the demo makes its own frames; give no --size with --demo";
            return false;
        }
        return true;
    }
    if (options.width == 0) {
        error = "--size: required for file or standard input (e.g. --size 768x576)";
        return false;
    }
    if (options.width % 2 != 0) {
        error = "--size: YUY2 frames have an even width";
        return false;
    }
    uint64_t minimumPitch = 2ull * options.width;
    if (options.pitch == 0) {
        options.pitch = static_cast<uint32_t>(minimumPitch);
    } else if (options.pitch < minimumPitch) {
        error = "--pitch: " + std::to_string(options.pitch) + " is less than 2 x width (" +
                std::to_string(minimumPitch) + ")";
        return false;
    }
    return true;
}

bool CheckInput(const ToolOptions& options, std::string& error)
{
    if (options.demo && !options.input.empty()) {
        error = "--demo: takes no input file";
        return false;
    }
    if (!options.demo && options.input.empty()) {
        error = "no input: give a file, '-' for standard input, or --demo (see --help)";
        return false;
    }
    return true;
}

// Takes the value of an option given as "--name value" or "--name=value".
bool TakeValue(int argc, char** argv, int& i, const std::string& name, std::string& value,
               std::string& error)
{
    std::string arg = argv[i];
    if (arg.size() > name.size() && arg[name.size()] == '=') {
        value = arg.substr(name.size() + 1);
        return true;
    }
    if (i + 1 >= argc) {
        error = name + ": missing value";
        return false;
    }
    value = argv[++i];
    return true;
}

bool OptionIs(const std::string& arg, const char* name)
{
    std::string n(name);
    return arg == n ||
           (arg.size() > n.size() && arg.compare(0, n.size(), n) == 0 && arg[n.size()] == '=');
}

bool ParseValueOption(const std::string& name, const std::string& value, ToolOptions& options,
                      std::string& error)
{
    if (name == "--size") {
        if (!ParsePair(value, kMaxFrameSide, options.width, options.height)) {
            error = "--size: " + value + ": expected WxH in pixels, each 1 to 32768";
            return false;
        }
    } else if (name == "--pitch") {
        if (!ParseUnsigned(value, 4ull * kMaxFrameSide, options.pitch) || options.pitch == 0) {
            error = "--pitch: " + value + ": expected bytes per row, 1 to 131072";
            return false;
        }
    } else if (name == "--fps") {
        if (!ParseNumber(value, options.fps) || options.fps <= 0 || options.fps > 1000) {
            error = "--fps: " + value + ": expected frames per second, above 0 and up to 1000";
            return false;
        }
    } else if (name == "--speed") {
        if (!ParseNumber(value, options.speed) || options.speed < 0 || options.speed > 1000) {
            error = "--speed: " + value + ": expected a factor from 0 (no pacing) to 1000";
            return false;
        }
    } else if (name == "--snapshots") {
        if (value.empty()) {
            error = "--snapshots: expected a folder";
            return false;
        }
        options.snapshotDir = value;
    } else if (name == "--region") {
        RegionOptions region;
        if (!ParseRegion(value, region, error))
            return false;
        options.regions.push_back(region);
    }
    return true;
}

} // namespace

RegionOptions DefaultRegion()
{
    RegionOptions region;
    region.text = "id=1";
    return region;
}

bool ParseRegion(const std::string& text, RegionOptions& region, std::string& error)
{
    region = RegionOptions();
    region.text = text;
    if (text.empty()) {
        error = "--region: empty; expected key=value pairs such as id=1,interval=200";
        return false;
    }
    for (const std::string& item : Split(text, ',')) {
        size_t eq = item.find('=');
        if (eq == std::string::npos || eq == 0) {
            error = "--region: '" + item + "': expected key=value";
            return false;
        }
        if (!ApplyRegionKey(item.substr(0, eq), item.substr(eq + 1), region, error))
            return false;
    }
    return true;
}

ParseResult ParseArguments(int argc, char** argv, ToolOptions& options, std::string& error)
{
    static const char* const kValueOptions[] = {"--size",  "--pitch",     "--fps",
                                                "--speed", "--snapshots", "--region"};
    options = ToolOptions();
    bool inputSeen = false;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--help" || arg == "-h")
            return ParseResult::kHelp;
        if (arg == "--demo") {
            options.demo = true;
            continue;
        }
        if (arg == "--quiet") {
            options.quiet = true;
            continue;
        }
        if (arg == "--no-progress") {
            options.progress = false;
            continue;
        }
        bool handled = false;
        for (const char* name : kValueOptions) {
            if (!OptionIs(arg, name))
                continue;
            std::string value;
            if (!TakeValue(argc, argv, i, name, value, error) ||
                !ParseValueOption(name, value, options, error))
                return ParseResult::kError;
            handled = true;
            break;
        }
        if (handled)
            continue;
        if (arg.size() > 1 && arg[0] == '-') {
            error = arg + ": unknown option (see --help)";
            return ParseResult::kError;
        }
        if (inputSeen) {
            error = arg + ": only one input may be given";
            return ParseResult::kError;
        }
        options.input = arg;
        inputSeen = true;
    }
    if (!CheckInput(options, error) || !CheckSize(options, error) ||
        !CheckRegions(options.regions, error))
        return ParseResult::kError;
    return ParseResult::kRun;
}

std::string UsageText()
{
    return "usage: kest-motion [options] FILE|-\n"
           "       kest-motion --demo [options]\n"
           "\n"
           "Feeds raw packed YUY2 frames (ffmpeg -f rawvideo -pix_fmt yuyv422) to the\n"
           "KestMotionDetect library and prints one JSON line per motion change.\n"
           "\n"
           "Input:\n"
           "  FILE | -            frames from a file or from standard input\n"
           "  --size WxH          frame size in pixels (required unless --demo)\n"
           "  --pitch BYTES       bytes per row in the stream (default 2 x width)\n"
           "  --fps F             frame rate; frame i gets time i/F (default 25)\n"
           "  --speed S           hand frames over at S x real time (default 4);\n"
           "                      0 = as fast as possible (the detectors may then skip frames)\n"
           "  --demo              synthesise a scene instead of reading input\n"
           "\n"
           "Regions (up to three; default: one region id=1 over the whole frame):\n"
           "  --region KEY=VALUE[,KEY=VALUE...]\n"
           "      id=N               region identifier (default 1)\n"
           "      interval=MS        comparison interval, 0..1000 ms (default 200)\n"
           "      hold=S             hold before reporting still, 1..30 s (default 2)\n"
           "      block=WxH          block size in pixels, multiples of 16 (default 16x16)\n"
           "      radius=R           search radius in half-scale samples, 0..39 (default 2)\n"
           "      threshold=T        mean absolute difference per sample, 0..20 (default 8)\n"
           "      rect=C0:R0:C1:R1   test only block columns C0..C1 and rows R0..R1\n"
           "                         (inclusive); other blocks are ignored\n"
           "      map=FILE           per-block entries, one text line per block row:\n"
           "                         R/T, R (region threshold) or - (ignored)\n"
           "\n"
           "Output:\n"
           "  --quiet             print only the summary lines\n"
           "  --snapshots DIR     write a PNG of every motion start with the block grid\n"
           "  --no-progress       no progress line on a terminal\n"
           "  --help              this text\n"
           "\n"
           "Exit status: 0 done, 1 bad input or failure, 2 invalid options.\n";
}

} // namespace kest_tool
