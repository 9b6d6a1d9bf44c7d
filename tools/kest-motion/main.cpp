// kest-motion: feeds video (any file or stream FFmpeg opens, raw YUY2, or a
// synthetic scene) to the motion detection library through its public
// interface, as a capture application would, and prints every motion change
// as a JSON line.
#include <algorithm>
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
#include "exact_pacer.h"
#include "frame_clock.h"
#include "frame_feed.h"
#include "kest_feed.h"
#include "options.h"
#include "pictures.h"
#include "region_map.h"
#include "snapshot.h"

namespace kest_tool {
namespace {

const int kExitOk = 0;
const int kExitFailure = 1;
const int kExitUsage = 2;
const int kExitInterrupted = 130; // the shell's status for a program ended by SIGINT

// Without the wait for evaluation (an older library), frames are paced so
// that the workers keep up, as the tool always did.
const double kSpeedWithoutWait = 4;

std::atomic<bool> g_interrupted(false);

void OnInterrupt(int)
{
    g_interrupted.store(true);
}

// No SA_RESTART: a read blocked on standard input returns, so that Ctrl-C
// ends the run there too.
void CatchInterrupts()
{
    struct sigaction action = {};
    action.sa_handler = OnInterrupt;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
}

int Fail(int code, const std::string& message)
{
    std::fprintf(stderr, "kest-motion: %s\n", message.c_str());
    if (code == kExitUsage)
        std::fprintf(stderr, "(see kest-motion --help)\n");
    return code;
}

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

class Session : public StreamListener {
public:
    explicit Session(const ToolOptions& toolOptions)
        : options(toolOptions), log(stdout, toolOptions.quiet, toolOptions.live),
          progress(toolOptions.progress)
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

    void OnLost(const std::string& reason) override
    {
        progress.Clear();
        lostAt = timeline.LastTime();
        log.PrintLine("{\"stream\":\"lost\",\"time_ms\":" + FormatMs(lostAt) + ",\"wall\":\"" +
                      FormatWall(UnixMicrosNow()) + "\",\"reason\":\"" + JsonEscape(reason) +
                      "\"}");
    }

    void OnRestored(uint32_t attempts, int64_t outageTicks) override
    {
        timeline.Restart(outageTicks);
        losses.push_back(TimeSpan{lostAt, lostAt + outageTicks});
        log.PrintLine("{\"stream\":\"restored\",\"time_ms\":" + FormatMs(lostAt + outageTicks) +
                      ",\"wall\":\"" + FormatWall(UnixMicrosNow()) + "\",\"attempts\":" +
                      std::to_string(attempts) + ",\"outage_ms\":" + FormatMs(outageTicks) + "}");
    }

private:
    static std::string JsonEscape(const std::string& text)
    {
        std::string out;
        for (char c : text) {
            if (c == '"' || c == '\\')
                out += '\\';
            if (static_cast<unsigned char>(c) >= 0x20)
                out += c;
        }
        return out;
    }

    bool ConfigureRegions(CKestBaseVideoProcessor& processor, std::vector<PreparedRegion>& regions,
                          std::string& error);
    bool StartSnapshots(const std::vector<PreparedRegion>& regions, const FrameFeed& feed,
                        std::string& error);
    bool ChoosePacing(CKestBaseVideoProcessor& processor,
                      const std::vector<PreparedRegion>& regions, const FrameFeed& feed);
    bool WaitForEvaluation(CKestBaseVideoProcessor& processor);
    void HandOver(CKestBaseVideoProcessor& processor, const FeedFrame& frame, int64_t t);
    bool Feed(CKestBaseVideoProcessor& processor, FrameFeed& feed, std::string& error);
    bool WriteTimelinePicture(std::string& error);

