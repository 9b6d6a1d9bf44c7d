// The API's JSON: what a camera shows as documents, and the one document a
// client sends to change a region, read with the host layer's own parsers
// (the --region keys and the map-file form), so that the page, the tool's
// options and the map files obey the same rules and say the same things.
#ifndef KEST_WEB_JSON_H
#define KEST_WEB_JSON_H

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "web_camera.h"

namespace kest_web {

using Json = nlohmann::json;

double MillisecondsOfTicks(int64_t ticks);
double MillisecondsOfUnixMicros(int64_t micros);

Json CameraJson(const std::string& name, const CameraInfo& info);
Json SettingsJson(const kest_tool::RegionOptions& settings);
Json ReportJson(const ReportView& report);
Json RegionJson(const RegionView& region);
Json HeatJson(int32_t regionId, const HeatMap& heat);
// eventUrl: where the event's files are served ("/api/cameras/NAME/events/").
Json EventJson(const EventView& event, const std::string& eventUrl);
Json ProposalJson(int32_t regionId, const Proposal& proposal);
// The region keys a client may set, with their ranges and defaults.
Json OptionsJson();

// What the live updates say about a camera: its frame counts, its latest
// picture (when there is one), and each region's state and last report,
// whose failing blocks are a base64 bitmap ("bitmap": block i is bit i % 8
// of byte i / 8, as the library reports them).
Json UpdateJson(const std::string& name, const CameraInfo& info, const PictureFrame* picture,
                const std::vector<RegionView>& regions);

// {"settings": {key: value, ...}, "map": "map-file text"}: the keys are those
// of --region but id, rect and map (a value a string, a number or, for on and
// off, a boolean); a key not given keeps the region's value. Without "map"
// the region tests every block with its radius and threshold. False, with
// error, for anything the tool would refuse.
bool ParseRegionChange(const Json& body, const RegionView& current, uint32_t frameWidth,
                       uint32_t frameHeight, RegionChange& change, std::string& error);

} // namespace kest_web

#endif
