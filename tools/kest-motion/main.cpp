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
#include "block_tally.h"
#include "calibration.h"
#include "demo_scene.h"
#include "event_log.h"
#include "frame_feed.h"
#include "frame_intake.h"
#include "kest_feed.h"
#include "options.h"
#include "output_file.h"
#include "pictures.h"
#include "preview.h"
#include "region_map.h"
#include "region_report.h"
#include "region_setup.h"
#include "snapshot.h"
#include "web_link.h"
#include "web_server.h"

namespace kest_tool {
namespace {

const int kExitOk = 0;
const int kExitFailure = 1;
const int kExitUsage = 2;
const int kExitInterrupted = 130; // the shell's status for a program ended by SIGINT

// Without the wait for evaluation (an older library), frames are paced so
// that the workers keep up, as the tool always did.
const double kSpeedWithoutWait = 4;

// A scan's event lines are printed at the latest this many frames after the
// last of them was evaluated (they are printed in frame order once the
// library has caught up, at the latest here, where the scan waits for it).
const uint64_t kFramesBetweenFlushes = 64;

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

class Session;
Session* g_session = nullptr;

void MotionCallbackEntry(int32_t regionId, FrameTime time, int32_t state, uint64_t context);

class Session : public StreamListener, public kest_web::RegionChanger {
public:
    explicit Session(const ToolOptions& toolOptions)
        : options(toolOptions), log(stdout, toolOptions.quiet, toolOptions.live),
          progress(toolOptions.progress)
    {
    }

    int Run(FrameFeed& feed, std::vector<FittedRegion>& regions);

    // On the region's worker thread: a motion start comes with where the
    // library found the motion, read from its report of this evaluation.
    void OnCallback(uint64_t context, int64_t time, int32_t state)
    {
        if (!options.quiet)
            progress.Clear();
        FailingBlocks blocks;
        const FailingBlocks* where = nullptr;
        if (state != 0 && context < regionIds.size() &&
            ReadFailingBlocks(*processor, regionIds[context], blocks) == S_OK &&
            blocks.time == time)
            where = &blocks;
        log.OnEvent(context, time, state, where);
        if (state != 0 && snapshots)
            snapshots->OnMotionStart(context, time, where);
        if (web)
            web->Changed(context, time, state, where);
    }

    bool ReplaceRegion(uint64_t context, const RegionOptions& settings,
                       const std::vector<uint16_t>& map, std::string& error) override;

    void OnRetrying(const std::string& reason, double delaySeconds) override
    {
        std::fprintf(stderr, "kest-motion: %s; retrying in %g s\n", reason.c_str(), delaySeconds);
    }

    void OnLost(const std::string& reason, int64_t silentTicks) override
    {
        progress.Clear();
        lostAt = timeline.LastTime();
        log.OnStreamLost(lostAt, UnixMicrosNow(), reason, silentTicks);
    }

    // The first frame after the outage is placed the outage after the last
    // one before it, and compared with nothing from before it: the library
    // starts its history and queues again (its regions keep their states).
    void OnRestored(uint32_t attempts, int64_t outageTicks) override
    {
        timeline.Restart(outageTicks);
        const int64_t restoredAt = KestWrappingAdd(lostAt, outageTicks);
        losses.push_back(TimeSpan{lostAt, restoredAt});
        log.OnStreamRestored(restoredAt, UnixMicrosNow(), attempts, outageTicks);
        if (processor)
            processor->Reset();
    }

private:
    bool ConfigureRegions(CKestBaseVideoProcessor& processor, std::vector<FittedRegion>& regions,
                          std::string& error);
    std::vector<SnapshotRegion> SnapshotRegions(const std::vector<FittedRegion>& regions) const;
    bool StartSnapshots(const std::vector<FittedRegion>& regions, const FrameFeed& feed,
                        std::string& error);
    bool ChangeSize(CKestBaseVideoProcessor& processor, const FeedFrame& frame, int64_t t,
                    std::string& error);
    void ChoosePacing(const FrameFeed& feed);
    void HandOver(const FeedFrame& frame, int64_t t);
    bool Feed(CKestBaseVideoProcessor& processor, FrameFeed& feed, std::string& error);
    bool WriteTimelinePicture(std::string& error);
    bool StartWeb(const FrameFeed& feed, std::string& error);
    void StopWeb();
    void CountFailingBlocks(CKestBaseVideoProcessor& processor);
    bool WriteHeatmapPicture(std::string& error);
    void CountPicture(bool drawn, const std::string& error);