    const ToolOptions& options;
    EventLog log;
    Progress progress;
    CKestFeedTimeline timeline;
    std::unique_ptr<SnapshotWriter> snapshots;
    std::unique_ptr<ExactPacer> pacer; // only when scanning as fast as possible
    double speed = 0;
    InputSummary summary;
    std::vector<TimeSpan> losses;
    int64_t lostAt = 0;
    uint64_t sequence = 0;
};

void MotionCallbackEntry(int32_t, FrameTime time, int32_t state, uint64_t context)
{
    g_session->OnCallback(context, time, state);
}

bool Session::ConfigureRegions(CKestBaseVideoProcessor& processor,
                               std::vector<PreparedRegion>& regions, std::string& error)
{
    for (PreparedRegion& region : regions) {
        MotionRegionConfig config = RegionConfig(region.options, region.map, &MotionCallbackEntry,
                                                 log.AddRegion(region.options.id));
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

bool Session::StartSnapshots(const std::vector<PreparedRegion>& regions, const FrameFeed& feed,
                             std::string& error)
{
    if (options.snapshotDir.empty())
        return true;
    std::vector<SnapshotRegion> list;
    for (const PreparedRegion& region : regions) {
        SnapshotRegion s;
        s.id = region.options.id;
        s.intervalMs = region.options.intervalMs;
        s.grid = GridOf(region.options, feed.Width(), feed.Height());
        s.map = region.map;
        list.push_back(std::move(s));
    }
    snapshots.reset(new SnapshotWriter(options.snapshotDir, feed.Width(), feed.Height(),
                                       feed.FramesPerSecond(), std::move(list)));
    return snapshots->Start(error);
}

// Live sources are fed as their frames arrive, and --speed paces; otherwise
// the scan goes as fast as the library evaluates, waiting where exactness
// needs it.
bool Session::ChoosePacing(CKestBaseVideoProcessor& processor,
                           const std::vector<PreparedRegion>& regions, const FrameFeed& feed)
{
    speed = options.speed;
    if (feed.Live() || speed > 0)
        return true;
    EvaluationWait probe = {sizeof(EvaluationWait), 0};
    int32_t result = processor.SetParam(VP_PARAM_WAIT_FOR_EVALUATION, &probe);
    if (result == S_FALSE) {
        std::fprintf(stderr,
                     "kest-motion: this library cannot wait for evaluation; frames are paced at "
                     "%g x real time\n",
                     kSpeedWithoutWait);
        speed = kSpeedWithoutWait;
        return true;
    }
    uint32_t longest = 0;
    for (const PreparedRegion& r : regions)
        longest = std::max(longest, r.options.intervalMs);
    pacer.reset(new ExactPacer(longest));
    log.SetBuffered(true);
    return true;
}

bool Session::WaitForEvaluation(CKestBaseVideoProcessor& processor)
{
    EvaluationWait wait = {sizeof(EvaluationWait), 1000};
    for (;;) {
        int32_t result = processor.SetParam(VP_PARAM_WAIT_FOR_EVALUATION, &wait);
        if (result == S_OK) {
            pacer->Waited();
            log.Flush();
            return true;
        }
        if (result != VP_E_TIMEOUT || g_interrupted.load())
            return false;
    }
}

void Session::HandOver(CKestBaseVideoProcessor& processor, const FeedFrame& frame, int64_t t)
{
    if (pacer && pacer->WaitBefore(sequence, t))
        WaitForEvaluation(processor);
    if (snapshots)
        snapshots->Keep(sequence, t, frame.data, frame.pitch);
    log.NoteFrame(sequence, t, frame.arrivalUnixMicros);
    FrameTime time = t;
    processor.SetParam(VP_PARAM_FRAME_TIME, &time);
    bool taken = processor.ProcessFrame(frame.data, frame.length, frame.pitch) == S_OK;
    if (!taken)
        ++summary.refusedFrames;
    if (pacer) {
        if (taken)
            pacer->Fed(sequence, t);
        // A refused frame is not in the history the pacer follows: start
        // again from a state where everything is evaluated.
        if (!taken || pacer->WaitAfter())
            WaitForEvaluation(processor);
    }
    ++sequence;
}

// Returns false when the input ended badly (error set).
bool Session::Feed(CKestBaseVideoProcessor& processor, FrameFeed& feed, std::string& error)
{
    FeedFrame frame;
    const auto start = std::chrono::steady_clock::now();
    bool ok = true;
    while (!g_interrupted.load()) {
        FeedRead read = feed.Next(frame, error);
        if (read != FeedRead::kFrame) {
            ok = read == FeedRead::kEnd || g_interrupted.load();
            break;
        }
        int64_t t = timeline.Place(frame.sourceTicks);
        if (speed > 0) {
            auto due = std::chrono::duration<double>(double(t) / kTicksPerSecond / speed);
            std::this_thread::sleep_until(
                start + std::chrono::duration_cast<std::chrono::nanoseconds>(due));
        }
        HandOver(processor, frame, t);
        progress.Update(sequence, feed.FrameCount());
    }
    progress.Clear();
    return ok;
}

bool Session::WriteTimelinePicture(std::string& error)
{
    if (options.timelinePath.empty())
        return true;
    std::vector<TimelineRegion> regions;
    std::vector<int32_t> ids = log.RegionIds();
    for (size_t i = 0; i < ids.size(); ++i) {
        TimelineRegion r;
        r.id = ids[i];
        r.intervals = log.IntervalsOf(i);
        regions.push_back(std::move(r));
    }
    std::string title = "kest-motion: " + (options.demo ? std::string("demo") : options.input) +
                        ", " + std::to_string(summary.framesFed) + " frames, " +
                        FormatMs(summary.lastTime) + " ms";
    return WriteTimeline(options.timelinePath, title, regions, summary.lastTime, losses, error);
}

int Session::Run(FrameFeed& feed, std::vector<PreparedRegion>& regions)
{
    std::string error;
    if (!StartSnapshots(regions, feed, error))
        return Fail(kExitFailure, error);
    CKestBaseVideoProcessor* processor = CreateVideoProcessor();
    if (!processor)
        return Fail(kExitFailure, "the library could not create a processor");
    processor->Initialize(feed.Width(), feed.Height());
    bool configured = ConfigureRegions(*processor, regions, error);
    bool inputOk = true;
    if (configured) {
        ChoosePacing(*processor, regions, feed);
        inputOk = Feed(*processor, feed, error);
    }
    // Deleting the processor lets every worker finish its queued frames;
    // their last callbacks arrive before it returns.
    delete processor;
    size_t pictures = snapshots ? snapshots->Finish() : 0;
    if (!configured)
        return Fail(kExitFailure, error);
    summary.framesFed = sequence;
    summary.lastTime = timeline.LastTime();
    summary.timeGaps = timeline.Gaps();
    summary.timeBackwards = timeline.Backwards();
    feed.AddTo(summary);
    log.PrintSummary(summary);
    if (snapshots)
        std::fprintf(stderr, "kest-motion: %zu snapshot(s) in %s\n", pictures,
                     options.snapshotDir.c_str());
    std::string pictureError;
    if (!WriteTimelinePicture(pictureError))
        return Fail(kExitFailure, pictureError);
    if (g_interrupted.load())
        return Fail(kExitInterrupted, "interrupted");
    if (!inputOk)
        return Fail(kExitFailure, error);
    if (summary.refusedFrames != 0)
        return Fail(kExitFailure,
                    "the library did not take " + std::to_string(summary.refusedFrames) + " of " +
                        std::to_string(summary.framesFed) + " frames (out of memory?)");
    if (!feed.Live() && summary.decodeErrors + summary.corruptPackets != 0)
        return Fail(kExitFailure,
                    std::to_string(summary.decodeErrors + summary.corruptPackets) +
                        " packet(s) could not be decoded: the file is damaged or "
                        "truncated (the frames that could be decoded were processed)");
    if (sequence == 0)
        return Fail(kExitFailure, "'" + options.input + "' gave no video frame");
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

int Preview(const ToolOptions& options, FrameFeed& feed, const std::vector<PreparedRegion>& regions)
{
    FeedFrame frame;
    std::string error;
    if (feed.Next(frame, error) != FeedRead::kFrame)
        return Fail(kExitFailure, error.empty() ? "the input gave no frame" : error);
    std::vector<PreviewRegion> list;
    for (const PreparedRegion& region : regions) {
        PreviewRegion p;
        p.id = region.options.id;
        p.settings = region.options.text;
        p.grid = GridOf(region.options, feed.Width(), feed.Height());
        p.map = region.map;
        list.push_back(std::move(p));
    }
    std::string caption =
        "kest-motion preview: " + (options.demo ? std::string("demo") : options.input) + ", " +
        std::to_string(feed.Width()) + "x" + std::to_string(feed.Height()) + ", first frame";
    if (!WritePreview(options.previewPath, frame.data, frame.pitch, feed.Width(), feed.Height(),
                      list, caption, error))
        return Fail(kExitFailure, error);
    std::fprintf(stderr, "kest-motion: preview in %s\n", options.previewPath.c_str());
    return kExitOk;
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
    CatchInterrupts();
    Session session(options);
    g_session = &session;
    std::unique_ptr<FrameFeed> feed;
    if (options.demo)
        feed = MakeDemoFeed();
    else if (options.raw)
        feed = OpenRawFeed(options, error);
    else
        feed = OpenVideoFeed(options, g_interrupted, session, error);
    if (!feed)
        return g_interrupted.load() ? Fail(kExitInterrupted, "interrupted")
                                    : Fail(kExitFailure, error);
    if (!feed->Description().empty())
        std::fprintf(stderr, "%s\n", feed->Description().c_str());
    std::vector<PreparedRegion> regions;
    if (!PrepareRegions(options, feed->Width(), feed->Height(), regions, error))
        return Fail(kExitUsage, error);
    if (!options.previewPath.empty())
        return Preview(options, *feed, regions);
    return session.Run(*feed, regions);
}

} // namespace
} // namespace kest_tool

int main(int argc, char** argv)
{
    try {
        return kest_tool::Main(argc, argv);
    } catch (const std::bad_alloc&) {
        std::fprintf(stderr, "kest-motion: out of memory\n");
    } catch (const std::exception& e) {
        std::fprintf(stderr, "kest-motion: %s\n", e.what());
    }
    return 1;
}
