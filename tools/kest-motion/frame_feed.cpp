/*
 * Adapts three kinds of input, a rendered scene, raw YUY2 bytes and decoded video, to one pull
 * interface: the caller asks for the next frame until it gets an end or an error. Each adapter
 * fills the same FeedFrame with a pointer to the pixels rather than a copy, the frame's size, its
 * source time in ticks and its arrival time. The factory functions at the end open the raw and
 * video feeds and return null in place of one that did not open. Those two feeds keep a reference
 * to the caller's options, which must therefore outlive them.
 */
#include "frame_feed.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <thread>

#include "text_lines.h"

namespace kest_tool {

namespace {

// Renders each frame on request into one reused buffer; the source time follows from the frame
// index alone, not from when the caller asks.
class DemoFeed : public FrameFeed {
public:
    FeedRead Next(FeedFrame& out, std::string&) override
    {
        if (next >= DemoScene::kFrameCount)
            return FeedRead::kEnd;
        scene.Render(next, frame);
        // The pointer leads into the member buffer, which the next call renders into again, so the
        // caller must be done with the pixels by then.
        out.data = frame.data();
        out.length = frame.size();
        // YUY2 takes two bytes per pixel, and the rows follow each other without padding.
        out.pitch = 2 * DemoScene::kWidth;
        out.width = DemoScene::kWidth;
        out.height = DemoScene::kHeight;
        out.sourceTicks = clock.TimeOf(next);
        out.arrivalUnixMicros = UnixMicrosNow();
        ++next;
        return FeedRead::kFrame;
    }
    uint32_t Width() const override { return DemoScene::kWidth; }
    uint32_t Height() const override { return DemoScene::kHeight; }
    uint64_t FrameCount() const override { return DemoScene::kFrameCount; }
    double FramesPerSecond() const override { return DemoScene::kFramesPerSecond; }
    std::string Description() const override
    {
        return "kest-motion demo: " + std::to_string(DemoScene::kWidth) + "x" +
               std::to_string(DemoScene::kHeight) + ", " + std::to_string(DemoScene::kFrameCount) +
               " frames at " + std::to_string(DemoScene::kFramesPerSecond) +
               " fps; light up at 1.5 s and down at 16.5 s, camera shake throughout; an object "
               "enters at 3 s, stops at 6 s, leaves from 10 s to 13 s";
    }

private:
    DemoScene scene;
    FrameClock clock{DemoScene::kFramesPerSecond, 1};
    std::vector<uint8_t> frame;
    uint32_t next = 0;
};

// A time and a comment fit a line of this many bytes with room to spare.
const TextLimits kTimesLimits = {4096, SIZE_MAX};

// Reads one time per line into ticks. Blank lines and lines with only a comment are skipped, the
// first malformed line stops the reading with its number in the error, and a file without a single
// time is an error too, because RawFeed takes an empty list to mean that no times were given.
bool ReadTimes(const std::string& path, std::vector<int64_t>& times, std::string& error)
{
    auto take = [&](size_t number, std::string line, std::string& why) {
        // Without a '#', find gives npos, and erase throws for a position past the end; the
        // minimum turns that into erasing nothing. "0.5 # start" becomes "0.5 ", which the
        // trimming below cuts to "0.5".
        line.erase(std::min(line.find('#'), line.size()));
        // Trimming '\r' as well lets files with CRLF line ends through.
        size_t first = line.find_first_not_of(" \t\r");
        if (first == std::string::npos)
            return true;
        size_t last = line.find_last_not_of(" \t\r");
        std::string text = line.substr(first, last - first + 1);
        int64_t t = 0;
        if (!KestTicksFromDecimalSeconds(text.c_str(), &t)) {
            why = "line " + std::to_string(number) + ": '" + text +
                  "': expected seconds such as 0.733337";
            return false;
        }
        times.push_back(t);
        return true;
    };
    std::string why;
    if (!ReadTextLines(path, kTimesLimits, take, why)) {
        error = "--times: " + path + ": " + why;
        return false;
    }
    if (times.empty()) {
        error = "--times: " + path + " holds no time";
        return false;
    }
    return true;
}

// Takes pixels from a FrameSource and times either from the --times list, by frame index, or from
// the fixed rate fpsNum / fpsDen when that list is empty.
class RawFeed : public FrameFeed {
public:
    explicit RawFeed(const ToolOptions& o)
        : options(o), clock(o.fpsNum, o.fpsDen), fps(double(o.fpsNum) / double(o.fpsDen))
    {
    }
    bool Open(std::string& error)
    {
        // The times are read first, so a bad list is reported before the input is opened.
        if (!options.timesPath.empty() && !ReadTimes(options.timesPath, times, error))
            return false;
        // Widening before the multiplication keeps the frame size from wrapping at 32 bits.
        return source.Open(options.input, uint64_t(options.pitch) * options.height, error);
    }
    FeedRead Next(FeedFrame& out, std::string& error) override
    {
        FrameSource::Read r = source.Next(frame, error);
        if (r == FrameSource::Read::kEnd)
            return FeedRead::kEnd;
        // A truncated input ends the feed as an error too, with the text the source has set.
        if (r != FrameSource::Read::kFrame)
            return FeedRead::kError;
        // Checked only once a frame has really been read, so an input with exactly as many frames
        // as times still ends normally. With 3 times, the fourth frame (index 3) is the one that
        // fails.
        if (!times.empty() && index >= times.size()) {
            error = "--times: " + options.timesPath + " holds " + std::to_string(times.size()) +
                    " times; the input has more frames";
            return FeedRead::kError;
        }
        out.data = frame.data();
        out.length = frame.size();
        out.pitch = options.pitch;
        out.width = options.width;
        out.height = options.height;
        out.sourceTicks = times.empty() ? clock.TimeOf(index) : times[size_t(index)];
        out.arrivalUnixMicros = UnixMicrosNow();
        ++index;
        return FeedRead::kFrame;
    }
    uint32_t Width() const override { return options.width; }
    uint32_t Height() const override { return options.height; }
    uint64_t FrameCount() const override { return source.FrameCount(); }
    // Listed times carry no fixed rate, so a constant stands in for the highest one to expect.
    double FramesPerSecond() const override { return times.empty() ? fps : 120; }
    // Empty on purpose for the callers: main prints no line for it, and the web page shows the
    // input path instead.
    std::string Description() const override { return ""; }

private:
    const ToolOptions& options;
    FrameSource source;
    FrameClock clock;
    double fps;
    std::vector<int64_t> times;
    std::vector<uint8_t> frame;
    uint64_t index = 0;
};

// Translates the tool's options for MediaInput. The open timeout is the stall time but at least 5
// s: a stall time of 2 gives 5, one of 10 gives 10.
MediaInputOptions MediaInputOf(const ToolOptions& o)
{
    MediaInputOptions input;
    input.media.url = o.input;
    input.media.format = o.format;
    input.media.inputOptions = o.inputOptions;
    input.media.threads = o.threads;
    input.media.live = o.live;
    input.media.stallSeconds = o.stallSeconds;
    // Opening reads far enough to know the stream, which takes longer than
    // a frame's worth of data.
    input.media.openTimeoutSeconds = std::max(5.0, o.stallSeconds);
    input.clock = o.clock == ClockSource::kWall ? MediaClock::kArrival : MediaClock::kSource;
    input.retries = o.retries;
    return input;
}

class VideoFeed : public FrameFeed {
public:
    VideoFeed(const ToolOptions& o, const std::atomic<bool>& interrupted, StreamListener& listener)
        : options(o), input(MediaInputOf(o), interrupted, listener)
    {
    }

