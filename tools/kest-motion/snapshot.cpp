#include "snapshot.h"

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <sys/stat.h>

#include "kest_analysis.h"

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
    if (::mkdir(path.c_str(), 0777) != 0) {
        error = "--snapshots: cannot create '" + path + "': " + std::strerror(errno);
        return false;
    }
    return true;
}

// While a callback runs, its two frames stay pinned in the library's history,
// so the feeder is at most about one history span ahead. Twice that, and
// some, is kept.
size_t KeepLimit(const std::vector<SnapshotRegion>& regions, double fps)
{
    uint32_t longest = 0;
    for (const SnapshotRegion& r : regions)
        longest = std::max(longest, r.intervalMs);
    double seconds = 2.0 * double(kest_analysis::HistorySpan(longest)) / double(kTicksPerSecond);
    return static_cast<size_t>(std::ceil(seconds * fps)) + 16;
}

void Blend(uint8_t* rgb, uint8_t r, uint8_t g, uint8_t b, int weight /* of 256 */)
{
    rgb[0] = static_cast<uint8_t>((rgb[0] * (256 - weight) + r * weight) >> 8);
    rgb[1] = static_cast<uint8_t>((rgb[1] * (256 - weight) + g * weight) >> 8);
    rgb[2] = static_cast<uint8_t>((rgb[2] * (256 - weight) + b * weight) >> 8);
}

void ShadeBox(RgbImage& image, uint32_t x0, uint32_t y0, uint32_t x1, uint32_t y1, uint8_t r,
              uint8_t g, uint8_t b, int weight)
{
    for (uint32_t y = y0; y < y1; ++y)
        for (uint32_t x = x0; x < x1; ++x)
            Blend(image.At(x, y), r, g, b, weight);
}

void DrawGridLines(RgbImage& image, const BlockGrid& grid)
{
    const uint32_t w = grid.SampleWidth(), h = grid.SampleHeight();
    const uint32_t right = grid.columns * w, bottom = grid.rows * h;
    for (uint32_t y = 0; y < bottom; ++y) {
        for (uint32_t x = 0; x < right; ++x) {
            bool line = x % w == 0 || y % h == 0 || x == right - 1 || y == bottom - 1;
            if (line)
                Blend(image.At(x, y), 40, 230, 40, 150);
        }
    }
}

} // namespace

void DrawSnapshot(const std::vector<uint8_t>& half, uint32_t frameWidth, uint32_t frameHeight,
                  const BlockGrid& grid, const std::vector<uint8_t>& answers, RgbImage& image)
{
    const uint32_t hw = frameWidth / 2, hh = frameHeight / 2;
    image.Resize(hw, hh);
    for (uint32_t y = 0; y < hh; ++y) {
        for (uint32_t x = 0; x < hw; ++x) {
            uint8_t v = half[static_cast<size_t>(y) * hw + x];
            uint8_t* p = image.At(x, y);
            p[0] = p[1] = p[2] = v;
        }
    }
    const uint32_t w = grid.SampleWidth(), h = grid.SampleHeight();
    const uint32_t right = grid.columns * w, bottom = grid.rows * h;
    ShadeBox(image, right, 0, hw, hh, 20, 20, 60, 150);     // right of the grid: in no block
    ShadeBox(image, 0, bottom, right, hh, 20, 20, 60, 150); // below the grid
    for (uint32_t r = 0; r < grid.rows; ++r) {
        for (uint32_t c = 0; c < grid.columns; ++c) {
            uint8_t answer = answers[static_cast<size_t>(r) * grid.columns + c];
            if (answer == kest_analysis::kBlockIgnored)
                ShadeBox(image, c * w, r * h, (c + 1) * w, (r + 1) * h, 20, 20, 60, 150);
            else if (answer == kest_analysis::kBlockNoMatch)
                ShadeBox(image, c * w, r * h, (c + 1) * w, (r + 1) * h, 255, 30, 30, 120);
        }
    }
    DrawGridLines(image, grid);
}

SnapshotWriter::SnapshotWriter(std::string outFolder, uint32_t width, uint32_t height,
                               const FrameClock& frameClock, std::vector<SnapshotRegion> regionList)
    : folder(std::move(outFolder)), frameWidth(width), frameHeight(height), clock(frameClock),
      regions(std::move(regionList)), keepLimit(KeepLimit(regions, frameClock.FramesPerSecond()))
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

void SnapshotWriter::Keep(uint64_t index, const uint8_t* yuy2, uint32_t pitch)
{
    Kept entry;
    entry.index = index;
    entry.half = kest_analysis::HalfScaleFrame(yuy2, pitch, frameWidth, frameHeight);
    std::lock_guard<std::mutex> lock(mutex);
    if (kept.size() >= keepLimit)
        kept.pop_front();
    kept.push_back(std::move(entry));
}

bool SnapshotWriter::CopyKept(uint64_t index, std::vector<uint8_t>& half)
{
    for (const Kept& k : kept) {
        if (k.index == index) {
            half = k.half;
            return true;
        }
    }
    return false;
}

void SnapshotWriter::OnMotionStart(uint64_t context, int64_t time)
{
    if (context >= regions.size())
        return;
    Job job;
    job.context = context;
    job.index = clock.IndexOf(time);
    int64_t referenceTime = time - static_cast<int64_t>(regions[context].intervalMs) * kTicksPerMs;
    uint64_t referenceIndex = clock.IndexOf(referenceTime);
    std::lock_guard<std::mutex> lock(mutex);
    if (!CopyKept(job.index, job.current) || !CopyKept(referenceIndex, job.reference)) {
        std::fprintf(stderr,
                     "kest-motion: snapshot of frame %" PRIu64 " skipped: frame no longer kept\n",
                     job.index);
        return;
    }
    jobs.push_back(std::move(job));
    wake.notify_one();
}

void SnapshotWriter::WriterLoop()
{
    std::unique_lock<std::mutex> lock(mutex);
    for (;;) {
        wake.wait(lock, [this] { return finishing || !jobs.empty(); });
        if (jobs.empty())
            return;
        Job job = std::move(jobs.front());
        jobs.pop_front();
        lock.unlock();
        Write(job);
        lock.lock();
    }
}

void SnapshotWriter::Write(const Job& job)
{
    const SnapshotRegion& region = regions[job.context];
    std::vector<uint8_t> answers = kest_analysis::EveryBlock(job.current, job.reference, frameWidth,
                                                             frameHeight, region.grid, region.map);
    RgbImage image;
    DrawSnapshot(job.current, frameWidth, frameHeight, region.grid, answers, image);
    char name[64];
    std::snprintf(name, sizeof name, "/region%d-frame%06" PRIu64 ".png", region.id, job.index);
    std::string error;
    if (!WritePng(folder + name, image, error)) {
        std::fprintf(stderr, "kest-motion: %s\n", error.c_str());
        return;
    }
    std::lock_guard<std::mutex> lock(mutex);
    ++written;
}

size_t SnapshotWriter::Finish()
{
    {
        std::lock_guard<std::mutex> lock(mutex);
        finishing = true;
    }
    wake.notify_all();
    if (writer.joinable())
        writer.join();
    std::lock_guard<std::mutex> lock(mutex);
    return written;
}

} // namespace kest_tool
