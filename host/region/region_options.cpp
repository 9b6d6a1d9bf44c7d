/*
 * Turns the text of a region into its settings and back again. ParseRegion cuts the text at commas
 * and each item at its first '=', then hands the pair to ApplyRegionKey, which offers it to
 * ApplyDetectionKey before trying its own keys. The first refused item ends the parse with its
 * message in error. In the other direction RegionSpecText walks SettingKeys and has SettingText
 * spell each value in the form the parser accepts. CheckRegions looks at a whole list once its
 * regions are parsed, since a single region cannot show a clash of ids.
 */
#include "region_options.h"

#include <cerrno>
#include <cstdlib>
#include <set>

#include "KestMotionDetect.h"
#include "region_map.h"

namespace kest_tool {
namespace {

// Rectangles are given in blocks, and no block is narrower than a pixel.
const uint32_t kLargestRectIndex = kLargestFrameSide;

// Unlike ParseUnsignedText this leaves the first character to strtoll, so a sign is accepted: "-5"
// gives -5. On failure value keeps what it held.
bool ParseSigned32(const std::string& text, int32_t& value)
{
    // strtoll stops at once on an empty text, with end at the terminator, so the test for leftover
    // characters below would let it through as 0.
    if (text.empty())
        return false;
    // strtoll sets errno on overflow but does not clear it on success, so an older error would
    // otherwise refuse a good number.
    errno = 0;
    char* end = nullptr;
    long long parsed = std::strtoll(text.c_str(), &end, 10);
    // The number is parsed in 64 bits and then held to the 32-bit range, so "2147483648" is
    // refused here instead of being cut by the cast. A nonzero *end means characters were left
    // over, as in "12ms".
    if (errno != 0 || *end != '\0' || parsed < INT32_MIN || parsed > INT32_MAX)
        return false;
    value = static_cast<int32_t>(parsed);
    return true;
}

// Empty parts are kept, and the result has at least one part: "a,,b" gives "a", "" and "b", and ""
// gives one empty part. Callers rely on this to notice a missing or surplus piece: "1:2:3:" still
// has four parts for ParseRect, and the empty last one fails as a number.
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

// Reads C0:R0:C1:R1, both corners inclusive: "2:0:5:3" covers columns 2 to 5 and rows 0 to 3,
// which is 16 blocks. No frame size is known at this point, so only the order of the corners and
// the largest index are checked, not whether the rectangle lies within a grid.
bool ParseRect(const std::string& text, BlockRect& rect)
{
    std::vector<std::string> parts = Split(text, ':');
    if (parts.size() != 4)
        return false;
    uint32_t v[4];
    for (int i = 0; i < 4; ++i) {
        if (!ParseUnsignedText(parts[i], kLargestRectIndex, v[i]))
            return false;
    }
    // The text's order is the order of BlockRect's fields, so reordering those fields would change
    // what the option means.
    rect = BlockRect{v[0], v[1], v[2], v[3]};
    // Equal corners pass, since they name a single column or row. rect has been written by now
    // even when this refuses it; ParseRegion then fails as a whole.
    return rect.column0 <= rect.column1 && rect.row0 <= rect.row1;
}

// The result is false in each case, so that a parser can fill error and fail in one return
// statement.
bool RegionKeyError(const std::string& key, const std::string& value, const std::string& rule,
                    std::string& error)
{
    error = "--region: " + key + "=" + value + ": " + rule;
    return false;
}

bool ParseSwitch(const std::string& text, bool& value)
{
    if (text != "on" && text != "off")
        return false;
    value = text == "on";
    return true;
}

// kNotMine tells ApplyRegionKey to go on with its own keys; kRefused tells it that the key was
// known, its value was bad and error is already filled.
enum class KeyResult { kNotMine, kTaken, kRefused };

KeyResult Refused(const std::string& key, const std::string& value, const std::string& rule,
                  std::string& error)
{
    RegionKeyError(key, value, rule, error);
    return KeyResult::kRefused;
}

// The keys of the detection options.
KeyResult ApplyDetectionKey(const std::string& key, const std::string& value, RegionOptions& region,
                            std::string& error)
{
    if (key == "edge") {
        if (!ParseSwitch(value, region.edgeAware))
            return Refused(key, value, "expected on or off", error);
    } else if (key == "light") {
        if (!ParseSwitch(value, region.lightTolerant))
            return Refused(key, value, "expected on or off", error);
    } else if (key == "mean") {
        if (!ParseSwitch(value, region.meanImage))
            return Refused(key, value, "expected on or off", error);
    } else if (key == "half-pixel") {
        if (!ParseSwitch(value, region.halfPixel))
            return Refused(key, value, "expected on or off", error);
    } else if (key == "noise-floor") {
        if (!ParseUnsignedText(value, VP_NOISE_FLOOR_MAX, region.noiseFloor))
            return Refused(key, value,
                           "expected levels from 0 to " + std::to_string(VP_NOISE_FLOOR_MAX),
                           error);
    } else if (key == "shake") {
        if (!ParseUnsignedText(value, VP_GLOBAL_SHIFT_MAX, region.globalShift))
            return Refused(key, value,
                           "expected half-scale samples from 0 to " +
                               std::to_string(VP_GLOBAL_SHIFT_MAX),
                           error);
    } else if (key == "specks") {
        if (!ParseUnsignedText(value, VP_SPECK_SHARE_MAX, region.speckShare))
            return Refused(key, value,
                           "expected sixteenths of the blocks from 0 to " +
                               std::to_string(VP_SPECK_SHARE_MAX),
                           error);
    } else if (key == "min-blocks") {
        // The parser has no lower limit, so 0 is caught separately. minBlocks is read only after a
        // successful parse, because || stops at the first failure.
        if (!ParseUnsignedText(value, UINT32_MAX, region.minBlocks) || region.minBlocks == 0)
            return Refused(key, value, "expected a number of blocks from 1", error);
    } else if (key == "min-duration") {
        if (!ParseUnsignedText(value, kLongestMinDurationMs, region.minDurationMs))
            return Refused(
                key, value,
                "expected milliseconds from 0 to " + std::to_string(kLongestMinDurationMs), error);
    } else if (key == "every-block") {
        if (!ParseSwitch(value, region.everyBlock))
            return Refused(key, value, "expected on or off", error);
        // Returns before the common end below, so that every-block is not recorded as a key that
        // decides: it changes what is reported, not the decision.
        region.everyBlockGiven = true;
        return KeyResult::kTaken;
    } else {
        return KeyResult::kNotMine;
    }
    // Only the first deciding key is kept: "edge=off,shake=2" leaves "edge=off". Refused values
    // have returned earlier, so what is recorded here was accepted.
    if (region.decisionKeyGiven.empty())
        region.decisionKeyGiven = key + "=" + value;
    return KeyResult::kTaken;
}

// Stores one key's value in region, or fills error and returns false. A setting may already hold
// the refused number when a second test turns it down, as with hold below its minimum, so region
// is not to be used after a failure.
bool ApplyRegionKey(const std::string& key, const std::string& value, RegionOptions& region,
                    std::string& error)
{
    const KeyResult detection = ApplyDetectionKey(key, value, region, error);
    if (detection != KeyResult::kNotMine)
        return detection == KeyResult::kTaken;
    if (key == "id") {
        if (!ParseSigned32(value, region.id))
            return RegionKeyError(key, value, "expected a 32-bit integer", error);
        region.idGiven = true;
    } else if (key == "interval") {
        if (!ParseUnsignedText(value, VP_INTERVAL_MS_MAX, region.intervalMs))
            return RegionKeyError(
                key, value, "expected milliseconds from 0 to " + std::to_string(VP_INTERVAL_MS_MAX),
                error);
    } else if (key == "hold") {
        if (!ParseUnsignedText(value, VP_HOLD_SECONDS_MAX, region.holdSeconds) ||
            region.holdSeconds < VP_HOLD_SECONDS_MIN)
            return RegionKeyError(key, value,
                                  "expected seconds from " + std::to_string(VP_HOLD_SECONDS_MIN) +
                                      " to " + std::to_string(VP_HOLD_SECONDS_MAX),
                                  error);
    } else if (key == "block") {
        // The number itself may be as large as 32 bits allow; BlockSizeExact then decides. A size
        // that the library would round is refused instead of being changed silently, so the
        // settings show the size really used.
        if (!ParseSizePair(value, UINT32_MAX, region.blockWidth, region.blockHeight) ||
            !BlockSizeExact(region.blockWidth) || !BlockSizeExact(region.blockHeight))
            return RegionKeyError(key, value,
                                  "expected WxH in pixels, each a multiple of " +
                                      std::to_string(VP_BLOCK_SIZE_STEP) + " up to " +
                                      std::to_string(VP_BLOCK_SIZE_MAX),
                                  error);
    } else if (key == "radius") {
        if (!ParseUnsignedText(value, VP_RADIUS_MAX, region.radius))
            return RegionKeyError(
                key, value,
                "expected half-scale samples from 0 to " + std::to_string(VP_RADIUS_MAX), error);
    } else if (key == "threshold") {
        if (!ParseUnsignedText(value, VP_THRESHOLD_MAX, region.threshold))
            return RegionKeyError(
                key, value,
                "expected a mean difference from 0 to " + std::to_string(VP_THRESHOLD_MAX), error);
    } else if (key == "rect") {
        if (!ParseRect(value, region.rect))
            return RegionKeyError(key, value,
                                  "expected C0:R0:C1:R1 in blocks with C0<=C1 and R0<=R1", error);
        // A flag of its own is needed because the all-zero rectangle is a valid one: "0:0:0:0"
        // selects the single block in the corner.
        region.hasRect = true;
    } else if (key == "map") {
        // An empty path stands for "no map" in RegionOptions, so "map=" would otherwise pass as a
        // region with uniform settings.
        if (value.empty())
            return RegionKeyError(key, value, "expected a file name", error);
        region.mapPath = value;
    } else {
        // This list is written by hand, so a key added to either function has to be added here as
        // well.
        error = "--region: unknown key '" + key +
                "' (keys: id, interval, hold, block, radius, threshold, rect, map, edge, "
                "light, mean, half-pixel, noise-floor, shake, specks, min-blocks, "
                "min-duration, every-block)";
        return false;
    }
    return true;
}

} // namespace

// The first character must be a digit because strtoull also takes blanks and signs, and would turn
// "-1" into a huge value instead of failing. The result is stored in 32 bits, so limit must not
// exceed UINT32_MAX; the callers here keep to that. On failure value is unchanged.
bool ParseUnsignedText(const std::string& text, uint64_t limit, uint32_t& value)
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

// Cuts at the first 'x', so in "16x16x2" the second number is "16x2" and fails on its leftover
// characters. "16x" fails on the empty second half. a may have been written although the pair is
// refused.
bool ParseSizePair(const std::string& text, uint32_t limit, uint32_t& a, uint32_t& b)
{
    size_t x = text.find('x');
    if (x == std::string::npos)
        return false;
    return ParseUnsignedText(text.substr(0, x), limit, a) &&
           ParseUnsignedText(text.substr(x + 1), limit, b) && a > 0 && b > 0;
}

// Both options are tested because half-pixel can be on while meanImage is off:
// "mean=off,half-pixel=on" is stored just as written, and the implied mean image shows up only
// here.
bool ReadsEveryRow(const RegionOptions& region)
{
    return region.meanImage || region.halfPixel;
}

// The value that turns min-blocks off is 1, not 0: one failing block is then enough.
// decisionKeyGiven stays as it was, so a caller can still tell which deciding key the text named.
void UseContract(RegionOptions& region)
{
    region.edgeAware = false;
    region.lightTolerant = false;
    region.meanImage = false;
    region.halfPixel = false;
    region.noiseFloor = 0;
    region.globalShift = 0;
    region.speckShare = 0;
    region.minBlocks = 1;
    region.minDurationMs = 0;
}

// The text is set by hand to match the default id, so messages have something to quote. Nothing is
// parsed, so idGiven stays false.
RegionOptions DefaultRegion()
{
    RegionOptions region;
    region.text = "id=1";
    return region;
}

// Keys are applied from left to right, so a repeated key takes its last value: "id=1,id=7" gives
// 7. After a failure region holds the items before the bad one: "id=7,hold=x" leaves id 7.
bool ParseRegion(const std::string& text, RegionOptions& region, std::string& error)
{
    // Starts from the defaults, so that keys the text leaves out do not keep values from an
    // earlier use of the same object.
    region = RegionOptions();
    region.text = text;
    if (text.empty()) {
        error = "--region: empty; expected key=value pairs such as id=1,interval=200";
        return false;
    }
    for (const std::string& item : Split(text, ',')) {
        // Only the first '=' separates, so a map's file name may contain more of them. A comma in
        // it would end the item. A trailing comma yields an empty item, which is refused here.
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

// An empty list passes. Regions whose text names no id share the default 1, so two of them are
// reported as a duplicate unless the host numbers them before this call.
bool CheckRegions(const std::vector<RegionOptions>& regions, std::string& error)
{
    if (regions.size() > VP_REGION_SLOTS) {
        error = "--region: at most " + std::to_string(VP_REGION_SLOTS) + " regions";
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

static std::string Switch(bool on)
{
    return on ? "on" : "off";
}

// The order is the order of the keys in RegionSpecText, which also uses "edge" as the place to
// insert the rectangle and the map. Without that entry both would be missing from its text.
const std::vector<std::string>& SettingKeys()
{
    static const std::vector<std::string> keys = {
        "interval", "hold",   "block",      "radius",       "threshold",
        "edge",     "light",  "mean",       "half-pixel",   "noise-floor",
        "shake",    "specks", "min-blocks", "min-duration", "every-block"};
    return keys;
}

// A key without a branch falls through to the every-block value at the end, so a key added to
// SettingKeys needs its own branch here.
std::string SettingText(const RegionOptions& region, const std::string& key)
{
    if (key == "interval")
        return std::to_string(region.intervalMs);
    if (key == "hold")
        return std::to_string(region.holdSeconds);
    if (key == "block")
        return std::to_string(region.blockWidth) + "x" + std::to_string(region.blockHeight);
    if (key == "radius")
        return std::to_string(region.radius);
    if (key == "threshold")
        return std::to_string(region.threshold);
    if (key == "edge")
        return Switch(region.edgeAware);
    if (key == "light")
        return Switch(region.lightTolerant);
    if (key == "mean")
        return Switch(region.meanImage);
    if (key == "half-pixel")
        return Switch(region.halfPixel);
    if (key == "noise-floor")
        return std::to_string(region.noiseFloor);
    if (key == "shake")
        return std::to_string(region.globalShift);
    if (key == "specks")
        return std::to_string(region.speckShare);
    if (key == "min-blocks")
        return std::to_string(region.minBlocks);
    if (key == "min-duration")
        return std::to_string(region.minDurationMs);
    return Switch(region.everyBlock);
}

// The default region gives "id=1,interval=200,hold=2,block=16x16,radius=2,threshold=8,edge=on" and
// so on up to "every-block=off". Reading the text back restores the settings but not the record of
// what was given: as each key is spelt out, idGiven and everyBlockGiven become true and
// decisionKeyGiven names edge.
std::string RegionSpecText(const RegionOptions& region)
{
    std::string text = "id=" + std::to_string(region.id);
    for (const std::string& key : SettingKeys()) {
        // The rectangle and the map file follow the block test's own keys.
        if (key == "edge") {
            if (region.hasRect)
                text += ",rect=" + std::to_string(region.rect.column0) + ":" +
                        std::to_string(region.rect.row0) + ":" +
                        std::to_string(region.rect.column1) + ":" +
                        std::to_string(region.rect.row1);
            if (!region.mapPath.empty())
                text += ",map=" + region.mapPath;
        }
        text += "," + key + "=" + SettingText(region, key);
    }
    return text;
}

std::string RegionKeysHelp(const std::string& indent)
{
    // The defaults shown are taken from a fresh RegionOptions, so the help follows a change of the
    // defaults in the header.
    const RegionOptions d;
    auto line = [&](const char* key, const std::string& text) {
        std::string padded = key;
        // resize cuts as well as pads. The longest key, "every-block=on|off", has 18 characters
        // and leaves one blank; a key of 19 or more would run into its text or lose its end. An
        // empty key gives blanks only, which lines up a continuation.
        padded.resize(19, ' ');
        return indent + padded + text + "\n";
    };
    return line("id=N", "region identifier (default " + std::to_string(d.id) + ")") +
           line("interval=MS", "comparison interval, 0.." + std::to_string(VP_INTERVAL_MS_MAX) +
                                   " ms (default " + std::to_string(d.intervalMs) + ")") +
           line("hold=S", "hold before reporting still, " + std::to_string(VP_HOLD_SECONDS_MIN) +
                              ".." + std::to_string(VP_HOLD_SECONDS_MAX) + " s (default " +
                              std::to_string(d.holdSeconds) + ")") +
           line("block=WxH", "block size in pixels, multiples of " +
                                 std::to_string(VP_BLOCK_SIZE_STEP) + " (default " +
                                 std::to_string(d.blockWidth) + "x" +
                                 std::to_string(d.blockHeight) + ")") +
           line("radius=R", "search radius in half-scale samples, 0.." +
                                std::to_string(VP_RADIUS_MAX) + " (default " +
                                std::to_string(d.radius) + ")") +
           line("threshold=T", "mean absolute difference per sample, 0.." +
                                   std::to_string(VP_THRESHOLD_MAX) + " (default " +
                                   std::to_string(d.threshold) + ")") +
           line("rect=C0:R0:C1:R1", "test only block columns C0..C1 and rows R0..R1") +
           line("", "(inclusive); other blocks are ignored") +
           line("map=FILE", "per-block entries, one text line per block row:") +
           line("", "R/T, R (region threshold) or - (ignored)") +
           line("edge=on|off", "edge blocks also match content shifted in from outside") +
           line("", "the picture (default " + Switch(d.edgeAware) + ")") +
           line("light=on|off", "a block also matches after a change of light (up to " +
                                    std::to_string(VP_LIGHT_SHIFT_MAX) + " levels;") +
           line("", "default " + Switch(d.lightTolerant) + ")") +
           line("mean=on|off", "compare the mean of each 2x2 pixels instead of one of") +
           line("", "them: half the sensor noise (default " + Switch(d.meanImage) + ")") +
           line("half-pixel=on|off", "blocks also match the picture moved by an odd number") +
           line("", "of pixels; implies mean=on (default " + Switch(d.halfPixel) + ")") +
           line("noise-floor=N", "a sample's difference counts above N levels only, 0.." +
                                     std::to_string(VP_NOISE_FLOOR_MAX)) +
           line("", "(default " + std::to_string(d.noiseFloor) + ")") +
           line("shake=N", "follow a shaking camera by up to 2N pixels, 0.." +
                               std::to_string(VP_GLOBAL_SHIFT_MAX) + " (default " +
                               std::to_string(d.globalShift) + ")") +
           line("specks=N", "when N/16 of the blocks fail, snow, rain and noisy") +
           line("", "samples do not count, 0.." + std::to_string(VP_SPECK_SHARE_MAX) +
                        " (default " + std::to_string(d.speckShare) + ")") +
           line("min-blocks=N", "motion needs N failing blocks in one comparison") +
           line("", "(default " + std::to_string(d.minBlocks) + ")") +
           line("min-duration=MS", "motion needs failing comparisons for MS ms, 0.." +
                                       std::to_string(kLongestMinDurationMs)) +
           line("", "(default " + std::to_string(d.minDurationMs) + ")") +
           line("every-block=on|off", "test every block, so that the failing blocks reported") +
           line("", "are all of them (default " + Switch(d.everyBlock) + ")");
}

} // namespace kest_tool
