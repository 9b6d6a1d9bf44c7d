// --snapshots: a PNG for every motion start, showing the half-scale luma
// frame with the region's block grid, the blocks that found no match in red
// and the ignored blocks shaded, under a caption (region, state, media time)
// and above a legend.
//
// The tool keeps its own half-scale copy of the last frames it fed, made by
// the library's own reduction. A motion callback copies the frame it reports
// and the frame one interval earlier (the pair the library compared) and
// leaves the block match and the PNG to a writer thread, so the callback
// returns promptly.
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

    // Feeding thread: keeps the half-scale copy of frame `index` at time t.
    void Keep(uint64_t index, int64_t t, const uint8_t* yuy2, uint32_t pitch);

    // Callback thread: a motion start of region `context` at `time`.
    void OnMotionStart(uint64_t context, int64_t time);

    // Writes what is queued and ends the writer thread. Returns the number of
    // files written.
    size_t Finish();

private:
    struct Kept {
        uint64_t index;
        int64_t time;
        std::vector<uint8_t> half;
    };
    struct Job {
        uint64_t context;
        uint64_t index;
        int64_t time;
        std::vector<uint8_t> current;
        std::vector<uint8_t> reference;
    };

    const Kept* FrameWithTime(int64_t t) const;
    const Kept* FrameCovering(int64_t t) const;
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
    size_t written = 0;
    std::thread writer;
};

} // namespace kest_tool

#endif
