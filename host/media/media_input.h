// Video from anything FFmpeg opens, as the frames a host hands to the
// library: YUY2, each with its own size (a stream may change its size within
// it, and frames of the old size still come out of a decoder that has read
// the new one), its time and its arrival. A live source is kept going across
// losses: a source that stalls or ends is opened again with a bounded
// backoff, the outage is measured from the last frame before it to the first
// frame after it, and the listener hears of both, so that a host can carry
// its time line across the outage and restart its comparisons after it.
// Shared by every host that reads files, streams and cameras (the tool, a
// capture service). A host that keeps the stream's own packets hears of them
// too, through the listener (MediaPacketListener).
#ifndef KEST_TOOL_MEDIA_INPUT_H
#define KEST_TOOL_MEDIA_INPUT_H

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>

#include "frame_converter.h"
#include "media_source.h"

namespace kest_tool {

// Where frame times come from: the stream's own time stamps, or (live
// sources) the frames' arrival.
enum class MediaClock { kSource, kArrival };

struct MediaInputOptions {
    MediaOptions media;
    MediaClock clock = MediaClock::kSource;
    uint32_t retries = 5; // live: attempts to open a lost source again
    // The frames go to the library alone (nothing else reads them): only
    // the rows the library reads are converted.
    bool libraryRowsOnly = false;
};

struct MediaFrame {
    const uint8_t* data = nullptr; // valid until the next Next
    uint64_t length = 0;
    uint32_t pitch = 0;
    uint32_t width = 0; // this frame's own size (an odd width loses a column)
    uint32_t height = 0;
    int64_t ticks = 0; // by the clock, in the library's ticks
    // When the frame arrived: when the input last gave data before it came
    // out of the decoder (the arrival clock counts from the same moments).
    int64_t arrivalUnixMicros = 0;
    // The decoder's own frame (valid until the next Next) and its time stamp
    // in the stream's time base, whatever the clock: for a host that keeps a
    // picture of it or names it to a recorder of the stream's packets.
    const AVFrame* decoded = nullptr;
    int64_t pts = 0;
};

// Told of a live source's troubles, on the thread that reads it, and (with
// the defaults doing nothing) of the stream and its packets.
class MediaInputListener : public MediaPacketListener {
public:
    virtual ~MediaInputListener() = default;
    // The first open failed and is tried again after delaySeconds.
    virtual void OnRetrying(const std::string& /*reason*/, double /*delaySeconds*/) {}
    // The source was lost; silentTicks have passed since its last frame
    // arrived (the stall time at least: the outage began then, not now).
    // Every frame it gave before the loss has been given out.
    virtual void OnLost(const std::string& reason, int64_t silentTicks) = 0;
    // The first frame after a loss has arrived (the next Next returns it),
    // after that many attempts to open the source again. outageTicks is the
    // outage's length: the step of the source's own clock from the last
    // frame before it to this one where that clock went on across it (its
    // step within a second of the wall clock's), else the wall clock's step
    // between the two frames' arrivals. Nothing before the outage should be
    // compared with anything after it.
    virtual void OnRestored(uint32_t attempts, int64_t outageTicks) = 0;
};

class MediaInput {
public:
    enum class Read { kFrame, kEnd, kError };

    MediaInput(const MediaInputOptions& options, const std::atomic<bool>& interrupted,
               MediaInputListener& listener);
    MediaInput(const MediaInput&) = delete;
    MediaInput& operator=(const MediaInput&) = delete;

    // Opens the input; a live source that cannot be opened is retried as a
    // lost one is. False with error when it cannot be opened.
    bool Open(std::string& error);

    // The next frame. kEnd: the input ended (or the run was interrupted);
    // kError: it cannot be read on (a live source given up), error says why.
    Read Next(MediaFrame& frame, std::string& error);

    // The size of the stream as first opened.
    uint32_t Width() const { return width; }
    uint32_t Height() const { return height; }
    bool Live() const { return options.media.live; }
    std::string CodecName() const { return source.CodecName(); }
    std::string PixelFormatName() const { return source.PixelFormatName(); }
    int PixelFormat() const { return source.PixelFormat(); }
    // The stream's nominal frame duration in ticks, 0 when unknown.
    int64_t NominalFrameTicks() const { return source.NominalFrameTicks(); }
    // The video stream open now: its parameters (null when closed) and time base.
    const AVCodecParameters* CodecParameters() const { return source.CodecParameters(); }
    AVRational TimeBase() const { return source.TimeBase(); }

    uint64_t DecodeErrors() const { return decodeErrors + source.DecodeErrors(); }
    uint64_t CorruptPackets() const { return corruptPackets + source.CorruptPackets(); }
    uint64_t Losses() const { return losses; }

private:
    using Clock = std::chrono::steady_clock;

    bool Sleep(double seconds);
    bool Reopen(std::string& error, uint32_t& attempts, bool first);
    Read Lost(std::string& error);
    Read Deliver(MediaFrame& out, std::string& error);
    int64_t OutageTicks(int64_t sourceStep, int64_t wallStep) const;

    MediaInputOptions options;
    const std::atomic<bool>& interrupted;
    MediaInputListener& listener;
    MediaSource source;
    FrameConverter converter;
    uint32_t width = 0;
    uint32_t height = 0;
    uint64_t decodeErrors = 0; // of sources closed after a loss
    uint64_t corruptPackets = 0;
    uint64_t losses = 0;
    Clock::time_point opened;
    Clock::time_point clockStart;
    bool clockStarted = false;
    bool haveFrame = false;
    Clock::time_point lastArrival;
    int64_t lastTicks = 0;
    bool restoring = false;
    uint32_t restoreAttempts = 0;
};

} // namespace kest_tool

#endif
