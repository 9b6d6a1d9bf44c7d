// Where the frames come from: the demo scene, raw YUY2, or video through
// FFmpeg (with reconnection for live sources). Each gives YUY2 frames with
// their source times.
#ifndef KEST_TOOL_FRAME_FEED_H
#define KEST_TOOL_FRAME_FEED_H

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "demo_scene.h"
#include "event_log.h"
#include "frame_clock.h"
#include "frame_converter.h"
#include "frame_source.h"
#include "media_input.h"
#include "options.h"
#include "time_text.h"

namespace kest_tool {

struct FeedFrame {
    const uint8_t* data = nullptr;
    uint64_t length = 0;
    uint32_t pitch = 0;
    uint32_t width = 0; // the frame's own size: a video may change it
    uint32_t height = 0;
    int64_t sourceTicks = 0;       // the source's own time, in ticks
    int64_t arrivalUnixMicros = 0; // when the frame arrived
};

enum class FeedRead { kFrame, kEnd, kError };

// Told of a live source's loss and restoration (the host layer's).
using StreamListener = MediaInputListener;

class FrameFeed {
public:
    virtual ~FrameFeed() = default;
    virtual FeedRead Next(FeedFrame& frame, std::string& error) = 0;
    // The size of the first frame.
    virtual uint32_t Width() const = 0;
    virtual uint32_t Height() const = 0;
    // Frames in the input, 0 when unknown.
    virtual uint64_t FrameCount() const { return 0; }
    // The highest frame rate to expect (to size what snapshots keep).
    virtual double FramesPerSecond() const { return 30; }
    virtual bool Live() const { return false; }
    virtual void AddTo(InputSummary&) const {}
    // One line for standard error: what is read and how.
    virtual std::string Description() const = 0;
};

std::unique_ptr<FrameFeed> MakeDemoFeed();

// Raw YUY2 from a file or standard input.
std::unique_ptr<FrameFeed> OpenRawFeed(const ToolOptions& options, std::string& error);

// Video through FFmpeg. A live source that cannot be opened is retried as a
// lost one is.
std::unique_ptr<FrameFeed> OpenVideoFeed(const ToolOptions& options,
                                         const std::atomic<bool>& interrupted,
                                         StreamListener& listener, std::string& error);

} // namespace kest_tool

#endif
