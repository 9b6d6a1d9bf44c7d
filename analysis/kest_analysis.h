// The library's own rules, for a host tool that draws what the library
// decided: the block grid a region gets, the half-scale frame exactly as the
// history stores it, and the verdict of every block. Internal: the host tool
// links it statically; it is not part of the shipped library or its
// interface, and a tool that uses it must be built from the same tree as the
// library it drives.
#ifndef KEST_ANALYSIS_H
#define KEST_ANALYSIS_H

#include <cstdint>
#include <vector>

namespace kest_analysis {

// The block grid of a region, from the block size a record asks for (rounded
// as the library's configuration rounds it).
struct Grid {
    uint32_t columns = 0;
    uint32_t rows = 0;
    uint32_t blockWidth = 0;  // frame pixels, after rounding
    uint32_t blockHeight = 0; // frame rows, after rounding

    uint64_t Blocks() const { return uint64_t(columns) * rows; }
    // Half-scale samples of one block.
    uint32_t SampleWidth() const { return blockWidth / 2; }
    uint32_t SampleHeight() const { return blockHeight / 2; }
};

Grid GridFor(uint32_t frameWidth, uint32_t frameHeight, uint32_t requestedBlockWidth,
             uint32_t requestedBlockHeight);

// Whether a requested block size is one the library keeps as it is.
bool BlockSizeExact(uint32_t requested);
// The multiple every block size is rounded to, in frame pixels, and the
// largest block size.
uint32_t BlockSizeStep();
uint32_t LargestBlockSize();

// Sensitivity entries.
uint16_t Entry(uint32_t radius, uint32_t threshold);
bool EntryTested(uint16_t entry);
uint16_t IgnoredEntry();
// The largest radius that is still tested, and the threshold cap.
uint32_t LargestRadius();
uint32_t ThresholdCap();

// The ranges a region's interval (ms) and hold (s) are brought into.
uint32_t LongestInterval();
uint32_t ShortestHold();
uint32_t LongestHold();

// How many regions a processor has room for.
uint32_t RegionSlots();

// How many frame times a region's queue holds; a time posted to a full queue
// is dropped.
uint32_t TimeQueueSlots();

// How long the history keeps frames for regions whose longest comparison
// interval is longestIntervalMs, in 100-ns ticks.
int64_t HistorySpan(uint32_t longestIntervalMs);

// The library's own frame history, holding tiny frames that carry only their
// sequence number: fed with the same times as the processor's history, it
// holds the same frames, so a host learns which of the frames it handed over
// are still there to be compared without repeating the history's rules.
class HistoryShadow {
public:
    explicit HistoryShadow(uint32_t longestIntervalMs);
    ~HistoryShadow();
    HistoryShadow(const HistoryShadow&) = delete;
    HistoryShadow& operator=(const HistoryShadow&) = delete;

    // Stores frame `sequence` under time t, as ProcessFrame would.
    void Store(uint64_t sequence, int64_t t);
    // The sequence number of the stored frame that a lookup of time t finds,
    // or -1 when none covers it.
    int64_t FrameAt(int64_t t);

private:
    struct Ring;
    Ring* ring;
};

// A half-scale frame as the library's history holds it: (W/2) x (H/2)
// samples with a stride of W/2, the samples the reduction leaves out zero,
// and the padding the block matching may read.
std::vector<uint8_t> HalfScaleFrame(const uint8_t* yuy2, uint32_t pitch, uint32_t frameWidth,
                                    uint32_t frameHeight);

enum BlockVerdict : uint8_t { kBlockMatched = 0, kBlockNoMatch = 1, kBlockIgnored = 2 };

// The verdict of every block of the grid between two frames from
// HalfScaleFrame, in map order, as the library's block matching gives it.
std::vector<uint8_t> EveryBlock(const std::vector<uint8_t>& current,
                                const std::vector<uint8_t>& reference, uint32_t frameWidth,
                                uint32_t frameHeight, const Grid& grid,
                                const std::vector<uint16_t>& map);

} // namespace kest_analysis

#endif