    bool Open(std::string& error) { return input.Open(error); }

    FeedRead Next(FeedFrame& out, std::string& error) override
    {
        MediaFrame frame;
        switch (input.Next(frame, error)) {
        case MediaInput::Read::kEnd:
            return FeedRead::kEnd;
        case MediaInput::Read::kError:
            return FeedRead::kError;
        case MediaInput::Read::kFrame:
            break;
        }
        // The size comes with each frame and not from Width() and Height(), since the session
        // compares it with the current size to notice a change.
        out.data = frame.data;
        out.length = frame.length;
        out.pitch = frame.pitch;
        out.width = frame.width;
        out.height = frame.height;
        out.sourceTicks = frame.ticks;
        out.arrivalUnixMicros = frame.arrivalUnixMicros;
        return FeedRead::kFrame;
    }

    uint32_t Width() const override { return input.Width(); }
    uint32_t Height() const override { return input.Height(); }
    double FramesPerSecond() const override
    {
        int64_t nominal = input.NominalFrameTicks();
        // Twice the nominal rate, but at least 30, leaves room for frames that come closer
        // together than the nominal distance. In 100-ns ticks, 400000 per frame (25 fps) gives 50,
        // and 1000000 (10 fps) gives 20, raised to 30. An unknown distance gives 60.
        return nominal > 0 ? std::max(30.0, 2.0 * VP_TICKS_PER_SECOND / double(nominal)) : 60;
    }
    bool Live() const override { return input.Live(); }
    void AddTo(InputSummary& summary) const override
    {
        // Adds to the counts already in the summary instead of replacing them.
        summary.decodeErrors += input.DecodeErrors();
        summary.corruptPackets += input.CorruptPackets();
        summary.losses += input.Losses();
    }
    std::string Description() const override
    {
        return "kest-motion: " + options.input + ": " + std::to_string(Width()) + "x" +
               std::to_string(Height()) + " " + input.CodecName() + " (" + input.PixelFormatName() +
               ", " + FrameConverter::PathName(FrameConverter::PathFor(input.PixelFormat())) + ")" +
               (options.live ? ", live" : "");
    }

private:
    const ToolOptions& options;
    MediaInput input;
};

} // namespace

std::unique_ptr<FrameFeed> MakeDemoFeed()
{
    return std::unique_ptr<FrameFeed>(new DemoFeed);
}

std::unique_ptr<FrameFeed> OpenRawFeed(const ToolOptions& options, std::string& error)
{
    std::unique_ptr<RawFeed> feed(new RawFeed(options));
    if (!feed->Open(error))
        return nullptr;
    // Ownership moves to a pointer to the base class, whose virtual destructor lets the caller
    // delete the feed through it.
    return std::unique_ptr<FrameFeed>(feed.release());
}

std::unique_ptr<FrameFeed> OpenVideoFeed(const ToolOptions& options,
                                         const std::atomic<bool>& interrupted,
                                         StreamListener& listener, std::string& error)
{
    std::unique_ptr<VideoFeed> feed(new VideoFeed(options, interrupted, listener));
    if (!feed->Open(error))
        return nullptr;
    return std::unique_ptr<FrameFeed>(feed.release());
}

} // namespace kest_tool
