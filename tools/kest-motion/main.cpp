// kest-motion: feeds raw YUY2 frames (or a synthetic scene) to the motion
// detection library through its public interface, as a capture application
// would, and prints every motion change as a JSON line.
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "KestMotionDetect.h"
#include "demo_scene.h"
#include "event_log.h"
#include "frame_clock.h"
#include "frame_source.h"
#include "options.h"
#include "region_map.h"
#include "snapshot.h"

namespace kest_tool {
namespace {

const int kExitOk = 0;
const int kExitFailure = 1;
const int kExitUsage = 2;

std::atomic<bool> g_interrupted(false);

void OnInterrupt(int)
{
    g_interrupted.store(true);
}

int Fail(int code, const std::string& message)
{
    std::fprintf(stderr, "kest-motion: %s\n", message.c_str());
    if (code == kExitUsage)
        std::fprintf(stderr, "(see kest-motion --help)\n");
    return code;
}

// Where frames come from: the demo scene or the input stream.
class FrameFeed {
public:
    virtual ~FrameFeed() = default;
    // false at the end of the input; error set when it ended badly.
    virtual bool Next(std::vector<uint8_t>& frame, std::string& error) = 0;
    virtual uint64_t FrameCount() const = 0;
};

class DemoFeed : public FrameFeed {
public:
    bool Next(std::vector<uint8_t>& frame, std::string&) override
    {
        if (next >= DemoScene::kFrameCount)
            return false;
        scene.Render(next++, frame);
        return true;
    }
    uint64_t FrameCount() const override { return DemoScene::kFrameCount; }

private:
    DemoScene scene;
    uint32_t next = 0;
};

class StreamFeed : public FrameFeed {
public:
    bool Open(const std::string& path, uint64_t frameBytes, std::string& error)
    {
        return source.Open(path, frameBytes, error);
    }
    bool Next(std::vector<uint8_t>& frame, std::string& error) override
    {
        return source.Next(frame, error) == FrameSource::Read::kFrame;
    }
    uint64_t FrameCount() const override { return source.FrameCount(); }

private:
    FrameSource source;
};

// A progress line on standard error, only when it is a terminal. Event
// lines clear it first, so that on a shared terminal they start on a line
// of their own.
class Progress {
public:
    explicit Progress(bool wanted) : enabled(wanted && ::isatty(2) == 1) {}

    void Update(uint64_t fed, uint64_t total)
    {
        if (!enabled)
            return;
        std::lock_guard<std::mutex> lock(mutex);
        auto now = std::chrono::steady_clock::now();
        if (shown && now - last < std::chrono::milliseconds(250))
            return;
        last = now;
        if (total > 0)
            std::fprintf(stderr, "\rkest-motion: frame %llu of %llu (%llu%%)\033[K",
                         (unsigned long long)fed, (unsigned long long)total,
                         (unsigned long long)(fed * 100 / total));
        else
            std::fprintf(stderr, "\rkest-motion: frame %llu\033[K", (unsigned long long)fed);
        shown = true;
    }
    void Clear()
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (shown)
            std::fprintf(stderr, "\r\033[K");
        shown = false;
    }

private:
    bool enabled;
    std::mutex mutex;
    bool shown = false;
    std::chrono::steady_clock::time_point last;
};

struct PreparedRegion {
    RegionOptions options;
    std::vector<uint16_t> map;
};

class Session;
Session* g_session = nullptr;

void MotionCallbackEntry(int32_t regionId, FrameTime time, int32_t state, uint64_t context);

class Session {
public:
    Session(const ToolOptions& toolOptions, uint32_t w, uint32_t h, uint32_t p)
        : options(toolOptions), width(w), height(h), pitch(p), clock(toolOptions.fps),
          log(stdout, clock, toolOptions.quiet), progress(toolOptions.progress)
    {
    }

    int Run(FrameFeed& feed, std::vector<PreparedRegion>& regions);

