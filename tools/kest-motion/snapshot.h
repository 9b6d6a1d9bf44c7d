// --snapshots: a PNG for every motion start, showing the half-scale luma
// frame with the region's block grid, the blocks that found no match in red
// and the ignored blocks shaded, under a caption (region, state, media time)
// and above a legend.
//
// The red blocks are the library's own: the failing blocks of the evaluation
// that made the callback, read from its report in the callback (the regions
// evaluate every block when snapshots are taken, so the report holds all of
// them). The tool keeps a half-scale copy of the last frames it fed, made by
// the library's own reduction, for the picture under them. A callback
// copies the frame it reports and the report, and leaves the PNG to a writer
// thread, so that it returns promptly.
#ifndef KEST_TOOL_SNAPSHOT_H
#define KEST_TOOL_SNAPSHOT_H

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "region_map.h"
#include "region_report.h"

namespace kest_tool {

struct SnapshotRegion {
    int32_t id = 0;
    uint32_t intervalMs = 0;
    BlockGrid grid;
    std::vector<uint16_t> map;
};

class SnapshotWriter {
public:
    // framesPerSecond: the highest rate expected, to size the copy kept.
    SnapshotWriter(std::string folder, uint32_t frameWidth, uint32_t frameHeight,
                   double framesPerSecond, std::vector<SnapshotRegion> regions);
    ~SnapshotWriter();
    SnapshotWriter(const SnapshotWriter&) = delete;
    SnapshotWriter& operator=(const SnapshotWriter&) = delete;

    // Creates the folder if needed and starts the writer thread.
    bool Start(std::string& error);

    // Feeding thread: the frames from now on are of width x height, and the
    // regions' grids and maps those of that size (a region that does not fit
    // it has an empty map).
    void SetSize(uint32_t width, uint32_t height, std::vector<SnapshotRegion> regions);

    // Feeding thread: keeps the half-scale copy of frame `index` at time t,
    // of the size last set.
    void Keep(uint64_t index, int64_t t, const uint8_t* yuy2, uint32_t pitch);

    // Callback thread: a motion start of region `context` at `time`, with
    // the library's failing blocks (null when the library does not report
    // them).
    void OnMotionStart(uint64_t context, int64_t time, const FailingBlocks* blocks);

    struct Counts {
        size_t written = 0;
        size_t failed = 0; // not written, or written in part and removed
    };
    // Writes what is queued and ends the writer thread.
    Counts Finish();

private:
    struct Kept {
        uint64_t index;
        int64_t time;
        uint32_t width;
        uint32_t height;
        std::vector<uint8_t> half;
    };
    struct Job {
        SnapshotRegion region; // as it was at the frame's size
        uint64_t index;
        int64_t time;
        uint32_t width;
        uint32_t height;
        std::vector<uint8_t> current;
        bool reported; // blocks holds the library's report
        FailingBlocks blocks;
    };

    const Kept* FrameWithTime(int64_t t) const;
    void WriterLoop();
    void Write(const Job& job);

    std::string folder;
    uint32_t frameWidth;
    uint32_t frameHeight;
    std::vector<SnapshotRegion> regions;
    size_t keepLimit;

    std::mutex mutex;
    std::condition_variable wake;
    std::deque<Kept> kept;
    std::deque<Job> jobs;
    bool finishing = false;
    Counts counts;
    std::thread writer;
};

} // namespace kest_tool

#endif
