#include "frame_feed.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <thread>

#include "text_lines.h"

extern "C" {
#include <libavutil/frame.h>
}

namespace kest_tool {

int64_t UnixMicrosNow()
{
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

namespace {

class DemoFeed : public FrameFeed {
public:
    FeedRead Next(FeedFrame& out, std::string&) override
    {
        if (next >= DemoScene::kFrameCount)
            return FeedRead::kEnd;
        scene.Render(next, frame);
        out.data = frame.data();
        out.length = frame.size();
        out.pitch = 2 * DemoScene::kWidth;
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

bool ReadTimes(const std::string& path, std::vector<int64_t>& times, std::string& error)
{
    auto take = [&](size_t number, std::string line, std::string& why) {
        line.erase(std::min(line.find('#'), line.size()));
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

class RawFeed : public FrameFeed {
public:
    explicit RawFeed(const ToolOptions& o)
        : options(o), clock(o.fpsNum, o.fpsDen), fps(double(o.fpsNum) / double(o.fpsDen))
    {
    }
    bool Open(std::string& error)
    {
        if (!options.timesPath.empty() && !ReadTimes(options.timesPath, times, error))
            return false;
        return source.Open(options.input, uint64_t(options.pitch) * options.height, error);
    }
    FeedRead Next(FeedFrame& out, std::string& error) override
    {
        FrameSource::Read r = source.Next(frame, error);
        if (r == FrameSource::Read::kEnd)
            return FeedRead::kEnd;
        if (r != FrameSource::Read::kFrame)
            return FeedRead::kError;
        if (!times.empty() && index >= times.size()) {
            error = "--times: " + options.timesPath + " holds " + std::to_string(times.size()) +
                    " times; the input has more frames";
            return FeedRead::kError;
        }
        out.data = frame.data();
        out.length = frame.size();
        out.pitch = options.pitch;
        out.sourceTicks = times.empty() ? clock.TimeOf(index) : times[size_t(index)];
        out.arrivalUnixMicros = UnixMicrosNow();
        ++index;
        return FeedRead::kFrame;
    }
    uint32_t Width() const override { return options.width; }
    uint32_t Height() const override { return options.height; }
    uint64_t FrameCount() const override { return source.FrameCount(); }
    double FramesPerSecond() const override { return times.empty() ? fps : 120; }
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

class VideoFeed : public FrameFeed {
public:
    VideoFeed(const ToolOptions& o, const std::atomic<bool>& interruptedFlag,
              StreamListener& streamListener)
        : options(o), interrupted(interruptedFlag), listener(streamListener),
          source(interruptedFlag)
    {
        media.url = o.input;
        media.format = o.format;
        media.inputOptions = o.inputOptions;
        media.threads = o.threads;
        media.live = o.live;
        media.stallSeconds = o.stallSeconds;
        // Opening reads far enough to know the stream, which takes longer than
        // a frame's worth of data.
        media.openTimeoutSeconds = std::max(5.0, o.stallSeconds);
    }

    bool OpenFirst(std::string& error)
    {
        if (source.Open(media, error)) {
            Opened();
            return true;
        }
        if (!options.live)
            return false;
        uint32_t attempts = 0;
        if (!Reopen(error, attempts, true))
            return false;
        Opened();
        return true;
    }

    FeedRead Next(FeedFrame& out, std::string& error) override
    {
        for (;;) {
            MediaSource::Read r = source.Next(error);
            if (r == MediaSource::Read::kFrame)
                return Deliver(out, error);
            if (r == MediaSource::Read::kEnd)
                return FeedRead::kEnd;
            if (r == MediaSource::Read::kError || interrupted.load())
                return interrupted.load() ? FeedRead::kEnd : FeedRead::kError;
            // A live source was lost: report it and open it again.
            Collect();
            ++losses;
            listener.OnLost(error);
            auto lostAt = std::chrono::steady_clock::now();
            uint32_t attempts = 0;
            if (!Reopen(error, attempts, false))
                return interrupted.load() ? FeedRead::kEnd : FeedRead::kError;
            if (source.Width() != width || source.Height() != height) {
                error = "the restored stream has frames of " + std::to_string(source.Width()) +
                        "x" + std::to_string(source.Height()) + ", not " + std::to_string(width) +
                        "x" + std::to_string(height);
                return FeedRead::kError;
            }
            auto outage = std::chrono::steady_clock::now() - lostAt;
            listener.OnRestored(
                attempts,
                std::chrono::duration_cast<std::chrono::microseconds>(outage).count() * 10);
        }
    }

    uint32_t Width() const override { return width; }
    uint32_t Height() const override { return height; }
    double FramesPerSecond() const override
    {
        int64_t nominal = source.NominalFrameTicks();
        return nominal > 0 ? std::max(30.0, 2.0 * VP_TICKS_PER_SECOND / double(nominal)) : 60;
    }
    bool Live() const override { return options.live; }
    void AddTo(InputSummary& summary) const override
    {
        summary.decodeErrors += decodeErrors + source.DecodeErrors();
        summary.corruptPackets += corruptPackets + source.CorruptPackets();
        summary.losses += losses;
    }
    std::string Description() const override
    {
        return "kest-motion: " + options.input + ": " + std::to_string(width) + "x" +
               std::to_string(height) + " " + source.CodecName() + " (" + source.PixelFormatName() +
               ", " + FrameConverter::PathName(FrameConverter::PathFor(PixelFormat())) + ")" +
               (options.live ? ", live" : "");
    }

private:
    int PixelFormat() const;

    void Opened()
    {
        width = source.Width() & ~1u;
        height = source.Height();
    }

    // The counts of a source about to be closed.
    void Collect()
    {
        decodeErrors += source.DecodeErrors();
        corruptPackets += source.CorruptPackets();
    }

    bool Sleep(double seconds)
    {
        auto until =
            std::chrono::steady_clock::now() + std::chrono::microseconds(int64_t(seconds * 1e6));
        while (std::chrono::steady_clock::now() < until) {
            if (interrupted.load())
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return true;
    }

    // Bounded exponential backoff: 0.5 s, 1 s, 2 s, ... up to 8 s between
    // attempts, at most options.retries attempts.
    bool Reopen(std::string& error, uint32_t& attempts, bool first)
    {
        std::string last = error;
        double delay = 0.5;
        for (attempts = 1; attempts <= options.retries; ++attempts) {
            if (first)
                std::fprintf(stderr, "kest-motion: %s; retrying in %g s\n", last.c_str(), delay);
            if (!Sleep(delay))
                return false;
            if (source.Open(media, last))
                return true;
            delay = std::min(delay * 2, 8.0);
        }
        error = last + " (gave up after " + std::to_string(options.retries) + " more attempt" +
                (options.retries == 1 ? "" : "s") + ")";
        return false;
    }

    FeedRead Deliver(FeedFrame& out, std::string& error)
    {
        const AVFrame* frame = source.Frame();
        if (uint32_t(frame->width) != source.Width() || uint32_t(frame->height) != height) {
            error = "the frame size changed within the stream to " + std::to_string(frame->width) +
                    "x" + std::to_string(frame->height);
            return FeedRead::kError;
        }
        if (!converter.Convert(*frame, error))
            return FeedRead::kError;
        out.data = converter.Data();
        out.length = converter.Length();
        out.pitch = converter.Pitch();
        out.arrivalUnixMicros = UnixMicrosNow();
        if (options.clock == ClockSource::kWall) {
            auto now = std::chrono::steady_clock::now();
            if (!clockStarted) {
                clockStart = now;
                clockStarted = true;
            }
            out.sourceTicks =
                std::chrono::duration_cast<std::chrono::microseconds>(now - clockStart).count() *
                10;
        } else {
            out.sourceTicks = source.FrameTicks();
        }
        return FeedRead::kFrame;
    }

    const ToolOptions& options;
    const std::atomic<bool>& interrupted;
    StreamListener& listener;
    MediaOptions media;
    MediaSource source;
    FrameConverter converter;
    uint32_t width = 0;
    uint32_t height = 0;
    uint64_t decodeErrors = 0;
    uint64_t corruptPackets = 0;
    uint64_t losses = 0;
    bool clockStarted = false;
    std::chrono::steady_clock::time_point clockStart;
};

int VideoFeed::PixelFormat() const
{
    return source.PixelFormat();
}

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
    return std::unique_ptr<FrameFeed>(feed.release());
}

std::unique_ptr<FrameFeed> OpenVideoFeed(const ToolOptions& options,
                                         const std::atomic<bool>& interrupted,
                                         StreamListener& listener, std::string& error)
{
    std::unique_ptr<VideoFeed> feed(new VideoFeed(options, interrupted, listener));
    if (!feed->OpenFirst(error))
        return nullptr;
    return std::unique_ptr<FrameFeed>(feed.release());
}

} // namespace kest_tool
