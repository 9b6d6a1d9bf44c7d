/*
 * Writes a PNG for each motion start without holding up the callback that reports it. Keep stores
 * half-scale copies of the fed frames in a bounded queue; OnMotionStart finds the reported frame
 * there by its time and queues a job with its own copy of all the picture needs; the writer thread
 * draws the jobs in order. One mutex guards the kept frames, the jobs, the regions and the counts.
 * Start comes before the first job, and Finish after the last callback, since a job queued once
 * the writer has ended is not written.
 */
#include "snapshot.h"

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <sys/stat.h>

#include "event_log.h"
#include "kest_feed.h"
#include "pictures.h"

namespace kest_tool {
namespace {

bool MakeFolder(const std::string& path, std::string& error)
{
    struct stat info;
    if (::stat(path.c_str(), &info) == 0) {
        if (S_ISDIR(info.st_mode))
            return true;
        error = "--snapshots: '" + path + "' is not a folder";
        return false;
    }
    // Creates the last folder of the path only, so its parent must exist.
    if (::mkdir(path.c_str(), 0777) != 0) {
        error = "--snapshots: cannot create '" + path + "': " + std::strerror(errno);
        return false;
    }
    return true;
}

// A callback reports a time that is still queued or in the history, and the
// feeder is at most a full queue of frames ahead of it, or about one history
// span when it paces. Both, and some, are kept.
size_t KeepLimit(const std::vector<SnapshotRegion>& regions, double fps)
{
    uint32_t longest = 0;
    for (const SnapshotRegion& r : regions)
        longest = std::max(longest, r.intervalMs);
    // At 25 frames a second, each second of span adds 50 frames to the limit. Without an interval
    // the span is 0, which leaves the queue depth and 16 more.
    const double span = longest == 0 ? 0.0 : (longest + VP_HISTORY_MARGIN_MS) / 1000.0;
    return static_cast<size_t>(std::ceil(2.0 * span * fps)) + VP_TIME_QUEUE_DEPTH + 16;
}

} // namespace

// KeepLimit reads the member regions, as regionList has been moved from by then. This relies on
// regions being declared before keepLimit in the class.
SnapshotWriter::SnapshotWriter(std::string outFolder, uint32_t width, uint32_t height,
                               double framesPerSecond, std::vector<SnapshotRegion> regionList)
    : folder(std::move(outFolder)), frameWidth(width), frameHeight(height),
      regions(std::move(regionList)), keepLimit(KeepLimit(regions, framesPerSecond))
{
}

SnapshotWriter::~SnapshotWriter()
{
    Finish();
}

bool SnapshotWriter::Start(std::string& error)
{
    if (!MakeFolder(folder, error))
        return false;
    writer = std::thread(&SnapshotWriter::WriterLoop, this);
    return true;
}

void SnapshotWriter::SetSize(uint32_t width, uint32_t height, std::vector<SnapshotRegion> list)
{
    std::lock_guard<std::mutex> lock(mutex);
    frameWidth = width;
    frameHeight = height;
    regions = std::move(list);
}

void SnapshotWriter::Keep(uint64_t index, int64_t t, const uint8_t* yuy2, uint32_t pitch)
{
    // Sizes change only on this thread, which alone calls SetSize.
    Kept entry;
    entry.index = index;
    entry.time = t;
    entry.width = frameWidth;
    entry.height = frameHeight;
    // The scaling is done before the lock is taken, so that a callback or the writer does not wait
    // for it.
    entry.half = KestHalfScaleFrame(yuy2, pitch, frameWidth, frameHeight);
    std::lock_guard<std::mutex> lock(mutex);
    if (kept.size() >= keepLimit)
        kept.pop_front();
    kept.push_back(std::move(entry));
}

// The caller must hold the mutex for as long as it uses the pointer, since Keep may drop the
// frame. The newest frame with the time wins.
const SnapshotWriter::Kept* SnapshotWriter::FrameWithTime(int64_t t) const
{
    for (auto it = kept.rbegin(); it != kept.rend(); ++it)
        if (it->time == t)
            return &*it;
    return nullptr;
}

void SnapshotWriter::OnMotionStart(uint64_t context, int64_t time, const FailingBlocks* blocks)
{
    Job job;
    job.time = time;
    job.reported = blocks != nullptr;
    if (blocks)
        job.blocks = *blocks;
    std::lock_guard<std::mutex> lock(mutex);
    if (context >= regions.size())
        return;
    // A copy, so that a later SetSize cannot change the grid or map under a queued job.
    job.region = regions[context];
    const Kept* current = FrameWithTime(time);
    if (!current) {
        std::fprintf(stderr, "kest-motion: snapshot at %s ms skipped: frame no longer kept\n",
                     FormatMs(time).c_str());
        ++counts.failed;
        return;
    }
    // Size and pixels come from the kept frame, not from frameWidth and frameHeight, which may
    // have moved on to a new size.
    job.index = current->index;
    job.width = current->width;
    job.height = current->height;
    job.current = current->half;
    jobs.push_back(std::move(job));
    wake.notify_one();
}

void SnapshotWriter::WriterLoop()
{
    std::unique_lock<std::mutex> lock(mutex);
    for (;;) {
        wake.wait(lock, [this] { return finishing || !jobs.empty(); });
        // Woken with no job means finishing is set. While jobs remain they are written first, so
        // Finish loses none.
        if (jobs.empty())
            return;
        Job job = std::move(jobs.front());
        jobs.pop_front();
        // Write takes the mutex itself to count its result, and callbacks must be able to queue
        // jobs while it draws.
        lock.unlock();
        Write(job);
        lock.lock();
    }
}

// Each block's verdict for the picture: ignored by the map, or failing in
// the library's report, or matched.
static std::vector<uint8_t> Verdicts(const std::vector<uint16_t>& map, const FailingBlocks* blocks)
{
    std::vector<uint8_t> verdicts(map.size(), kBlockMatched);
    for (size_t b = 0; b < map.size(); ++b) {
        // The map is asked first, so an ignored block is shown as ignored whatever the report
        // says. Without a report every tested block shows as matched.
        if (!VP_ENTRY_TESTED(map[b]))
            verdicts[b] = kBlockIgnored;
        else if (blocks && blocks->Failed(b))
            verdicts[b] = kBlockNoMatch;
    }
    return verdicts;
}

void SnapshotWriter::Write(const Job& job)
{
    const SnapshotRegion& region = job.region;
    const FailingBlocks* blocks = job.reported ? &job.blocks : nullptr;
    std::vector<uint8_t> answers = Verdicts(region.map, blocks);
    char name[64];
    // Region 2 at frame 41 gives /region2-frame000041.png. ToolCamera::Changed builds the same
    // name for the web page, so the two formats must change together.
    std::snprintf(name, sizeof name, "/region%d-frame%06" PRIu64 ".png", region.id, job.index);
    std::string where = !blocks ? "failing blocks not reported by this library"
                        : blocks->failing == 1
                            ? "1 failing block"
                            : std::to_string(blocks->failing) + " failing blocks";
    std::string caption = "region " + std::to_string(region.id) + "  motion  at " +
                          FormatMs(job.time) + " ms (frame " + std::to_string(job.index) +
                          ") against " + std::to_string(region.intervalMs) + " ms before: " + where;
    std::string error;
    const bool written = WriteSnapshot(folder + name, job.current, job.width, job.height,
                                       region.grid, answers, caption, error);
    if (!written)
        std::fprintf(stderr, "kest-motion: %s\n", error.c_str());
    std::lock_guard<std::mutex> lock(mutex);
    ++(written ? counts.written : counts.failed);
}

// May be called again, as the destructor does: the thread is then no longer joinable and the same
// counts come back.
SnapshotWriter::Counts SnapshotWriter::Finish()
{
    {
        // This lock ends with its block, before the join: the writer needs the mutex to finish, so
        // holding it would block both threads for good.
        std::lock_guard<std::mutex> lock(mutex);
        finishing = true;
    }
    wake.notify_all();
    if (writer.joinable())
        writer.join();
    std::lock_guard<std::mutex> lock(mutex);
    return counts;
}

} // namespace kest_tool