    const ToolOptions& options;
    CKestBaseVideoProcessor* processor = nullptr;
    std::vector<int32_t> regionIds; // by context
    std::vector<uint64_t> contexts; // by region
    std::vector<RegionOptions> regionOptions;
    uint32_t width = 0; // of the frames the processor takes now
    uint32_t height = 0;
    EventLog log;
    Progress progress;
    CKestFeedTimeline timeline;
    std::unique_ptr<SnapshotWriter> snapshots;
    std::vector<FittedRegion> current; // the regions as the processor has them
    std::shared_ptr<ToolCamera> web;
    std::unique_ptr<kest_web::WebServer> webServer;
    std::unique_ptr<FrameIntake> intake;
    int64_t lastTime = 0; // the time of the frame handed over last
    double speed = 0;
    InputSummary summary;
    std::vector<TimeSpan> losses;
    int64_t lostAt = 0;
    // --heatmap: each region's failing blocks over the run, and the first
    // frame to draw them over. The grids are the first frame's: evaluations
    // at another frame size are not counted.
    std::vector<BlockTally> tallies;
    std::vector<std::string> regionTexts;
    std::vector<uint8_t> firstFrame;
    uint32_t firstPitch = 0;
    uint32_t firstWidth = 0;
    uint32_t firstHeight = 0;
};

void MotionCallbackEntry(int32_t, FrameTime time, int32_t state, uint64_t context)
{
    g_session->OnCallback(context, time, state);
}

bool Session::ConfigureRegions(CKestBaseVideoProcessor& processor,
                               std::vector<FittedRegion>& regions, std::string& error)
{
    for (const FittedRegion& region : regions) {
        contexts.push_back(log.AddRegion(region.options.id));
        regionIds.push_back(region.options.id);
        regionOptions.push_back(region.options);
    }
    current = regions;
    std::string warning;
    if (!SetUpRegions(processor, regions, &MotionCallbackEntry, contexts, warning, error))
        return false;
    if (!warning.empty())
        std::fprintf(stderr, "kest-motion: %s\n", warning.c_str());
    return true;
}

std::vector<SnapshotRegion> Session::SnapshotRegions(const std::vector<FittedRegion>& regions) const
{
    std::vector<SnapshotRegion> list;
    for (const FittedRegion& region : regions) {
        SnapshotRegion s;
        s.id = region.options.id;
        s.intervalMs = region.options.intervalMs;
        s.grid = GridOf(region.options, width, height);
        s.map = region.map;
        list.push_back(std::move(s));
    }
    return list;
}

bool Session::StartSnapshots(const std::vector<FittedRegion>& regions, const FrameFeed& feed,
                             std::string& error)
{
    if (options.snapshotDir.empty())
        return true;
    snapshots.reset(new SnapshotWriter(options.snapshotDir, width, height, feed.FramesPerSecond(),
                                       SnapshotRegions(regions)));
    return snapshots->Start(error);
}

std::string SizeText(uint32_t width, uint32_t height)
{
    return std::to_string(width) + "x" + std::to_string(height);
}

// A stream whose frames change their size: the library starts again at the
// new size (every region ends there, after its queued evaluations, and
// starts again as still), and the regions are fitted to its grid; one that
// does not fit it is not watched at that size, and the others go on. A
// region in motion ends its motion here, since the library forgets it.
bool Session::ChangeSize(CKestBaseVideoProcessor& processor, const FeedFrame& frame, int64_t t,
                         std::string& error)
{
    if (intake->Scanning())
        intake->WaitForEvaluation(VP_WAIT_FOREVER);
    const uint64_t sequence = intake->Handed();
    progress.Clear();
    std::fprintf(stderr,
                 "kest-motion: frame %llu at %s ms: the frame size changed from %s to %s; the "
                 "regions start again at the new size\n",
                 (unsigned long long)sequence, FormatMs(t).c_str(), SizeText(width, height).c_str(),
                 SizeText(frame.width, frame.height).c_str());
    width = frame.width;
    height = frame.height;
    ++summary.sizeChanges;
    if (summary.sizes.size() < kSizesListed)
        summary.sizes.push_back(SizeSpan{sequence, width, height});
    std::vector<FittedRegion> fitted = FitRegions(regionOptions, width, height);
    const std::vector<FittedSetup> setups =
        StartAtSize(processor, width, height, fitted, &MotionCallbackEntry, contexts);
    log.Flush();
    for (size_t i = 0; i < fitted.size(); ++i) {
        log.EndMotion(contexts[i], sequence, t, "frame size changed");
        log.SetWatched(contexts[i], fitted[i].fits, sequence);
        if (!fitted[i].fits)
            std::fprintf(stderr, "kest-motion: --region id=%d is not watched at %s: %s\n",
                         fitted[i].options.id, SizeText(width, height).c_str(),
                         fitted[i].why.substr(fitted[i].why.find(": ") + 2).c_str());
    }
    if (snapshots)
        snapshots->SetSize(width, height, SnapshotRegions(fitted));
    if (web)
        web->SizeChanged(width, height, fitted);
    current = fitted;
    std::string warning;
    return CheckSetups(fitted, setups, warning, error);
}

// A change from the web page, between two frames: the region starts again
// with its new settings (as still, without a callback: one that was in
// motion ends its motion here), and the snapshots draw its new map.
bool Session::ReplaceRegion(uint64_t context, const RegionOptions& settings,
                            const std::vector<uint16_t>& map, std::string& error)
{
    const RegionSetup setup =
        SetUpRegion(*processor, settings, map, &MotionCallbackEntry, contexts[context]);
    if (!RegionTaken(setup)) {
        SetUpRegion(*processor, current[context].options, current[context].map,
                    &MotionCallbackEntry, contexts[context]);
        error = "the library refused the region's new settings (" + RefusalCode(setup) +
                "); it goes on as it was";
        return false;
    }
    const uint64_t sequence = intake->Handed();
    if (sequence > 0)
        log.EndMotion(context, sequence - 1, lastTime, "region changed on the web page");
    current[context].options = settings;
    current[context].map = map;
    current[context].fits = true;
    if (snapshots)
        snapshots->SetSize(width, height, SnapshotRegions(current));
    return true;
}

// Live sources are fed as their frames arrive, and --speed paces; otherwise
// the scan goes as fast as the library evaluates, with its lossless intake:
// the library waits where going on would lose an evaluation, and decoding
// and detection overlap everywhere else. The event lines wait for the
// library's evaluation and are printed in frame order whenever it has caught
// up, at the latest kFramesBetweenFlushes frames after the last time.
void Session::ChoosePacing(const FrameFeed& feed)
{
    speed = options.speed;
    if (feed.Live() || speed > 0)
        return;
    // The heatmap counts every evaluation, read after each frame's.
    if (!intake->StartScan(!options.heatmapPath.empty())) {
        std::fprintf(stderr,
                     "kest-motion: this library cannot wait for evaluation; frames are paced at "
                     "%g x real time\n",
                     kSpeedWithoutWait);
        speed = kSpeedWithoutWait;
        return;
    }
    intake->OnEvaluated([this] { log.Flush(); });
    log.SetBuffered(true);
}

// A callback names its frame by time alone, and the log and the snapshots
// take the newest frame with that time; the intake keeps that name
// unambiguous in a scan.
void Session::HandOver(const FeedFrame& frame, int64_t t)
{
    intake->BeforeFrame(t);
    const uint64_t sequence = intake->Handed();
    if (snapshots)
        snapshots->Keep(sequence, t, frame.data, frame.pitch);
    if (!tallies.empty() && firstFrame.empty()) {
        firstFrame.assign(frame.data, frame.data + frame.length);
        firstPitch = frame.pitch;
    }
    log.NoteFrame(sequence, t, frame.arrivalUnixMicros);
    if (intake->HandOver(frame.data, frame.length, frame.pitch, t) != S_OK)
        ++summary.refusedFrames;
    lastTime = t;
    // A live frame's moment is when its data came; a recorded one's, when it
    // is handed over (paced, it waits for its time after it was decoded).
    if (web)
        web->FrameHandedOver(
            *processor, frame.data, frame.pitch, frame.width, frame.height,
            kest_web::FrameStamp{sequence, t,
                                 options.live ? frame.arrivalUnixMicros : UnixMicrosNow()});
    intake->KeepWithin(kFramesBetweenFlushes);
    CountFailingBlocks(*processor);
}

// After a wait for every evaluation each report read is the frame's own; a
// live or paced run counts the evaluations it finds between frames.
void Session::CountFailingBlocks(CKestBaseVideoProcessor& processor)
{
    if (width != firstWidth || height != firstHeight)
        return;
    for (BlockTally& tally : tallies)
        tally.Count(processor);
}

bool Session::WriteHeatmapPicture(std::string& error)
{
    if (firstFrame.empty()) {
        error = "--heatmap: no frame to draw on";
        return false;
    }
    std::vector<HeatmapRegion> regions;
    for (size_t i = 0; i < tallies.size(); ++i) {
        const BlockTally& tally = tallies[i];
        HeatmapRegion r;
        r.id = tally.RegionId();
        r.settings = regionTexts[i];
        r.grid = tally.Grid();
        r.map = tally.Map();
        r.evaluations = tally.Evaluations();
        for (uint32_t row = 0; row < r.grid.rows; ++row)
            for (uint32_t column = 0; column < r.grid.columns; ++column)
                r.failures.push_back(tally.Failures(row, column));
        regions.push_back(std::move(r));
    }
    const std::string caption = "kest-motion heatmap: " + options.input + ", " +
                                std::to_string(firstWidth) + "x" + std::to_string(firstHeight) +
                                ", " + std::to_string(summary.framesFed) + " frames";
    if (!WriteHeatmap(options.heatmapPath, firstFrame.data(), firstPitch, firstWidth, firstHeight,
                      regions, caption, error))
        return false;
    std::fprintf(stderr, "kest-motion: heatmap in %s\n", options.heatmapPath.c_str());
    return true;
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
        if ((frame.width != width || frame.height != height) &&
            !ChangeSize(processor, frame, t, error)) {
            ok = false;
            break;
        }
        if (speed > 0) {
            auto due = std::chrono::duration<double>(double(t) / VP_TICKS_PER_SECOND / speed);
            std::this_thread::sleep_until(
                start + std::chrono::duration_cast<std::chrono::nanoseconds>(due));
        }
        HandOver(frame, t);
        progress.Update(intake->Handed(), feed.FrameCount());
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

bool Session::StartWeb(const FrameFeed& feed, std::string& error)
{
    if (!options.http)
        return true;
    kest_web::ServerOptions server;
    server.address = options.httpAddress;
    server.port = options.httpPort;
    if (!options.httpSecretHashFile.empty() &&
        !ReadSecretHash(options.httpSecretHashFile, server.secretHash, error))
        return false;
    web = std::make_shared<ToolCamera>(options, *this);
    web->Start(feed.Description().empty() ? options.input : feed.Description(), feed.Live(), width,
               height, current);
    webServer.reset(new kest_web::WebServer(server, {web}));
    if (!webServer->Start(error)) {
        error = "--http: " + error;
        return false;
    }
    progress.Clear();
    std::fprintf(stderr, "kest-motion: web page at %s\n", webServer->Url().c_str());
    return true;
}

// Before the processor goes: no change is waited for any more, and no
// request is served.
void Session::StopWeb()
{
    if (web)
        web->Finish();
    if (webServer)
        webServer->Stop();
}

// A picture drawn once the scan has ended counts beside the snapshots.
void Session::CountPicture(bool drawn, const std::string& error)
{
    if (!drawn)
        std::fprintf(stderr, "kest-motion: %s\n", error.c_str());
    ++(drawn ? summary.picturesWritten : summary.picturesFailed);
}

int Session::Run(FrameFeed& feed, std::vector<FittedRegion>& regions)
{
    std::string error;
    width = feed.Width();
    height = feed.Height();
    summary.sizes.push_back(SizeSpan{0, width, height});
    firstWidth = width;
    firstHeight = height;
    if (!StartSnapshots(regions, feed, error))
        return Fail(kExitFailure, error);
    processor = CreateVideoProcessor();
    if (!processor)
        return Fail(kExitFailure, "the library could not create a processor");
    processor->Initialize(width, height);
    intake.reset(new FrameIntake(*processor, g_interrupted));
    bool configured = ConfigureRegions(*processor, regions, error) && StartWeb(feed, error);
    if (!options.heatmapPath.empty())
        for (const FittedRegion& region : regions) {
            tallies.emplace_back(region.options.id, GridOf(region.options, width, height),
                                 region.map);
            regionTexts.push_back(region.options.text);
        }
    bool inputOk = true;
    if (configured) {
        ChoosePacing(feed);
        inputOk = Feed(*processor, feed, error);
        if (!tallies.empty() && intake->WaitForEvaluation(VP_WAIT_FOREVER))
            CountFailingBlocks(*processor);
    }
    StopWeb();
    const uint64_t sequence = intake->Handed();
    // Deleting the processor lets every worker finish its queued frames;
    // their last callbacks arrive before it returns.
    delete processor;
    processor = nullptr;
    const SnapshotWriter::Counts shots = snapshots ? snapshots->Finish() : SnapshotWriter::Counts();
    if (!configured)
        return Fail(kExitFailure, error);
    summary.framesFed = sequence;
    summary.lastTime = timeline.LastTime();
    summary.timeGaps = timeline.Gaps();
    summary.timeBackwards = timeline.Backwards();
    feed.AddTo(summary);
    summary.pictures = snapshots || !options.timelinePath.empty() || !options.heatmapPath.empty();
    summary.picturesWritten = shots.written;
    summary.picturesFailed = shots.failed;
    std::string pictureError;
    if (!options.timelinePath.empty())
        CountPicture(WriteTimelinePicture(pictureError), pictureError);
    if (!options.heatmapPath.empty())
        CountPicture(WriteHeatmapPicture(pictureError), pictureError);
    log.PrintSummary(summary);
    if (snapshots)
        std::fprintf(stderr, "kest-motion: %zu snapshot(s) in %s\n", shots.written,
                     options.snapshotDir.c_str());
    if (g_interrupted.load())
        return Fail(kExitInterrupted, "interrupted");
    // A picture that could not be written fails the run, after the scan.
    if (summary.picturesFailed != 0 && inputOk) {
        inputOk = false;
        error = std::to_string(summary.picturesFailed) + " picture(s) could not be written";
    }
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

// Every picture's folder takes files before any input is opened, so that a
// run does not find out after its frames.
bool CheckOutputs(const ToolOptions& options, std::string& error)
{
    return (options.snapshotDir.empty() ||
            CheckOutputFolder("--snapshots", options.snapshotDir, error)) &&
           (options.timelinePath.empty() ||
            CheckOutputFile("--timeline", options.timelinePath, error)) &&
           (options.previewPath.empty() ||
            CheckOutputFile("--preview", options.previewPath, error)) &&
           (options.heatmapPath.empty() ||
            CheckOutputFile("--heatmap", options.heatmapPath, error)) &&
           (!options.calibrate ||
            (CheckOutputFile("calibrate --output", options.calibrationMap, error) &&
             CheckOutputFile("calibrate --picture", options.calibrationPicture, error)));
}

int Main(int argc, char** argv)
{
    ToolOptions options;
    std::string error;
    switch (ParseArguments(argc, argv, options, error)) {
    case ParseResult::kHelp:
        std::fputs(UsageText(options.calibrate).c_str(), stdout);
        return kExitOk;
    case ParseResult::kError:
        return Fail(kExitUsage, error);
    case ParseResult::kRun:
        break;
    }
    if (options.hashPassword)
        return HashPasswordMain();
    if (!CheckOutputs(options, error))
        return Fail(kExitFailure, error);
    CatchInterrupts();
    Session session(options);
    g_session = &session;
    if (options.calibrate)
        return RunCalibration(options, g_interrupted, session);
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
    std::vector<FittedRegion> regions;
    if (!PrepareRegions(options, feed->Width(), feed->Height(), regions, error))
        return Fail(kExitUsage, error);
    if (!options.previewPath.empty()) {
        std::string pictureError;
        if (!WritePreviewPicture(options, *feed, regions, g_interrupted, pictureError))
            return g_interrupted.load() ? Fail(kExitInterrupted, "interrupted")
                                        : Fail(kExitFailure, pictureError);
        std::fprintf(stderr, "kest-motion: preview in %s\n", options.previewPath.c_str());
        return kExitOk;
    }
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
