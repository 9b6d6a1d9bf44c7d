/*
 * Turns an Event into the two forms the actions hand on: a JSON object from EventJson and a list
 * of NAME=value strings from EventEnvironment. Both switch on the event's kind to choose their
 * fields, so a new kind needs a case in each and a name in EventKindName. They share the helpers
 * for kind names, wall times and the block rectangle, which keeps those texts the same in both
 * forms. Nothing is kept between calls.
 */
#include "event.h"

namespace kest_service {

const char* EventKindName(EventKind kind)
{
    switch (kind) {
    case EventKind::kStart:
        return "start";
    case EventKind::kEnd:
        return "end";
    case EventKind::kClip:
        return "clip";
    case EventKind::kCameraUp:
        return "camera-up";
    // Stands for kCameraDown and lets the function return on every path; a new kind without a case
    // of its own would also be named "camera-down".
    default:
        return "camera-down";
    }
}

namespace {

std::string RectText(const BlockSummary& b)
{
    // The column comes before the row in each corner: columns 3 to 7 and rows 1 to 4 give
    // "3:1:7:4".
    return std::to_string(b.column0) + ":" + std::to_string(b.row0) + ":" +
           std::to_string(b.column1) + ":" + std::to_string(b.row1);
}

// A time in milliseconds as a JSON number, exact to the tick.
Json Milliseconds(int64_t ticks)
{
    // A tick is 100 ns, so 10000 make a millisecond. 50000 ticks give the integer 5 and 12345 give
    // 1.2345, which integer division alone would cut to 1.
    if (ticks % 10000 == 0)
        return ticks / 10000;
    return double(ticks) / 10000.0;
}

} // namespace

Json EventJson(const Event& event)
{
    Json json = {{"event", EventKindName(event.kind)}, {"camera", event.camera}};
    switch (event.kind) {
    case EventKind::kStart:
    case EventKind::kEnd:
        json["region"] = event.region;
        json["region_id"] = event.regionId;
        json["state"] = event.kind == EventKind::kStart ? "motion" : "still";
        json["frame"] = event.frame;
        json["time_ms"] = Milliseconds(event.timeTicks);
        json["wall"] = kest_tool::FormatWall(event.wallMicros);
        if (event.hasBlocks)
            json["blocks"] = {{"total", event.blocks.total},
                              {"failing", event.blocks.failing},
                              {"rect", RectText(event.blocks)},
                              {"complete", event.blocks.complete}};
        if (!event.detail.empty())
            json["detail"] = event.detail;
        break;
    case EventKind::kClip:
        json["path"] = event.clip.path;
        // A clip without a snapshot keeps the key, with null; the environment form has an empty
        // KEST_SNAPSHOT instead.
        json["snapshot"] = event.clip.snapshot.empty() ? Json(nullptr) : Json(event.clip.snapshot);
        json["start"] = kest_tool::FormatWall(event.clip.startWall);
        json["end"] = kest_tool::FormatWall(event.clip.endWall);
        json["seconds"] = event.clip.seconds;
        json["bytes"] = event.clip.bytes;
        json["frames"] = event.clip.frames;
        json["part"] = event.clip.part;
        json["reason"] = event.clip.reason;
        break;
    case EventKind::kCameraUp:
    case EventKind::kCameraDown:
        json["state"] = event.kind == EventKind::kCameraUp ? "online" : "offline";
        json["wall"] = kest_tool::FormatWall(event.wallMicros);
        if (!event.detail.empty())
            json["detail"] = event.detail;
        break;
    }
    return json;
}

std::vector<std::string> EventEnvironment(const Event& event)
{
    std::vector<std::string> env;
    auto add = [&env](const char* name, const std::string& value) {
        env.push_back(std::string(name) + "=" + value);
    };
    add("KEST_EVENT", EventKindName(event.kind));
    add("KEST_CAMERA", event.camera);
    // Set for each kind, clips included, though a clip's JSON has no "wall" key.
    add("KEST_WALL", kest_tool::FormatWall(event.wallMicros));
    switch (event.kind) {
    case EventKind::kStart:
    case EventKind::kEnd:
        add("KEST_REGION", event.region);
        add("KEST_REGION_ID", std::to_string(event.regionId));
        add("KEST_STATE", event.kind == EventKind::kStart ? "motion" : "still");
        add("KEST_FRAME", std::to_string(event.frame));
        add("KEST_TIME_MS", kest_tool::FormatMs(event.timeTicks));
        if (event.hasBlocks) {
            add("KEST_BLOCKS_FAILING", std::to_string(event.blocks.failing));
            add("KEST_BLOCKS_TOTAL", std::to_string(event.blocks.total));
            add("KEST_BLOCKS_RECT", RectText(event.blocks));
        }
        if (!event.detail.empty())
            add("KEST_DETAIL", event.detail);
        break;
    case EventKind::kClip:
        add("KEST_CLIP", event.clip.path);
        add("KEST_SNAPSHOT", event.clip.snapshot);
        add("KEST_CLIP_START", kest_tool::FormatWall(event.clip.startWall));
        add("KEST_CLIP_END", kest_tool::FormatWall(event.clip.endWall));
        // The JSON text of a double is short: 12.5 becomes "12.5", where std::to_string would
        // write "12.500000".
        add("KEST_CLIP_SECONDS", Json(event.clip.seconds).dump());
        add("KEST_CLIP_REASON", event.clip.reason);
        break;
    case EventKind::kCameraUp:
    case EventKind::kCameraDown:
        add("KEST_STATE", event.kind == EventKind::kCameraUp ? "online" : "offline");
        add("KEST_DETAIL", event.detail);
        break;
    }
    return env;
}

} // namespace kest_service