    void OnCallback(uint64_t context, int64_t time, int32_t state)
    {
        if (!options.quiet)
            progress.Clear();
        log.OnEvent(context, time, state);
        if (state != 0 && snapshots)
            snapshots->OnMotionStart(context, time);
    }

private:
    bool ConfigureRegions(CKestBaseVideoProcessor& processor, std::vector<PreparedRegion>& regions,
                          std::string& error);
    bool StartSnapshots(const std::vector<PreparedRegion>& regions, std::string& error);
    uint64_t Feed(CKestBaseVideoProcessor& processor, FrameFeed& feed, std::string& error);

    const ToolOptions& options;
    uint32_t width;
    uint32_t height;
    uint32_t pitch;
    FrameClock clock;
    EventLog log;
    Progress progress;
    std::unique_ptr<SnapshotWriter> snapshots;
    uint64_t refused = 0; // frames ProcessFrame did not take
};

void MotionCallbackEntry(int32_t, FrameTime time, int32_t state, uint64_t context)
{
    g_session->OnCallback(context, time, state);
}

bool Session::ConfigureRegions(CKestBaseVideoProcessor& processor,
                               std::vector<PreparedRegion>& regions, std::string& error)
{
    for (PreparedRegion& region : regions) {
        MotionRegionConfig config = {};
        config.regionId = region.options.id;
        config.enable = 1;
        config.intervalMs = static_cast<uint16_t>(region.options.intervalMs);
        config.holdSeconds = static_cast<uint16_t>(region.options.holdSeconds);
        config.blockWidth = static_cast<uint16_t>(region.options.blockWidth);
        config.blockHeight = static_cast<uint16_t>(region.options.blockHeight);
        config.sensitivityMap = region.map.data();
        config.sensitivityCount = static_cast<uint32_t>(region.map.size());
        config.callback = &MotionCallbackEntry;
        config.context = log.AddRegion(region.options.id);
        int32_t result = processor.SetParam(VP_PARAM_MOTION_REGION, &config);
        if (result != S_OK) {
            char code[16];
            std::snprintf(code, sizeof code, "0x%08X", static_cast<unsigned>(result));
            error = "the library refused --region id=" + std::to_string(region.options.id) +
                    " (result " + code + ")";
            return false;
        }
    }
    return true;
}

bool Session::StartSnapshots(const std::vector<PreparedRegion>& regions, std::string& error)
{
    if (options.snapshotDir.empty())
        return true;
    std::vector<SnapshotRegion> list;
    for (const PreparedRegion& region : regions) {
        SnapshotRegion s;
        s.id = region.options.id;
        s.intervalMs = region.options.intervalMs;
        s.grid = GridOf(region.options, width, height);
        s.map = region.map;
        list.push_back(std::move(s));
    }
    snapshots.reset(new SnapshotWriter(options.snapshotDir, width, height, clock, std::move(list)));
    return snapshots->Start(error);
}

// Hands every frame over at its time divided by the speed; returns the
// number of frames fed.
uint64_t Session::Feed(CKestBaseVideoProcessor& processor, FrameFeed& feed, std::string& error)
{
    std::vector<uint8_t> frame;
    const auto start = std::chrono::steady_clock::now();
    uint64_t fed = 0;
    while (!g_interrupted.load() && feed.Next(frame, error)) {
        FrameTime time = clock.TimeOf(fed);
        if (options.speed > 0) {
            auto due =
                std::chrono::duration<double>(time / double(kTicksPerSecond) / options.speed);
            std::this_thread::sleep_until(
                start + std::chrono::duration_cast<std::chrono::nanoseconds>(due));
        }
        if (snapshots)
            snapshots->Keep(fed, frame.data(), pitch);
        processor.SetParam(VP_PARAM_FRAME_TIME, &time);
        if (processor.ProcessFrame(frame.data(), frame.size(), pitch) != S_OK)
            ++refused;
        ++fed;
        progress.Update(fed, feed.FrameCount());
    }
    progress.Clear();
    return fed;
}

int Session::Run(FrameFeed& feed, std::vector<PreparedRegion>& regions)
{
    std::string error;
    if (!StartSnapshots(regions, error))
        return Fail(kExitFailure, error);
    CKestBaseVideoProcessor* processor = CreateVideoProcessor();
    if (!processor)
        return Fail(kExitFailure, "the library could not create a processor");
    processor->Initialize(width, height);
    uint64_t fed = 0;
    bool configured = ConfigureRegions(*processor, regions, error);
    if (configured)
        fed = Feed(*processor, feed, error);
    // Deleting the processor lets every worker finish its queued frames;
    // their last callbacks arrive before it returns.
    delete processor;
    size_t pictures = snapshots ? snapshots->Finish() : 0;
    if (!configured)
        return Fail(kExitFailure, error);
    log.PrintSummary(fed);
    if (snapshots)
        std::fprintf(stderr, "kest-motion: %zu snapshot(s) in %s\n", pictures,
                     options.snapshotDir.c_str());
    if (refused != 0)
        return Fail(kExitFailure, "the library did not take " + std::to_string(refused) + " of " +
                                      std::to_string(fed) + " frames (out of memory?)");
    if (!error.empty())
        return Fail(kExitFailure, error);
    if (g_interrupted.load())
        return Fail(kExitFailure, "interrupted");
    return kExitOk;
}

bool PrepareRegions(const ToolOptions& options, uint32_t width, uint32_t height,
                    std::vector<PreparedRegion>& prepared, std::string& error)
{
    std::vector<RegionOptions> list = options.regions;
    if (list.empty())
        list = options.demo ? DemoScene::Regions() : std::vector<RegionOptions>{DefaultRegion()};
    for (const RegionOptions& region : list) {
        PreparedRegion p;
        p.options = region;
        if (!BuildSensitivityMap(region, width, height, p.map, error))
            return false;
        prepared.push_back(std::move(p));
    }
    return true;
}

int Main(int argc, char** argv)
{
    ToolOptions options;
    std::string error;
    switch (ParseArguments(argc, argv, options, error)) {
    case ParseResult::kHelp:
        std::fputs(UsageText().c_str(), stdout);
        return kExitOk;
    case ParseResult::kError:
        return Fail(kExitUsage, error);
    case ParseResult::kRun:
        break;
    }
    uint32_t width = options.demo ? DemoScene::kWidth : options.width;
    uint32_t height = options.demo ? DemoScene::kHeight : options.height;
    uint32_t pitch = options.demo ? 2 * DemoScene::kWidth : options.pitch;
    std::vector<PreparedRegion> regions;
    if (!PrepareRegions(options, width, height, regions, error))
        return Fail(kExitUsage, error);

    std::unique_ptr<FrameFeed> feed;
    if (options.demo) {
        std::fprintf(stderr,
                     "kest-motion demo: %ux%u, %u frames at %g fps; light up at 1.5 s and down at "
                     "16.5 s, camera shake throughout; an object enters at 3 s, stops at 6 s, "
                     "leaves from 10 s to 13 s\n",
                     width, height, DemoScene::kFrameCount, options.fps);
        feed.reset(new DemoFeed);
    } else {
        std::unique_ptr<StreamFeed> stream(new StreamFeed);
        if (!stream->Open(options.input, uint64_t(pitch) * height, error))
            return Fail(kExitFailure, error);
        feed = std::move(stream);
    }
    std::signal(SIGINT, OnInterrupt);
    std::signal(SIGTERM, OnInterrupt);
    Session session(options, width, height, pitch);
    g_session = &session;
    return session.Run(*feed, regions);
}

} // namespace
} // namespace kest_tool

int main(int argc, char** argv)
{
    try {
        return kest_tool::Main(argc, argv);
    } catch (const std::bad_alloc&) {
        std::fprintf(stderr, "kest-motion: out of memory (is --size right?)\n");
    } catch (const std::exception& e) {
        std::fprintf(stderr, "kest-motion: %s\n", e.what());
    }
    return 1;
}
