// What the service tells its actions: a region's motion starting or ending,
// a clip finished, a camera's input lost or restored. One form for every
// sink: JSON for MQTT and webhooks, environment variables and JSON on
// standard input for commands.
#ifndef KEST_SERVICE_EVENT_H
#define KEST_SERVICE_EVENT_H

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "log.h"

namespace kest_service {

enum class EventKind { kStart, kEnd, kClip, kCameraUp, kCameraDown };

// "start", "end", "clip", "camera-up", "camera-down".
const char* EventKindName(EventKind kind);

// Where the library found the failing blocks of a motion start.
struct BlockSummary {
    uint32_t total = 0;                                    // blocks of the region's grid
    uint32_t failing = 0;                                  // failing blocks found
    uint32_t column0 = 0, row0 = 0, column1 = 0, row1 = 0; // their bounding box
    bool complete = false;                                 // every tested block was evaluated
};

struct ClipSummary {
    std::string path;
    std::string snapshot;  // empty: none
    int64_t startWall = 0; // when its first frame and its end were seen, since 1970
    int64_t endWall = 0;   //   (microseconds)
    double seconds = 0;    // its length
    uint64_t bytes = 0;
    uint64_t frames = 0;
    uint32_t part = 1;  // 2, 3, ... for the parts of a split event
    std::string reason; // why it ended: "end", "split", "stop", "disk", "stream", "error"
};

struct Event {
    EventKind kind = EventKind::kStart;
    std::string camera;
    std::string region; // motion events only
    int32_t regionId = 0;
    uint64_t frame = 0;
    int64_t timeTicks = 0;  // the frame's time on the camera's time line (100 ns)
    int64_t wallMicros = 0; // when the frame arrived, since 1970
    bool hasBlocks = false;
    BlockSummary blocks;
    ClipSummary clip; // clip events only
    // Camera events: why; a motion end the library did not report (the
    // camera stopped, its frame size changed): why it ended.
    std::string detail;
    // When the event was handed to the actions, for their latency.
    std::chrono::steady_clock::time_point posted{};
};

// {"event":"start","camera":...,"region":...,"state":"motion",...}
Json EventJson(const Event& event);

// The event as "NAME=value" variables for a command: KEST_EVENT, KEST_CAMERA,
// KEST_REGION, KEST_REGION_ID, KEST_STATE, KEST_FRAME, KEST_TIME_MS,
// KEST_WALL, and as they apply KEST_BLOCKS_FAILING, KEST_BLOCKS_TOTAL,
// KEST_BLOCKS_RECT, KEST_CLIP, KEST_SNAPSHOT, KEST_CLIP_START, KEST_CLIP_END,
// KEST_CLIP_SECONDS, KEST_CLIP_REASON, KEST_DETAIL (camera events, and a
// motion end with a reason). Values are the event's
// data byte for byte.
std::vector<std::string> EventEnvironment(const Event& event);

} // namespace kest_service

#endif
