/*
 * Exposes the library's own rounding, grid, sensitivity, history and block matching rules to a
 * host tool by forwarding to the library's functions and constants, so that no rule is written
 * down twice. For a picture of the verdicts, a host takes a grid from GridFor, reduces two frames
 * with HalfScaleFrame and hands both to EveryBlock with a map of one entry per block.
 * HistoryShadow stands apart from that path: it owns a real frame history and hides each sequence
 * number in the pixels of a tiny frame, to be read back on lookup.
 */
#include "kest_analysis.h"

#include <new>

#include "block_grid.h"
#include "block_match.h"
#include "frame_history.h"
#include "half_luma.h"
#include "motion_detector.h"
#include "motion_detector_manager.h"

namespace kest_analysis {

// Caps the request before narrowing it to 16 bits: 65552 (0x10010) would otherwise wrap to 16 and
// pass for a small block.
static uint16_t RoundedSize(uint32_t requested)
{
    return KestRoundBlockSize(requested > 0xFFFF ? uint16_t(0xFFFF) : uint16_t(requested));
}

Grid GridFor(uint32_t frameWidth, uint32_t frameHeight, uint32_t requestedBlockWidth,
             uint32_t requestedBlockHeight)
{
    const BlockGrid g = KestBlockGridOf(frameWidth, frameHeight, RoundedSize(requestedBlockWidth),
                                        RoundedSize(requestedBlockHeight));
    Grid grid;
    grid.columns = g.columns;
    grid.rows = g.rows;
    // The rounded sizes are returned, not the requested ones, because EveryBlock builds its grid
    // from them without rounding again.
    grid.blockWidth = RoundedSize(requestedBlockWidth);
    grid.blockHeight = RoundedSize(requestedBlockHeight);
    return grid;
}

bool BlockSizeExact(uint32_t requested)
{
    return requested != 0 && requested <= kLargestBlockSize && RoundedSize(requested) == requested;
}

uint32_t BlockSizeStep()
{
    return kBlockSizeStep;
}

uint32_t LargestBlockSize()
{
    return kLargestBlockSize;
}

uint16_t Entry(uint32_t radius, uint32_t threshold)
{
    return KestSensitivityEntry(radius, threshold);
}

bool EntryTested(uint16_t entry)
{
    return KestEntryTested(entry);
}

uint16_t IgnoredEntry()
{
    return kIgnoredEntry;
}

uint32_t LargestRadius()
{
    return kIgnoredRadius - 1;
}

uint32_t ThresholdCap()
{
    return kThresholdCap;
}

uint32_t LongestInterval()
{
    return kLongestIntervalMs;
}

uint32_t ShortestHold()
{
    return kShortestHoldSeconds;
}

uint32_t LongestHold()
{
    return kLongestHoldSeconds;
}

uint32_t RegionSlots()
{
    return kRegionSlots;
}

uint32_t TimeQueueSlots()
{
    return kTimeQueueSlots;
}

int64_t HistorySpan(uint32_t longestIntervalMs)
{
    return CKestFrameHistory::SpanFor(longestIntervalMs);
}

// 16 x 2 pixels: the smallest frame the history keeps, 8 half-scale samples,
// one byte of the sequence number each.
static const uint32_t kShadowWidth = 16;
static const uint32_t kShadowHeight = 2;
static const uint32_t kShadowPitch = 2 * kShadowWidth;

// Keeps the history's type out of the header, which only declares this struct.
struct HistoryShadow::Ring {
    CKestFrameHistory* history = nullptr;
};

HistoryShadow::HistoryShadow(uint32_t longestIntervalMs) : ring(new Ring)
{
    ring->history = CKestFrameHistory::Create(kShadowWidth, kShadowHeight);
    if (!ring->history)
        throw std::bad_alloc();
    ring->history->SetSpan(CKestFrameHistory::SpanFor(longestIntervalMs));
}

HistoryShadow::~HistoryShadow()
{
    CKestFrameHistory::Destroy(ring->history);
    delete ring;
}

void HistoryShadow::Store(uint64_t sequence, int64_t t)
{
    // Two rows of 32 bytes. The sequence bytes land at offsets 0, 4, ... 28, all in row 0;
    // sequence 0x0102 puts 2 at byte 0 and 1 at byte 4.
    uint8_t frame[kShadowPitch * kShadowHeight] = {};
    // Sample j of the half-scale frame is the luma at byte 4 j of row 0.
    for (uint32_t j = 0; j < 8; ++j)
        frame[4 * j] = uint8_t(sequence >> (8 * j));
    ring->history->StoreFrame(frame, t, kShadowPitch);
}

int64_t HistoryShadow::FrameAt(int64_t t)
{
    uint32_t stride = 0;
    const uint8_t* pixels = ring->history->PinFrameAt(t, &stride);
    if (!pixels)
        return -1;
    uint64_t sequence = 0;
    for (uint32_t j = 0; j < 8; ++j)
        sequence |= uint64_t(pixels[j]) << (8 * j);
    // The pixels are read before this call, while the pin still holds the frame; each successful
    // pin needs its unpin.
    ring->history->UnpinFrame(pixels);
    // Clearing the top bit keeps the result from being negative, so -1 can only mean that no frame
    // was found.
    return int64_t(sequence & 0x7FFFFFFFFFFFFFFFull);
}

std::vector<uint8_t> HalfScaleFrame(const uint8_t* yuy2, uint32_t pitch, uint32_t frameWidth,
                                    uint32_t frameHeight)
{
    std::vector<uint8_t> half(size_t(frameWidth / 2) * (frameHeight / 2) + kHalfLumaPadding, 0);
    ExtractHalfLuma(yuy2, half.data(), pitch, frameWidth, frameHeight);
    return half;
}

std::vector<uint8_t> EveryBlock(const std::vector<uint8_t>& current,
                                const std::vector<uint8_t>& reference, uint32_t frameWidth,
                                uint32_t frameHeight, const Grid& grid,
                                const std::vector<uint16_t>& map)
{
    BlockMatchInput in;
    // The frames must have the dimensions given here, and the map an entry for each block; neither
    // is checked.
    in.grid = KestBlockGridOf(frameWidth, frameHeight, grid.blockWidth, grid.blockHeight);
    std::vector<uint8_t> failed(size_t(in.grid.Blocks()), 0);
    std::vector<uint8_t> scratch(size_t(in.grid.w) * in.grid.h);
    in.current = current.data();
    in.reference = reference.data();
    in.currentStride = frameWidth / 2;
    in.referenceStride = frameWidth / 2;
    in.sensitivityMap = map.data();
    in.blockScratch = scratch.data();
    KestBlockMatchAll(in, failed.data());
    std::vector<uint8_t> verdicts(failed.size());
    for (size_t b = 0; b < failed.size(); ++b) {
        // The map is asked first, since a flag of 0 on an ignored block would otherwise read as a
        // match.
        if (!KestEntryTested(map[b]))
            verdicts[b] = kBlockIgnored;
        else
            verdicts[b] = failed[b] ? kBlockNoMatch : kBlockMatched;
    }
    return verdicts;
}

} // namespace kest_analysis
