/*
 * Turns the command line into a checked ToolOptions, or into one error message that names the
 * option at fault. CLI11 only sorts the arguments into raw text fields; a chain of checks then
 * converts those fields, each step writing to the shared options and stopping at the first
 * failure. The order of the chain matters, because later checks read what earlier ones stored: the
 * input kind comes first, then the raw frame layout, whether the source is live, the video
 * settings, and last the run, web and calibration rules. The help text is built from the same
 * option descriptions as the parser, so the two cannot drift apart.
 */
#include "options.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>

#include <CLI/CLI.hpp>

#include "kest_feed.h"
#include "media_source.h"
#include "web_server.h"

namespace kest_tool {
namespace {

const uint32_t kMaxFrameSide = kLargestFrameSide;

// Accepts the text only if strtod consumes all of it: "2.5" passes, while "5s" stops at the "s"
// and a lone space converts nothing, so both fail. On failure the value is left as it was. Ranges
// are the callers' business.
bool ParseNumber(const std::string& text, double& value)
{
    if (text.empty())
        return false;
    // strtod sets errno on a range error but never clears it, so a value left by an earlier call
    // would make a good number fail.
    errno = 0;
    char* end = nullptr;
    double parsed = std::strtod(text.c_str(), &end);
    // "inf" and "nan" are valid input for strtod and set no error, hence the separate finite test.
    // Without it a nan would pass the callers' range checks, since each comparison with it is
    // false.
    if (errno != 0 || *end != '\0' || !std::isfinite(parsed))
        return false;
    value = parsed;
    return true;
}

// The option values as the command line gave them; each is checked and
// converted below, so that every message names its option and its rule.
struct RawArguments {
    // In the text fields here, empty means that the option was not given; the checks below rely on
    // this to tell a default from a choice.
    std::string input;
    // Filled from the parser's leftovers after parsing, not bound to an option; TakeInput turns an
    // entry here into an error.
    std::vector<std::string> extras;
    bool demo = false, raw = false, live = false, quiet = false, noProgress = false, exact = false;
    std::string size, pitch, fps, times, speed, format, threads, clock, stall, retries;
    std::vector<std::string> inputOptions, regions;
    std::string snapshots, preview, timeline, heatmap;
    std::string output, picture; // calibrate
    // The second field is the path of a file that holds the hash, not the hash itself.
    std::string http, httpSecretHash, httpSave;
    bool hashPassword = false;
};

// Binds each option to a field of the given arguments by reference, so they must outlive the
// parse. The calibrate flag only adds options: in a normal run --output and --picture are unknown
// and end among the leftovers.
void Describe(CLI::App& app, RawArguments& a, bool calibrate)
{
    app.set_help_flag("-h,--help", "this text");
    // Unknown options and surplus inputs do not throw in CLI11 this way; they are collected, and
    // TakeInput words the message in the tool's own form.
    app.allow_extras();
    app.add_option("INPUT", a.input,
                   "a video file, '-' (standard input) or a URL that FFmpeg opens (rtsp://, "
                   "udp://, http://, ...)")
        ->type_name("");
    const char* raw = "Raw YUY2 input";
    app.add_flag("--raw", a.raw, "INPUT is raw packed YUY2 (ffmpeg -f rawvideo -pix_fmt yuyv422)")
        ->group(raw);
    app.add_option("--size", a.size, "frame size in pixels (required with --raw)")
        ->type_name("WxH")
        ->group(raw);
    app.add_option("--pitch", a.pitch, "bytes per row in the stream (default 2 x width)")
        ->type_name("BYTES")
        ->group(raw);
    app.add_option("--fps", a.fps, "frame rate, e.g. 25 or 30000/1001 (default 25)")
        ->type_name("F")
        ->group(raw);
    app.add_option("--times", a.times,
                   "the time of every frame in seconds, one a line (instead of --fps)")
        ->type_name("FILE")
        ->group(raw);
    const char* video = "Video through FFmpeg";
    app.add_option("--format", a.format,
                   "input format or device (e.g. v4l2 for a camera); default: probed")
        ->type_name("NAME")
        ->group(video);
    // A vector option in CLI11 takes as many arguments as follow it. Extra arguments are turned
    // off so that "--input-option framerate=25 clip.mp4" leaves clip.mp4 as INPUT; the option is
    // repeated to give more pairs. --region does the same.
    app.add_option("--input-option", a.inputOptions,
                   "an option for the input format (e.g. framerate=25)")
        ->type_name("KEY=VALUE")
        ->group(video)
        ->allow_extra_args(false);
    app.add_option("--threads", a.threads, "decoding threads, 0 = one per core (default 0)")
        ->type_name("N")
        ->group(video);
    app.add_flag("--live", a.live, "treat INPUT as a live source (network URLs and devices are)")
        ->group(video);
    app.add_option("--clock", a.clock,
                   "frame times, and an outage's length, from the stream's time stamps "
                   "(default) or, for a live source, from the frames' arrival")
        ->type_name("media|wall")
        ->group(video);
    app.add_option("--stall", a.stall,
                   "a live source that gives no data for S seconds is lost (default 5); "
                   "opening one waits S, at least 5 s")
        ->type_name("S")
        ->group(video);
    app.add_option("--retries", a.retries,
                   "attempts to reopen a lost live source, 0 to 1000 (default 5)")
        ->type_name("N")
        ->group(video);
    const char* run = "Running";
    app.add_flag("--demo", a.demo, "a synthetic scene instead of INPUT")->group(run);
    app.add_option("--speed", a.speed,
                   "hand frames over at S x real time; 0 (default) = as fast as the library "
                   "evaluates them, with the same events")
        ->type_name("S")
        ->group(run);
    app.add_option("--region", a.regions,
                   "a motion region, up to " + std::to_string(VP_REGION_SLOTS) + " (keys below)")
        ->type_name("KEY=VALUE[,...]")
        ->group(run)
        ->allow_extra_args(false);
    app.add_flag("--exact", a.exact,
                 "every region decides exactly by the library's contract: every detection "
                 "option off (the tool's defaults are edge=on, light=on, mean=on, "
                 "half-pixel=on, noise-floor=3, shake=4, specks=4)")
        ->group(run);
    const char* output = "Output";
    app.add_flag("--quiet", a.quiet, "print only the summary lines")->group(output);
    app.add_option("--snapshots", a.snapshots, "a PNG of every motion start")
        ->type_name("DIR")
        ->group(output);
    app.add_option("--preview", a.preview,
                   "draw the regions' blocks over the first frame, then exit")
        ->type_name("FILE.png")
        ->group(output);
    app.add_option("--timeline", a.timeline, "every region's motion against media time")
        ->type_name("FILE.png|FILE.svg")
        ->group(output);
    app.add_option("--heatmap", a.heatmap,
                   "how often each block failed over the run, over the first frame")
        ->type_name("FILE.png")
        ->group(output);
    app.add_flag("--no-progress", a.noProgress, "no progress line on a terminal")->group(output);
    const char* web = "Web page (docs/http.md)";
    app.add_option("--http", a.http,
                   "serve a page to watch and tune the regions while the input runs, on "
                   "127.0.0.1 unless ADDR says otherwise; port 0 picks a free one (the address "
                   "is printed)")
        ->type_name("[ADDR:]PORT")
        ->group(web);
    app.add_option("--http-secret-hash", a.httpSecretHash,
                   "a file holding the hash of the page's password or token (from "
                   "--hash-password); needed for any address but a loopback one")
        ->type_name("FILE")
        ->group(web);
    app.add_option("--http-save", a.httpSave,
                   "the folder where the page saves regions: a map file and a --region line each")
        ->type_name("DIR")
        ->group(web);
    app.add_flag("--hash-password", a.hashPassword,
                 "read a password or token from standard input, print its hash for "
                 "--http-secret-hash, and exit")
        ->group(web);
    if (calibrate) {
        const char* chosen = "Calibration";
        app.add_option("--output", a.output,
                       std::string("the map file written (default ") + kDefaultCalibrationMap +
                           "), for --region map=FILE")
            ->type_name("FILE")
            ->group(chosen);
        app.add_option("--picture", a.picture,
                       "the picture of what it chose (default: the map's name with .png)")
            ->type_name("FILE.png")
            ->group(chosen);
    }
    app.footer("Region keys (--region):\n" + RegionKeysHelp("  ") +
               "--snapshots, --preview, --heatmap and --http turn every-block on; --exact turns\n"
               "every detection option off and takes none of the keys that decide.\n"
               "\n"
               "Exit status: 0 done, 1 bad input or failure, 2 invalid options,\n"
               "130 interrupted (Ctrl-C; the summary is printed first).");
}

// CLI11's own messages, in the tool's form: "OPTION: what is wrong".
std::string TranslateParseError(const CLI::ParseError& e)
{
    // Only a mismatch that speaks of something missing is reworded: the part before the first
    // colon is kept as the option's name, giving for example "--fps: missing value". Other
    // messages pass through as CLI11 wrote them.
    std::string text = e.what();
    size_t colon = text.find(':');
    if (dynamic_cast<const CLI::ArgumentMismatch*>(&e) && colon != std::string::npos &&
        text.find("missing") != std::string::npos)
        return text.substr(0, colon) + ": missing value";
    return text;
}

// Always returns false, so a check can store its message and fail in one expression, also as the
// right side of an "||" that is reached only when the test before it did not hold.
bool Fails(const std::string& message, std::string& error)
{
    error = message;
    return false;
}

// Needs o.raw set beforehand. Without it nothing is converted, and the function only refuses
// options that make sense for raw frames alone.
bool TakeRaw(const RawArguments& a, ToolOptions& o, std::string& error)
{
    // True when the option was not given. The calls are chained with "&&", so the first stray
    // option stops the chain and its message is the one reported.
    auto rawOnly = [&](const std::string& value, const char* name) {
        return value.empty() ||
               Fails(std::string(name) +
                         ": for raw input only (with --raw); a video gives its own " +
                         (std::string(name) == "--size" || std::string(name) == "--pitch"
                              ? "frame size"
                              : "frame times"),
                     error);
    };
    if (!o.raw)
        return rawOnly(a.size, "--size") && rawOnly(a.pitch, "--pitch") &&
               rawOnly(a.fps, "--fps") && rawOnly(a.times, "--times");
    if (a.size.empty())
        return Fails("--size: required with --raw (e.g. --size 768x576)", error);
    if (!ParseSizePair(a.size, kMaxFrameSide, o.width, o.height))
        return Fails("--size: " + a.size + ": expected WxH in pixels, each 1 to " +
                         std::to_string(kMaxFrameSide),
                     error);
    // YUY2 packs two neighbouring pixels into four bytes with shared colour samples, so an odd
    // width such as 767 would cut a pair in half.
    if (o.width % 2 != 0)
        return Fails("--size: YUY2 frames have an even width", error);
    // A typed 0 is refused here because 0 in o.pitch means "not given" in the test further down
    // and would silently become the default.
    if (!a.pitch.empty() &&
        (!ParseUnsignedText(a.pitch, 4ull * kMaxFrameSide, o.pitch) || o.pitch == 0))
        return Fails("--pitch: " + a.pitch + ": expected bytes per row, 1 to " +
                         std::to_string(4ull * kMaxFrameSide),
                     error);
    // Two bytes per pixel: a width of 768 gives 1536. A missing pitch becomes 1536, 2048 is
    // accepted as padded rows, and 1500 is refused because the rows would overlap.
    uint64_t minimumPitch = 2ull * o.width;
    if (o.pitch == 0)
        o.pitch = uint32_t(minimumPitch);
    else if (o.pitch < minimumPitch)
        return Fails("--pitch: " + std::to_string(o.pitch) + " is less than 2 x width (" +
                         std::to_string(minimumPitch) + ")",
                     error);
    // Without --fps the numerator and denominator keep the values that ToolOptions starts with.
    if (!a.fps.empty() && !KestParseFrameRate(a.fps.c_str(), 1000, &o.fpsNum, &o.fpsDen))
        return Fails("--fps: " + a.fps +
                         ": expected frames per second above 0 and up to 1000, as 25, 29.97 "
                         "or 30000/1001",
                     error);
    // A fixed rate and a list of times would both define when a frame happened, so only one may be
    // given.
    if (!a.fps.empty() && !a.times.empty())
        return Fails("--times: gives every frame's time; give no --fps with it", error);
    o.timesPath = a.times;
    return true;
}

// Converts the FFmpeg settings first and checks last whether they fit the input, so a malformed
// value is reported before a misplaced one.
bool TakeVideo(const RawArguments& a, ToolOptions& o, std::string& error)
{
    for (const std::string& item : a.inputOptions) {
        // Splits at the first "=", so "a=b=c" gives key "a" with value "b=c". An empty value is
        // allowed, but an empty key such as in "=25" is not.
        size_t eq = item.find('=');
        if (eq == std::string::npos || eq == 0)
            return Fails("--input-option: '" + item + "': expected KEY=VALUE", error);
        o.inputOptions.emplace_back(item.substr(0, eq), item.substr(eq + 1));
    }
    o.format = a.format;
    uint32_t threads = 0;
    if (!a.threads.empty() && !ParseUnsignedText(a.threads, 256, threads))
        return Fails("--threads: " + a.threads + ": expected 0 (one per core) to 256", error);
    // The limit of 256 above means the conversion to int cannot overflow.
    o.threads = int(threads);
    if (!a.stall.empty() &&
        (!ParseNumber(a.stall, o.stallSeconds) || o.stallSeconds < 0.1 || o.stallSeconds > 3600))
        return Fails("--stall: " + a.stall + ": expected seconds from 0.1 to 3600", error);
    if (!a.retries.empty() && !ParseUnsignedText(a.retries, 1000, o.retries))
        return Fails("--retries: " + a.retries + ": expected attempts from 0 to 1000", error);
    if (!a.clock.empty()) {
        // "media" is accepted but stores nothing, as it is the default.
        if (a.clock == "wall")
            o.clock = ClockSource::kWall;
        else if (a.clock != "media")
            return Fails("--clock: " + a.clock + ": expected media or wall", error);
    }
    // Looks at what was typed, not at the converted values: "--threads 0" equals the default, yet
    // it is still refused with --raw or --demo.
    bool videoOption = !a.format.empty() || !a.inputOptions.empty() || !a.threads.empty() ||
                       a.live || !a.clock.empty() || !a.stall.empty() || !a.retries.empty();
    if ((o.raw || o.demo) && videoOption)
        return Fails(std::string(o.raw ? "--raw" : "--demo") +
                         ": --format, --input-option, --threads, --live, --clock, --stall and "
                         "--retries are for video input",
                     error);
    return true;
}

// The option that draws every failing block, for messages.
std::string BlockPictureOption(const ToolOptions& o)
{
    // When several options want block pictures, the first match in this order is named. The last
    // return is a fallback and not a test, so call this only once DrawsBlocks() holds, as
    // CheckDetectionKeys does.
    if (o.calibrate)
        return "calibrate";
    if (!o.snapshotDir.empty())
        return "--snapshots";
    if (!o.previewPath.empty())
        return "--preview";
    if (o.http)
        return "--http";
    return "--heatmap";
}

// --exact leaves nothing to decide, and the pictures and the page need every
// failing block.
bool CheckDetectionKeys(const ToolOptions& o, std::string& error)
{
    for (const RegionOptions& region : o.regions) {
        const std::string name = "--region id=" + std::to_string(region.id);
        // decisionKeyGiven carries the text of the offending key, so the message can quote it
        // along with the region's id.
        if (o.exact && !region.decisionKeyGiven.empty())
            return Fails("--exact: every region decides by the library's contract; " + name +
                             " gives " + region.decisionKeyGiven,
                         error);
        // Only an every-block=off that the user typed is a conflict. A region that leaves the key
        // out passes, even if its value is off at this point.
        if (o.DrawsBlocks() && region.everyBlockGiven && !region.everyBlock)
            return Fails(BlockPictureOption(o) + ": draws every failing block; " + name +
                             " gives every-block=off",
                         error);
    }
    return true;
}

// Reads o.previewPath, so TakeRun must have stored the output paths before calling this. It sets
// o.http, which the calibration and detection checks after it depend on.
bool TakeWeb(const RawArguments& a, ToolOptions& o, std::string& error)
{
    o.http = !a.http.empty();
    // Without a page its companion options would have no effect, so they are refused rather than
    // ignored.
    if (!o.http)
        return (a.httpSecretHash.empty() ||
                Fails("--http-secret-hash: for the web page only (with --http)", error)) &&
               (a.httpSave.empty() ||
                Fails("--http-save: for the web page only (with --http)", error));
    std::string why;
    if (!kest_web::ParseListenAddress(a.http, o.httpAddress, o.httpPort, why))
        return Fails("--http: " + why, error);
    if (!o.previewPath.empty())
        return Fails("--http: --preview draws the first frame and exits; give one of them", error);
    // A name made only of spaces is refused; an empty one means no save folder was given.
    if (a.httpSave.find_first_not_of(' ') == std::string::npos && !a.httpSave.empty())
        return Fails("--http-save: expected a folder", error);
    o.httpSecretHashFile = a.httpSecretHash;
    o.httpSaveDir = a.httpSave;
    return true;
}

// The match is case-sensitive, so "a.PNG" does not end in ".png". The length test must come first:
// with a shorter string the unsigned subtraction would wrap to a huge position and compare would
// throw.
bool EndsWith(const std::string& s, const char* tail)
{
    const std::string t(tail);
    return s.size() >= t.size() && s.compare(s.size() - t.size(), t.size(), t) == 0;
}

// calibrate measures one region on footage with nobody in it, as fast as
// the library evaluates: no pictures of a run, no pacing.
bool TakeCalibration(const RawArguments& a, ToolOptions& o, std::string& error)
{
    // Outside calibrate mode there is nothing to check, and the map and picture paths stay
    // untouched.
    if (!o.calibrate)
        return true;
    if (o.demo)
        return Fails("calibrate: measures real footage; give no --demo", error);
    if (!o.snapshotDir.empty() || !o.previewPath.empty() || !o.timelinePath.empty() ||
        !o.heatmapPath.empty() || o.http)
        return Fails("calibrate: writes its own picture; give no --snapshots, --preview, "
                     "--timeline, --heatmap or --http",
                     error);
    // Tests the converted speed, so an explicit "--speed 0", which means no pacing, is accepted
    // here. o.live is also true for a URL recognised as live, not just with --live.
    if (o.speed > 0 || o.live)
        return Fails("calibrate: reads a recording as fast as it goes; give no --speed or live "
                     "source",
                     error);
    // No region at all is allowed too.
    if (o.regions.size() > 1)
        return Fails("calibrate: measures one region; give at most one --region", error);
    o.calibrationMap = a.output.empty() ? kDefaultCalibrationMap : a.output;
    o.calibrationPicture = a.picture;
    if (o.calibrationPicture.empty()) {
        const size_t dot = o.calibrationMap.find_last_of('.');
        const size_t slash = o.calibrationMap.find_last_of('/');
        // A dot counts as an extension only after the last slash. "maps/yard.map" gives
        // "maps/yard.png", "yard" gives "yard.png", and "maps.d/yard" gives "maps.d/yard.png"
        // instead of being cut at the folder's dot.
        const bool hasExtension =
            dot != std::string::npos && (slash == std::string::npos || dot > slash);
        o.calibrationPicture =
            (hasExtension ? o.calibrationMap.substr(0, dot) : o.calibrationMap) + ".png";
    }
    // A derived name ends in .png by construction, so this can only fail for a name given with
    // --picture.
    if (!EndsWith(o.calibrationPicture, ".png"))
        return Fails("--picture: " + o.calibrationPicture + ": expected a file name ending in .png",
                     error);
    return true;
}

// Runs after TakeVideo, since it reads the clock chosen there, and after o.live is settled.
bool TakeRun(const RawArguments& a, ToolOptions& o, std::string& error)
{
    if (!a.speed.empty() && (!ParseNumber(a.speed, o.speed) || o.speed < 0 || o.speed > 1000))
        return Fails("--speed: " + a.speed + ": expected a factor from 0 (no pacing) to 1000",
                     error);
    // Tests the text and not the number, so even "--speed 0" is refused for a live source.
    if (o.live && !a.speed.empty())
        return Fails("--speed: a live source is fed as its frames arrive", error);
    if (o.clock == ClockSource::kWall && !o.live)
        return Fails("--clock wall: for live sources only (a file's frames carry their times)",
                     error);
    // Regions are stored in the order typed. ParseRegion gets the error string itself, so its
    // message is passed on unchanged.
    for (const std::string& text : a.regions) {
        RegionOptions region;
        if (!ParseRegion(text, region, error))
            return false;
        o.regions.push_back(region);
    }
    // An option left out passes; one given as blanks only fails.
    auto nonEmpty = [&](const std::string& value, const char* name, const char* what) {
        return value.empty() || value.find_first_not_of(' ') != std::string::npos ||
               Fails(std::string(name) + ": expected " + what, error);
    };
    if (!nonEmpty(a.snapshots, "--snapshots", "a folder"))
        return false;
    o.snapshotDir = a.snapshots;
    o.previewPath = a.preview;
    o.timelinePath = a.timeline;
    o.heatmapPath = a.heatmap;
    if (!o.previewPath.empty() && !EndsWith(o.previewPath, ".png"))
        return Fails("--preview: " + o.previewPath + ": expected a file name ending in .png",
                     error);
    if (!o.heatmapPath.empty() && !EndsWith(o.heatmapPath, ".png"))
        return Fails("--heatmap: " + o.heatmapPath + ": expected a file name ending in .png",
                     error);
    if (!o.timelinePath.empty() && !EndsWith(o.timelinePath, ".png") &&
        !EndsWith(o.timelinePath, ".svg"))
        return Fails("--timeline: " + o.timelinePath +
                         ": expected a file name ending in .png or .svg",
                     error);
    o.quiet = a.quiet;
    o.progress = !a.noProgress;
    o.exact = a.exact;
    // The order is deliberate: TakeWeb stores o.http before the two checks that read it, and all
    // of them need the paths, regions and o.exact set above. The first failure ends the chain and
    // keeps its message.
    return TakeWeb(a, o, error) && CheckRegions(o.regions, error) && TakeCalibration(a, o, error) &&
           CheckDetectionKeys(o, error);
}

bool TakeInput(const RawArguments& a, ToolOptions& o, std::string& error)
{
    for (const std::string& extra : a.extras) {
        // The length test lets a lone "-", which means standard input, be reported as a second
        // input and not as an unknown option. For "--foo=3" only "--foo" is named.
        if (extra.size() > 1 && extra[0] == '-')
            return Fails(extra.substr(0, extra.find('=')) + ": unknown option", error);
        // Any leftover is an error, so the loop returns on its first pass.
        return Fails(extra + ": only one input may be given", error);
    }
    o.input = a.input;
    if (o.demo && !o.input.empty())
        return Fails("--demo: takes no input file", error);
    if (o.demo && o.raw)
        return Fails("--demo: makes its own frames; give no --raw with it", error);
    // Caught here because TakeRaw would answer that --size belongs with --raw, which the demo
    // refuses as well.
    if (o.demo && !a.size.empty())
        return Fails("--size: the demo makes its own frames; give no --size with --demo", error);
    if (!o.demo && o.input.empty())
        return Fails("no input: give a video file, a URL, '-' for standard input, or --demo",
                     error);
    return true;
}

} // namespace

// Options are reset first, so nothing survives from an earlier call. After kError they may be
// partly filled and should not be used; the message is in error. kHelp means the caller should
// print the usage text.
ParseResult ParseArguments(int argc, char** argv, ToolOptions& options, std::string& error)
{
    options = ToolOptions();
    // "kest-motion calibrate ...": the command word comes first, and the
    // rest is parsed as for a run.
    const bool calibrate = argc > 1 && std::string(argv[1]) == "calibrate";
    // Copies the pointers, not the strings, so the command word can be dropped without changing
    // the caller's array. "kest-motion calibrate a.mp4" becomes "kest-motion a.mp4", with the
    // program name still at index 0.
    std::vector<char*> rest(argv, argv + argc);
    if (calibrate)
        rest.erase(rest.begin() + 1);
    argc = int(rest.size());
    argv = rest.data();
    options.calibrate = calibrate;
    // CLI11 reads "--name=" as "--name" and takes the next argument as its
    // value; an empty value is an error of its own.
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg.size() > 3 && arg.compare(0, 2, "--") == 0 && arg.back() == '=') {
            std::string name = arg.substr(0, arg.size() - 1);
            // ParseRegion is called only for the message it leaves in error; the region and the
            // result are thrown away.
            RegionOptions unused;
            if (name == "--region")
                ParseRegion("", unused, error);
            else
                error = name + ": missing value";
            return ParseResult::kError;
        }
    }
    // Declared before the parser, which holds references to these fields, so it is also destroyed
    // after it.
    RawArguments a;
    CLI::App app;
    Describe(app, a, calibrate);
    try {
        // CallForHelp derives from ParseError, so its handler must stay first; otherwise a request
        // for help would be reported as an error.
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp&) {
        return ParseResult::kHelp;
    } catch (const CLI::ParseError& e) {
        error = TranslateParseError(e);
        return ParseResult::kError;
    }
    a.extras = app.remaining();
    if (a.hashPassword) {
        // Two arguments are the program name and this flag. The return below comes before
        // TakeInput, so no input is asked for.
        if (argc != 2) {
            error = "--hash-password: reads the secret from standard input and takes nothing "
                    "else";
            return ParseResult::kError;
        }
        options.hashPassword = true;
        return ParseResult::kRun;
    }
    // Both flags must be stored before the checks below, which choose their rules by them.
    options.demo = a.demo;
    options.raw = a.raw;
    if (!TakeInput(a, options, error) || !TakeRaw(a, options, error))
        return ParseResult::kError;
    // Raw and demo input is live only if --live was typed, and TakeVideo then refuses that
    // combination. For video the URL and the --format value decide as well. This must be settled
    // before TakeRun, which checks speed, clock and calibration against it.
    options.live = a.live || (!options.raw && !options.demo && IsLiveUrl(options.input, a.format));
    if (!TakeVideo(a, options, error) || !TakeRun(a, options, error))
        return ParseResult::kError;
    return ParseResult::kRun;
}

// Builds a parser that never parses, only to let CLI11 format the help. The arguments are a
// throwaway target for the bindings, and the calibrate flag selects both the introduction and the
// extra options.
std::string UsageText(bool calibrate)
{
    RawArguments a;
    CLI::App app(calibrate
                     ? "Measures each block of a region on footage with nobody in it and writes a "
                       "map file\n(per-block thresholds, ignored blocks) for --region map=FILE, "
                       "with a picture of\nwhat it chose:\n"
                       "  kest-motion calibrate [options] INPUT\n"
                     : "Feeds video to the KestMotionDetect library and prints one JSON line per "
                       "motion change:\n"
                       "  kest-motion [options] INPUT          a file or URL, through FFmpeg\n"
                       "  kest-motion --raw --size WxH [options] FILE|-   raw packed YUY2\n"
                       "  kest-motion --demo [options]         a synthetic scene\n"
                       "  kest-motion calibrate [options] INPUT   a map file from empty footage "
                       "(calibrate --help)\n",
                 "kest-motion");
    Describe(app, a, calibrate);
    return app.help();
}

} // namespace kest_tool
