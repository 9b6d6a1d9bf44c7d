/*
 * Draws the input's first frame with the blocks that failed each region's first comparison.
 * WritePreviewPicture copies that frame, then feeds it and the following ones to a processor of
 * its own, waiting for the evaluation after each. After a wait, the failing blocks of the regions
 * still open are read into the list of PreviewRegion that the picture is drawn from. Feeding stops
 * when no region is open, or earlier when the input ends, the frame size changes or the frame
 * limit is reached; notes then say why a region has no blocks.
 */
#include "preview.h"

#include <cstdio>

#include "kest_feed.h"
#include "pictures.h"
#include "region_map.h"
#include "region_report.h"

namespace kest_tool {
namespace {

// The first comparison of a region comes with the first frame an interval
// after the first one (at most a second); this many frames is far more.
const uint64_t kPreviewFrameLimit = 2000;

// Results are read from the processor after each wait, so the callback has nothing to do.
void IgnoreCallback(int32_t, FrameTime, int32_t, uint64_t) {}

struct FedFrame {
    uint64_t index;
    int64_t time;
};

// Searches from the newest frame back, so of two frames with equal times the later one wins. A
// time that is not in the list gives 0.
uint64_t IndexOf(const std::vector<FedFrame>& fed, int64_t time)
{
    for (auto it = fed.rbegin(); it != fed.rend(); ++it)
        if (it->time == time)
            return it->index;
    return 0;
}

class FirstComparisons {
public:
    explicit FirstComparisons(std::vector<PreviewRegion>& list) : regions(list) {}

    // Sets up the regions; false with a note in every region when the
    // library cannot compare them for the preview.
    bool Start(const std::vector<FittedRegion>& prepared, uint32_t width, uint32_t height,
               std::string& error);
    // Hands one frame over and waits for its evaluation; false once every
    // region has compared or the library cannot wait.
    bool Feed(const FeedFrame& frame);
    // Notes why the regions still without a comparison have none: the
    // input ended, or its frames changed their size.
    void Finish(bool sizeChanged);

    ~FirstComparisons() { delete processor; }

private:
    bool AllCompared() const;
    void NoteFor(const std::string& note);

