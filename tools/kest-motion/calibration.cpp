/*
 * Fits one region's sensitivity map to a recording by measuring it repeatedly. Run opens the input
 * once for its size and prepares the region. Then it alternates two steps: RunPass replays the
 * whole input and counts each block's failures, and RaiseFailingBlocks raises or ignores the
 * blocks that failed too often. The loop ends when a pass changes no block or the pass limit is
 * reached, and Write stores the map and a picture based on the first frame.
 */
#include "calibration.h"

#include <algorithm>
#include <cstdio>
#include <memory>
#include <sstream>

#include "block_tally.h"
#include "kest_feed.h"
#include "output_file.h"
#include "pictures.h"
#include "region_setup.h"

namespace kest_tool {
namespace {

const int kExitOk = 0;
const int kExitFailure = 1;
const int kExitUsage = 2;
// 128 + 2, the shell's usual code for a program ended by SIGINT.
const int kExitInterrupted = 130;

// Passes enough for every step from threshold 0 to the largest, and the
// pass that finds nothing left to change.
const uint32_t kMostPasses = VP_THRESHOLD_MAX / kThresholdStep + 2;

// SetUpRegions takes a motion callback, but the counts come from the reports that the tally reads,
// so motion calls do nothing here.
void IgnoreMotion(int32_t, FrameTime, int32_t, uint64_t) {}

int Fail(int code, const std::string& message)
{
    std::fprintf(stderr, "kest-motion calibrate: %s\n", message.c_str());
    return code;
}

// One pass: the region with the map over the whole input, every evaluation
// waited for and counted. The first frame is kept for the picture.
struct Pass {
    uint64_t frames = 0;
    // One count per block, row by row like the map; filled only when the pass reaches the end of
    // the input.
    std::vector<uint32_t> failures;
    uint64_t evaluations = 0;
};

class Calibration {
public:
    Calibration(const ToolOptions& o, const std::atomic<bool>& stop, StreamListener& l)
        : options(o), interrupted(stop), listener(l)
    {
    }

    int Run();

private:
    std::unique_ptr<FrameFeed> Open(std::string& error);
    bool RunPass(const std::vector<uint16_t>& map, Pass& pass, std::string& error);
    bool Write(const std::vector<uint16_t>& map, uint32_t passes, const Pass& last,
               std::string& error);
    std::string Summary(const std::vector<uint16_t>& map, uint32_t passes, const Pass& last) const;

