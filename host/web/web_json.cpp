/*
 * Turns a camera's views into the JSON documents of the web API, and one client document back into
 * a region change. The writers are plain functions of their arguments and share no state: larger
 * documents are assembled from the smaller ones, so a report or a grid looks alike wherever it
 * appears. In the other direction a change is first rewritten as the text of a --region option,
 * filled up with the region's current values, and then goes through the parsers of kest_tool. That
 * keeps the rules for values and maps in one place, and a refusal comes back as a text in error.
 */
#include "web_json.h"

#include <algorithm>

#include <sodium.h>

#include "KestMotionDetect.h"
#include "block_heat.h"

namespace kest_web {
namespace {

// The words the --region text uses for a switch, so a value shown by the API can be sent back as
// it is.
std::string Switch(bool on)
{
    return on ? "on" : "off";
}

// Lists the set bits of the report's bitmap as block indices, in rising order. Block i is bit i %
// 8 of byte i / 8: a second byte of 0x05 gives the blocks 8 and 10.
Json FailingIndices(const kest_tool::FailingBlocks& blocks)
{
    Json indices = Json::array();
    // Rounds the block count up to whole bytes, 10 blocks taking 2, and stops earlier when the
    // bitmap is shorter than the count calls for, so that nothing past its end is read.
    const size_t bytes = std::min(blocks.bitmap.size(), (size_t(blocks.blocks) + 7) / 8);
    for (size_t byte = 0; byte < bytes; ++byte) {
        // Each pass clears the lowest set bit, so the loop runs once per failing block and not
        // once per bit.
        for (uint32_t bits = blocks.bitmap[byte]; bits != 0; bits &= bits - 1) {
            const size_t block = byte * 8 + size_t(__builtin_ctz(bits));
            // The last byte can have bits beyond the last block: with 10 blocks its upper six
            // stand for none and are dropped.
            if (block < blocks.blocks)
                indices.push_back(block);
        }
    }
    return indices;
}

// The report's bitmap as base64: the live updates carry one for every
// region many times a second, where a list of numbers costs far more.
std::string BitmapText(const kest_tool::FailingBlocks& blocks)
{
    // The same bound as in FailingIndices. Spare bits in the last byte are passed on here, so a
    // reader has to stop at the report's block count.
    const size_t bytes = std::min(blocks.bitmap.size(), (size_t(blocks.blocks) + 7) / 8);
    // The encoded length counts a terminating zero: 2 bytes need 4 characters and the zero, 5 in
    // all. libsodium aborts the program when the buffer is smaller than that, so the string must
    // have its full size before the call.
    std::string text(sodium_base64_encoded_len(bytes, sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(&text[0], text.size(), blocks.bitmap.data(), bytes,
                      sodium_base64_VARIANT_ORIGINAL);
    text.resize(text.size() - 1); // its terminating zero
    return text;
}

// A braced list whose elements are all pairs starting with a string becomes a JSON object; an
// element of another shape would turn the whole into an array. The other documents here rely on
// the same rule.
Json GridJson(const kest_tool::BlockGrid& grid)
{
    return Json{{"columns", grid.columns},
                {"rows", grid.rows},
                {"block_width", grid.blockWidth},
                {"block_height", grid.blockHeight}};
}

// Writes one JSON value as the text that would follow key= in a --region option: 12 gives "12" and
// true gives "on". Negative numbers and fractions are not unsigned and are refused here, while the
// range of a value is left to ParseRegion.
bool ValueText(const std::string& key, const Json& value, std::string& text, std::string& error)
{
    if (value.is_string())
        text = value.get<std::string>();
    else if (value.is_number_unsigned())
        text = std::to_string(value.get<uint64_t>());
    else if (value.is_boolean())
        text = Switch(value.get<bool>());
    else {
        error = "settings: " + key + ": expected a string, a number from 0 or a boolean";
        return false;
    }
    // A value is one --region value: a separator would smuggle in a key.
    if (text.find_first_of(",=") != std::string::npos) {
        // A string such as "5,radius=1" would otherwise set a second key once it is joined into
        // the comma-separated spec.
        error = "settings: " + key + ": '" + text + "' is not a value";
        return false;
    }
    return true;
}

// Builds the complete --region text of the region after the change: its id, then each settable key
// with the client's value or, failing that, the current one. For region 3 and {"radius": 2} the
// result starts with "id=3" and has ",radius=2" among the unchanged keys.
bool SpecOfChange(const Json& settings, const kest_tool::RegionOptions& current, std::string& spec,
                  std::string& error)
{
    // Null stands for settings that were not sent, which leaves the current values as they are.
    if (!settings.is_null() && !settings.is_object()) {
        error = "settings: expected an object of --region keys";
        return false;
    }
    if (settings.is_object()) {
        // Unknown keys are looked for first and refused by name. The loop that builds the spec
        // goes over the settable keys alone, so it would pass over a misspelt key without a word.
        for (auto it = settings.begin(); it != settings.end(); ++it) {
            if (std::find(kest_tool::SettingKeys().begin(), kest_tool::SettingKeys().end(),
                          it.key()) == kest_tool::SettingKeys().end()) {
                std::string keys;
                for (const std::string& key : kest_tool::SettingKeys())
                    keys += (keys.empty() ? "" : ", ") + key;
                error = "settings: '" + it.key() + "' cannot be set here (keys: " + keys +
                        "; the map says which blocks are tested)";
                return false;
            }
        }
    }
    spec = "id=" + std::to_string(current.id);
    // The order of the spec comes from SettingKeys, not from the client's document, and a key can
    // appear in it once only.
    for (const std::string& key : kest_tool::SettingKeys()) {
        // Starts from the current value; ValueText overwrites it when the client sent this key.
        std::string text = kest_tool::SettingText(current, key);
        if (settings.is_object() && settings.contains(key) &&
            !ValueText(key, settings.at(key), text, error))
            return false;
        spec += "," + key + "=" + text;
    }
    return true;
}

// The host layer's messages name the tool's option; here the setting.
std::string WithoutOption(std::string message)
{
    // Only a prefix at the very start is cut, so a message of another form passes through
    // unchanged.
    const std::string option = "--region: ";
    if (message.compare(0, option.size(), option) == 0)
        message.erase(0, option.size());
    return message;
}

// Describes one settable key for a client that builds a form. The limits are int64_t because
// min-blocks goes up to UINT32_MAX, and the default is JSON because it can be a number, a switch
// word or a size such as "16x16".
Json Range(const char* key, const char* kind, int64_t min, int64_t max, const Json& fallback,
           const char* unit)
{
    return Json{{"key", key}, {"kind", kind},        {"min", min},
                {"max", max}, {"default", fallback}, {"unit", unit}};
}

} // namespace

// Converts before dividing, so that fractions of a millisecond survive.
double MillisecondsOfTicks(int64_t ticks)
{
    return double(ticks) / VP_TICKS_PER_MS;
}

// Fractions are kept here too: 1500 microseconds give 1.5.
double MillisecondsOfUnixMicros(int64_t micros)
{
    return double(micros) / 1000.0;
}

Json CameraJson(const std::string& name, const CameraInfo& info)
{
    return Json{{"name", name},
                {"width", info.width},
                {"height", info.height},
                {"input", info.input},
                {"live", info.live},
                {"frames", info.framesHandedOver},
                {"time_ms", MillisecondsOfTicks(info.lastMediaTicks)},
                {"layout", info.layout},
                {"last_event", info.lastEventId}};
}

// Uses the keys of the --region option, and writes switches and the block size in that option's
// words. The keys rect and map appear only when the region has them, so a reader must test for
// both.
Json SettingsJson(const kest_tool::RegionOptions& s)
{
    Json settings = {{"interval", s.intervalMs},
                     {"hold", s.holdSeconds},
                     {"block", std::to_string(s.blockWidth) + "x" + std::to_string(s.blockHeight)},
                     {"radius", s.radius},
                     {"threshold", s.threshold},
                     {"edge", Switch(s.edgeAware)},
                     {"light", Switch(s.lightTolerant)},
                     {"mean", Switch(s.meanImage)},
                     {"half-pixel", Switch(s.halfPixel)},
                     {"noise-floor", s.noiseFloor},
                     {"shake", s.globalShift},
                     {"specks", s.speckShare},
                     {"min-blocks", s.minBlocks},
                     {"min-duration", s.minDurationMs},
                     {"every-block", Switch(s.everyBlock)}};
    if (s.hasRect)
        settings["rect"] = kest_tool::RectText(s.rect);
    if (!s.mapPath.empty())
        settings["map"] = s.mapPath;
    return settings;
}

namespace {

// The report with its failing blocks as numbers (for people and scripts) or
// as a base64 bitmap (for the live updates).
Json ReportJsonAs(const ReportView& report, bool bitmap)
{
    // A region with no evaluation yet has a null report, which a reader can tell from a report
    // with no failing block.
    if (!report.present)
        return nullptr;
    Json json = {{"time_ms", MillisecondsOfTicks(report.blocks.time)},
                 {"blocks", report.blocks.blocks},
                 {"failing", report.blocks.failing},
                 {"complete", report.blocks.complete}};
    if (bitmap)
        json["bitmap"] = BitmapText(report.blocks);
    else
        json["failing_blocks"] = FailingIndices(report.blocks);
    // Without a failing block there is no box to give, so the key is left out.
    if (report.blocks.failing != 0)
        json["rect"] = kest_tool::RectText(report.blocks.box);
    // An arrival time of 0 marks the frame as unknown. The sequence cannot serve as that mark,
    // because 0 is the index of a real frame.
    if (report.arrivalUnixMicros != 0) {
        json["frame"] = report.sequence;
        json["arrival_ms"] = MillisecondsOfUnixMicros(report.arrivalUnixMicros);
    }
    return json;
}

} // namespace

Json ReportJson(const ReportView& report)
{
    return ReportJsonAs(report, false);
}

// The whole region: settings both as single keys and as one spec text, the map as plain numbers in
// map order, and the last report with its failing blocks as a list. UpdateJson sends a much
// smaller form, so a page reads this one when the layout number changes.
Json RegionJson(const RegionView& region)
{
    Json entries = Json::array();
    for (uint16_t entry : region.map)
        entries.push_back(entry);
    Json state = {{"motion", region.motion}};
    // The two times exist only once the state has changed since the region was set; before that,
    // motion alone is given.
    if (region.changed) {
        state["since_ms"] = MillisecondsOfTicks(region.changedTicks);
        state["since_wall_ms"] = MillisecondsOfUnixMicros(region.changedUnixMicros);
    }
    return Json{{"id", region.id},
                {"name", region.name},
                {"watched", region.watched},
                {"set_at_ms", MillisecondsOfTicks(region.setTicks)},
                {"settings", SettingsJson(region.settings)},
                {"spec", kest_tool::RegionSpecText(region.settings)},
                {"grid", GridJson(region.grid)},
                {"entries", entries},
                {"state", state},
                {"report", ReportJson(region.report)}};
}

// The counts are raw. A reader gets a block's share by dividing its failures by evaluations, which
// can be 0, so it has to test for that first.
Json HeatJson(int32_t regionId, const HeatMap& heat)
{
    return Json{{"region", regionId},
                {"columns", heat.columns},
                {"rows", heat.rows},
                {"window_s", heat.windowSeconds},
                {"covered_s", heat.coveredSeconds},
                {"evaluations", heat.evaluations},
                {"failures", heat.failures}};
}

// Builds the addresses of the event's files from its id: with eventUrl ending in "/events/", event
// 7 has its snapshot at ".../events/7/snapshot". The string must therefore end in a slash.
Json EventJson(const EventView& event, const std::string& eventUrl)
{
    const std::string base = eventUrl + std::to_string(event.id);
    // A frame, snapshot or clip that does not exist is written as null and not left out, so these
    // keys can be read without a test for their presence.
    Json json = {{"id", event.id},
                 {"region", event.regionId},
                 {"region_name", event.regionName},
                 {"state", event.motion ? "motion" : "still"},
                 {"time_ms", MillisecondsOfTicks(event.mediaTicks)},
                 {"wall_ms", MillisecondsOfUnixMicros(event.unixMicros)},
                 {"frame", event.frameKnown ? Json(event.frame) : Json(nullptr)},
                 {"snapshot", event.snapshot ? Json(base + "/snapshot") : Json(nullptr)},
                 {"clip", event.clip ? Json(base + "/clip") : Json(nullptr)}};
    if (event.hasBlocks) {
        json["failing"] = event.failing;
        json["rect"] = kest_tool::RectText(event.box);
    }
    return json;
}

// Gives the proposed map twice: as numbers to draw, and as MapText writes it. Nothing is changed
// by this; a client that accepts the proposal sends a map to apply.
Json ProposalJson(int32_t regionId, const Proposal& proposal)
{
    Json entries = Json::array();
    for (uint16_t entry : proposal.map)
        entries.push_back(entry);
    return Json{{"region", regionId},
                {"method", proposal.method},
                {"evaluations", proposal.evaluations},
                {"covered_s", proposal.coveredSeconds},
                {"ignored_blocks", proposal.ignoredBlocks},
                {"newly_ignored", proposal.newlyIgnored},
                {"grid", GridJson(proposal.grid)},
                {"entries", entries},
                {"map", kest_tool::MapText(proposal.map, proposal.grid)}};
}

// The defaults come from a default-constructed RegionOptions and the limits from the library's
// constants, so a client's form follows the code. A key added to the settable ones needs its own
// line here to be offered.
Json OptionsJson()
{
    const kest_tool::RegionOptions d;
    Json keys = Json::array();
    keys.push_back(Range("interval", "integer", 0, VP_INTERVAL_MS_MAX, d.intervalMs, "ms"));
    keys.push_back(
        Range("hold", "integer", VP_HOLD_SECONDS_MIN, VP_HOLD_SECONDS_MAX, d.holdSeconds, "s"));
    keys.push_back(Range("block", "size", VP_BLOCK_SIZE_STEP, VP_BLOCK_SIZE_MAX,
                         std::to_string(d.blockWidth) + "x" + std::to_string(d.blockHeight),
                         "pixels"));
    // Only the block size has a step, so it is added to the entry just pushed instead of being a
    // parameter of Range.
    keys.back()["step"] = VP_BLOCK_SIZE_STEP;
    keys.push_back(Range("radius", "integer", 0, VP_RADIUS_MAX, d.radius, "half-scale samples"));
    keys.push_back(Range("threshold", "integer", 0, VP_THRESHOLD_MAX, d.threshold,
                         "mean difference per sample"));
    keys.push_back(Range("edge", "switch", 0, 1, Switch(d.edgeAware), ""));
    keys.push_back(Range("light", "switch", 0, 1, Switch(d.lightTolerant), ""));
    keys.push_back(Range("mean", "switch", 0, 1, Switch(d.meanImage), ""));
    keys.push_back(Range("half-pixel", "switch", 0, 1, Switch(d.halfPixel), ""));
    keys.push_back(Range("noise-floor", "integer", 0, VP_NOISE_FLOOR_MAX, d.noiseFloor, "levels"));
    keys.push_back(
        Range("shake", "integer", 0, VP_GLOBAL_SHIFT_MAX, d.globalShift, "half-scale samples"));
    keys.push_back(Range("specks", "integer", 0, VP_SPECK_SHARE_MAX, d.speckShare,
                         "sixteenths of the blocks"));
    // The upper limit is only that of the type. CheckMinBlocks compares the value with the actual
    // map when a change arrives.
    keys.push_back(Range("min-blocks", "integer", 1, UINT32_MAX, d.minBlocks, "blocks"));
    keys.push_back(Range("min-duration", "integer", 0, kest_tool::kLongestMinDurationMs,
                         d.minDurationMs, "ms"));
    keys.push_back(Range("every-block", "switch", 0, 1, Switch(d.everyBlock), ""));
    // The text gives the rule for a map entry: radius 2 with threshold 10 is 2 + 256 x 10 = 2562.
    // The ignoring value is sent as a number as well, so that a client need not take it from the
    // text.
    return Json{{"region_keys", keys},
                {"ignored_entry", VP_IGNORED_ENTRY},
                {"entry", "radius + 256 x threshold; " + std::to_string(VP_IGNORED_ENTRY) +
                              " ignores the block"},
                {"heat_window_max_s", kHeatWindowSecondsMax}};
}

// Uses only the id, motion and report of each region, and so works with the reduced views
// RegionStates may return. The picture is described but its bytes are not included; a null
// pointer, or one without a JPEG, leaves the key out.
Json UpdateJson(const std::string& name, const CameraInfo& info, const PictureFrame* picture,
                const std::vector<RegionView>& regions)
{
    Json update = {{"camera", name},
                   {"layout", info.layout},
                   {"last_event", info.lastEventId},
                   {"frames", info.framesHandedOver},
                   {"time_ms", MillisecondsOfTicks(info.lastMediaTicks)}};
    if (picture && picture->jpeg)
        update["picture"] =
            Json{{"sequence", picture->sequence},
                 {"width", picture->width},
                 {"height", picture->height},
                 {"time_ms", MillisecondsOfTicks(picture->mediaTicks)},
                 {"arrival_ms", MillisecondsOfUnixMicros(picture->arrivalUnixMicros)}};
    Json states = Json::array();
    for (const RegionView& region : regions)
        states.push_back(Json{{"id", region.id},
                              {"motion", region.motion},
                              {"report", ReportJsonAs(region.report, true)}});
    update["regions"] = states;
    return update;
}

// Checks run from the outside in: the document's keys, the settings, the grid they give in this
// frame size, then the map on that grid, and last the minimum of blocks against the map. Each step
// uses the result of the one before. On false, change may be half filled and must not be used.
bool ParseRegionChange(const Json& body, const RegionView& current, uint32_t frameWidth,
                       uint32_t frameHeight, RegionChange& change, std::string& error)
{
    if (!body.is_object()) {
        error = "expected a JSON object with settings and map";
        return false;
    }
    // An unknown key is refused, so that a misspelt "map" cannot pass as a change without one,
    // which would replace the region's map by a uniform one.
    for (auto it = body.begin(); it != body.end(); ++it) {
        if (it.key() != "settings" && it.key() != "map") {
            error = "'" + it.key() + "': expected settings and map only";
            return false;
        }
    }
    std::string spec;
    const Json settings = body.contains("settings") ? body.at("settings") : Json();
    if (!SpecOfChange(settings, current.settings, spec, error))
        return false;
    // Starts from a fresh change, so nothing from an earlier use of the object is left in its
    // settings or map.
    change = RegionChange();
    change.regionId = current.id;
    if (!kest_tool::ParseRegion(spec, change.settings, error)) {
        error = WithoutOption(error);
        return false;
    }
    // The grid follows from the new settings, not the current ones: a new block size changes the
    // number of blocks, and a map must fit that new number.
    const kest_tool::BlockGrid grid = kest_tool::GridOf(change.settings, frameWidth, frameHeight);
    if (grid.columns == 0 || grid.rows == 0) {
        error = "block " + kest_tool::SettingText(change.settings, "block") +
                " leaves no whole block in a " + std::to_string(frameWidth) + "x" +
                std::to_string(frameHeight) + " frame";
        return false;
    }
    if (body.contains("map")) {
        if (!body.at("map").is_string()) {
            error = "map: expected the text of a map file";
            return false;
        }
        // The parser gets the settings and the grid along with the text, so the map is read for
        // the region as it will be after the change.
        if (!kest_tool::ParseMapText(body.at("map").get<std::string>(), change.settings, grid,
                                     change.map, error)) {
            error = "map: " + error;
            return false;
        }
    } else {
        // One entry for each block, all with the region's own radius and threshold. An empty
        // document {} therefore keeps the settings but replaces any map by this uniform one.
        change.map.assign(size_t(grid.Blocks()),
                          VP_SENSITIVITY_ENTRY(change.settings.radius, change.settings.threshold));
    }
    // Comes last because it needs the finished map, whichever of the two ways made it.
    if (!kest_tool::CheckMinBlocks(change.settings, change.map, error))
        return false;
    return true;
}

} // namespace kest_web