    // Refers to the caller's list, which must outlive this object.
    std::vector<PreviewRegion>& regions;
    CKestBaseVideoProcessor* processor = nullptr;
    CKestFeedTimeline timeline;
    std::vector<FedFrame> fed;
};

void FirstComparisons::NoteFor(const std::string& note)
{
    // A note already set stays, so the first reason wins: Finish does not replace one from Feed.
    for (PreviewRegion& r : regions)
        if (!r.compared && r.note.empty())
            r.note = note;
}

bool FirstComparisons::Start(const std::vector<FittedRegion>& prepared, uint32_t width,
                             uint32_t height, std::string& error)
{
    processor = CreateVideoProcessor();
    if (!processor) {
        error = "the library could not create a processor";
        return false;
    }
    processor->Initialize(width, height);
    std::vector<uint64_t> contexts;
    for (size_t i = 0; i < prepared.size(); ++i)
        contexts.push_back(i);
    std::string warning;
    if (!SetUpRegions(*processor, prepared, &IgnoreCallback, contexts, warning, error))
        return false;
    // A warning is only printed and the preview goes on; an error ends it without a picture.
    if (!warning.empty())
        std::fprintf(stderr, "kest-motion: %s\n", warning.c_str());
    return true;
}

bool FirstComparisons::AllCompared() const
{
    for (const PreviewRegion& r : regions)
        if (!r.compared)
            return false;
    return true;
}

bool FirstComparisons::Feed(const FeedFrame& frame)
{
    const int64_t t = timeline.Place(frame.sourceTicks);
    // The size before the push is the frame's index: 0 for the first frame, 1 for the second. The
    // frame is noted before the reads below, which look up its index by time.
    fed.push_back(FedFrame{fed.size(), t});
    FrameTime time = t;
    processor->SetParam(VP_PARAM_FRAME_TIME, &time);
    processor->ProcessFrame(frame.data, frame.length, frame.pitch);
    // Without this wait the reads below could come before the frame's evaluation, and a later
    // comparison could pass for the first.
    EvaluationWait wait = {sizeof(EvaluationWait), VP_WAIT_FOREVER};
    if (processor->SetParam(VP_PARAM_WAIT_FOR_EVALUATION, &wait) != S_OK) {
        NoteFor("this library cannot wait for its comparisons");
        return false;
    }
    // A region that has compared is not read again, since a later report would replace the blocks
    // of its first comparison.
    for (PreviewRegion& r : regions) {
        if (r.compared)
            continue;
        const int32_t result = ReadFailingBlocks(*processor, r.id, r.blocks);
        // Counting the region as compared lets AllCompared end the feeding; its note tells why it
        // has no blocks.
        if (result != S_OK) {
            r.note = "failing blocks not reported by this library";
            r.compared = true; // nothing more to learn
            r.reported = false;
        } else if (r.blocks.time != INT64_MAX) {
            // Any time but INT64_MAX marks a comparison made; until then the region stays open for
            // the next frame.
            r.compared = true;
            r.reported = true;
            r.comparedFrame = IndexOf(fed, r.blocks.time);
        }
    }
    // With the limit at 2000, the call for the 2000th frame returns false even if regions are
    // still open.
    return !AllCompared() && fed.size() < kPreviewFrameLimit;
}

void FirstComparisons::Finish(bool sizeChanged)
{
    // A size change is named ahead of the frame limit, and the end of the input is what remains.
    NoteFor(sizeChanged ? "no comparison before the frame size changed"
            : fed.size() >= kPreviewFrameLimit
                ? "no comparison in the first " + std::to_string(kPreviewFrameLimit) + " frames"
                : "no comparison before the input ended");
}

std::vector<PreviewRegion> PreviewRegions(const std::vector<FittedRegion>& regions, uint32_t width,
                                          uint32_t height)
{
    std::vector<PreviewRegion> list;
    for (const FittedRegion& region : regions) {
        PreviewRegion p;
        p.id = region.options.id;
        p.settings = region.options.text;
        p.grid = GridOf(region.options, width, height);
        p.map = region.map;
        list.push_back(std::move(p));
    }
    return list;
}

} // namespace

bool WritePreviewPicture(const ToolOptions& options, FrameFeed& feed,
                         const std::vector<FittedRegion>& regions,
                         const std::atomic<bool>& interrupted, std::string& error)
{
    FeedFrame frame;
    // Without a first frame there is nothing to draw, so an empty input is an error here, while
    // further on the end only stops the feeding.
    if (feed.Next(frame, error) != FeedRead::kFrame) {
        if (error.empty())
            error = "the input gave no frame";
        return false;
    }
    // The loop below reads later frames into the same FeedFrame, so the pixels and pitch to draw
    // are copied now.
    const std::vector<uint8_t> first(frame.data, frame.data + frame.length);
    const uint32_t firstPitch = frame.pitch;
    std::vector<PreviewRegion> list = PreviewRegions(regions, feed.Width(), feed.Height());
    FirstComparisons comparisons(list);
    if (!comparisons.Start(regions, feed.Width(), feed.Height(), error))
        return false;
    bool sizeChanged = false;
    // The frame already read is fed first, so that it gets index 0 and its time starts the
    // comparisons.
    for (bool more = comparisons.Feed(frame); more;) {
        if (interrupted.load())
            return false;
        FeedRead read = feed.Next(frame, error);
        if (read == FeedRead::kError)
            return false;
        if (read == FeedRead::kEnd)
            break;
        // The preview shows the first frame's size only.
        sizeChanged = frame.width != feed.Width() || frame.height != feed.Height();
        if (sizeChanged)
            break;
        more = comparisons.Feed(frame);
    }
    // Has to come before the drawing, which takes the notes from the list.
    comparisons.Finish(sizeChanged);
    std::string caption =
        "kest-motion preview: " + (options.demo ? std::string("demo") : options.input) + ", " +
        std::to_string(feed.Width()) + "x" + std::to_string(feed.Height()) + ", first frame";
    return WritePreview(options.previewPath, first.data(), firstPitch, feed.Width(), feed.Height(),
                        list, caption, error);
}

} // namespace kest_tool