    const ToolOptions& options;
    const std::atomic<bool>& interrupted;
    StreamListener& listener;
    // Keeps the map the run started from; passes measure copies, and Summary compares against it.
    FittedRegion region;
    BlockGrid grid;
    uint32_t width = 0, height = 0;
    std::vector<uint8_t> firstFrame;
    uint32_t firstPitch = 0;
};

std::unique_ptr<FrameFeed> Calibration::Open(std::string& error)
{
    if (options.raw)
        return OpenRawFeed(options, error);
    return OpenVideoFeed(options, interrupted, listener, error);
}

// Returns false with error set on failure, but on interruption without a message of its own, so
// Run looks at the flag first. Feed, processor, timeline and tally are new each time, so no pass
// carries their state into the next.
bool Calibration::RunPass(const std::vector<uint16_t>& map, Pass& pass, std::string& error)
{
    std::unique_ptr<FrameFeed> feed = Open(error);
    if (!feed)
        return false;
    std::unique_ptr<CKestBaseVideoProcessor> processor(CreateVideoProcessor());
    if (!processor) {
        error = "the library could not create a processor";
        return false;
    }
    processor->Initialize(width, height);
    FittedRegion measured = region;
    measured.map = map;
    std::string warning;
    if (!SetUpRegions(*processor, {measured}, &IgnoreMotion, {0}, warning, error))
        return false;
    BlockTally tally(region.options.id, grid, map);
    CKestFeedTimeline timeline;
    const EvaluationWait wait = {sizeof wait, VP_WAIT_FOREVER};
    FeedFrame frame;
    for (;;) {
        if (interrupted.load())
            return false;
        const FeedRead read = feed->Next(frame, error);
        if (read == FeedRead::kError)
            return false;
        if (read == FeedRead::kEnd)
            break;
        // The map is one grid's: footage whose frames change their size has
        // no one map.
        if (frame.width != width || frame.height != height) {
            error = "the frame size changed from " + std::to_string(width) + "x" +
                    std::to_string(height) + " to " + std::to_string(frame.width) + "x" +
                    std::to_string(frame.height) + " at frame " + std::to_string(pass.frames) +
                    "; calibrate measures footage of one size";
            return false;
        }
        // Empty only until the first frame of the first pass, so later passes keep the same
        // picture.
        if (firstFrame.empty()) {
            firstFrame.assign(frame.data, frame.data + frame.length);
            firstPitch = frame.pitch;
        }
        FrameTime t = timeline.Place(frame.sourceTicks);
        processor->SetParam(VP_PARAM_FRAME_TIME, &t);
        processor->ProcessFrame(frame.data, frame.length, frame.pitch);
        // Waiting after each frame and before Count makes sure that no evaluation is passed over
        // before its report is read.
        if (processor->SetParam(VP_PARAM_WAIT_FOR_EVALUATION, &wait) != S_OK) {
            error = "this library cannot wait for its evaluations";
            return false;
        }
        tally.Count(*processor);
        ++pass.frames;
    }
    pass.evaluations = tally.Evaluations();
    // Same index as the map, row * columns + column, so RaiseFailingBlocks can walk both together:
    // with 10 columns, row 2, column 3 is entry 23.
    pass.failures.assign(grid.Blocks(), 0);
    for (uint32_t r = 0; r < grid.rows; ++r)
        for (uint32_t c = 0; c < grid.columns; ++c)
            pass.failures[size_t(r) * grid.columns + c] = tally.Failures(r, c);
    return true;
}

std::string Calibration::Summary(const std::vector<uint16_t>& map, uint32_t passes,
                                 const Pass& last) const
{
    // Blocks are judged against the starting map: one raised several times counts once, one raised
    // and then ignored counts only as ignored, and one not tested at the start counts nowhere.
    uint64_t raised = 0, ignored = 0, tested = 0;
    for (size_t b = 0; b < map.size(); ++b) {
        const bool wasTested = VP_ENTRY_TESTED(region.map[b]);
        tested += wasTested ? 1 : 0;
        if (wasTested && !VP_ENTRY_TESTED(map[b]))
            ++ignored;
        else if (wasTested && (map[b] >> 8) > (region.map[b] >> 8))
            ++raised;
    }
    return std::to_string(last.evaluations) + " evaluations of " + std::to_string(last.frames) +
           " frames, " + std::to_string(passes) + " passes: " + std::to_string(raised) +
           " blocks raised, " + std::to_string(ignored) + " ignored, of " + std::to_string(tested) +
           " tested";
}

bool Calibration::Write(const std::vector<uint16_t>& map, uint32_t passes, const Pass& last,
                        std::string& error)
{
    const std::string summary = Summary(map, passes, last);
    const std::vector<std::string> comments = {
        "kest-motion calibrate " + options.input, "region " + region.options.text,
        summary + "; a block may fail in " + std::to_string(AllowedFailures(last.evaluations)) +
            " of them"};
    if (!WriteFileWhole(options.calibrationMap,
                        MapFileText(map, grid, region.options.threshold, comments), error))
        return false;
    const std::string caption = "kest-motion calibrate: " + options.input + ", " +
                                std::to_string(width) + "x" + std::to_string(height) +
                                ", first frame";
    return WriteCalibration(options.calibrationPicture, firstFrame.data(), firstPitch, width,
                            height, grid, map, region.options.threshold, caption, summary, error);
}

int Calibration::Run()
{
    if (options.input == "-")
        return Fail(kExitUsage, "reads its input more than once: give a file, not '-'");
    std::string error;
    std::unique_ptr<FrameFeed> probe = Open(error);
    if (!probe)
        return Fail(kExitFailure, error);
    width = probe->Width();
    height = probe->Height();
    if (!probe->Description().empty())
        std::fprintf(stderr, "%s\n", probe->Description().c_str());
    probe.reset();
    std::vector<FittedRegion> prepared;
    if (!PrepareRegions(options, width, height, prepared, error))
        return Fail(kExitUsage, error);
    // Only the first prepared region is calibrated.
    region = prepared[0];
    grid = GridOf(region.options, width, height);
    std::vector<uint16_t> map = region.map;
    Pass pass;
    uint32_t passes = 0;
    // changed starts true, so at least one pass runs. When a pass changes nothing, the map is the
    // one just measured and pass holds its counts, which Write then reports.
    for (bool changed = true; changed && passes < kMostPasses;) {
        pass = Pass();
        if (!RunPass(map, pass, error))
            return interrupted.load() ? Fail(kExitInterrupted, "interrupted")
                                      : Fail(kExitFailure, error);
        ++passes;
        // Checked before anything is written: without a frame there is no picture to draw on and
        // nothing was measured.
        if (pass.frames == 0)
            return Fail(kExitFailure, "'" + options.input + "' gave no video frame");
        changed = RaiseFailingBlocks(map, pass.failures, AllowedFailures(pass.evaluations)) > 0;
        if (!options.quiet)
            std::fprintf(stderr, "kest-motion calibrate: pass %u: %s\n", passes,
                         Summary(map, passes, pass).c_str());
    }
    if (!Write(map, passes, pass, error))
        return Fail(kExitFailure, error);
    std::fprintf(stderr, "kest-motion calibrate: %s; map in %s, picture in %s\n",
                 Summary(map, passes, pass).c_str(), options.calibrationMap.c_str(),
                 options.calibrationPicture.c_str());
    return kExitOk;
}

} // namespace

uint32_t AllowedFailures(uint64_t evaluations)
{
    // One in a hundred, rounded down: 250 evaluations allow 2 failures, and fewer than 100 allow
    // none.
    return uint32_t(evaluations / 100);
}

// An entry holds the threshold in its high byte and the radius in its low byte: 0x1403 is
// threshold 20, radius 3. The radius is kept while the threshold goes up one step, capped at the
// largest; a block already there becomes ignored. Blocks not tested are skipped. failures needs a
// count for each map entry. The result is the number of entries changed, 0 once the map has
// settled.
uint32_t RaiseFailingBlocks(std::vector<uint16_t>& map, const std::vector<uint32_t>& failures,
                            uint32_t allowed)
{
    uint32_t changed = 0;
    for (size_t b = 0; b < map.size(); ++b) {
        if (!VP_ENTRY_TESTED(map[b]) || failures[b] <= allowed)
            continue;
        const uint32_t radius = map[b] & 0xFFu, threshold = map[b] >> 8;
        map[b] = threshold >= VP_THRESHOLD_MAX
                     ? VP_IGNORED_ENTRY
                     : VP_SENSITIVITY_ENTRY(radius, std::min<uint32_t>(threshold + kThresholdStep,
                                                                       VP_THRESHOLD_MAX));
        ++changed;
    }
    return changed;
}

// With a region threshold of 20, entry 0x1403 is written as 3, 0x1E03 as 3/30, and one that is not
// tested as a dash. The threshold is left out where it equals the region's own, so the text has to
// be read with the same region threshold.
std::string MapFileText(const std::vector<uint16_t>& map, const BlockGrid& grid,
                        uint32_t regionThreshold, const std::vector<std::string>& comments)
{
    std::ostringstream text;
    for (const std::string& line : comments)
        text << "# " << line << "\n";
    for (uint32_t r = 0; r < grid.rows; ++r) {
        for (uint32_t c = 0; c < grid.columns; ++c) {
            const uint16_t entry = map[size_t(r) * grid.columns + c];
            text << (c ? " " : "");
            if (!VP_ENTRY_TESTED(entry))
                text << "-";
            else if ((entry >> 8) == regionThreshold)
                text << (entry & 0xFFu);
            else
                text << (entry & 0xFFu) << "/" << (entry >> 8);
        }
        text << "\n";
    }
    return text.str();
}

int RunCalibration(const ToolOptions& options, const std::atomic<bool>& interrupted,
                   StreamListener& listener)
{
    Calibration calibration(options, interrupted, listener);
    return calibration.Run();
}

} // namespace kest_tool
