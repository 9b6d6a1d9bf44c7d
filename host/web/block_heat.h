// How often each block of a region failed over the last minutes of media
// time: failure counts per block in a ring of buckets of kHeatBucketSeconds,
// so that memory is bounded whatever the frame rate, and a window is the sum
// of its buckets. Not thread-safe: its owner locks.
#ifndef KEST_WEB_BLOCK_HEAT_H
#define KEST_WEB_BLOCK_HEAT_H

#include <cstdint>
#include <vector>

#include "region_report.h"

namespace kest_web {

const uint32_t kHeatBucketSeconds = 10;
// The longest window a heat map covers.
const uint32_t kHeatWindowSecondsMax = 300;
// The counts of one region take at most this much memory; a grid so large
// that the whole window does not fit keeps fewer buckets (a shorter window).
const uint64_t kHeatBytesMax = 8u << 20;

class BlockHeat {
public:
    explicit BlockHeat(uint32_t blocks = 0);

    // One evaluation at media time t, with its failing blocks. A time before
    // the newest bucket's start (the clock ran back) starts a new bucket.
    void Add(int64_t t, const kest_tool::FailingBlocks& report);

    // The failures of every block over the buckets that start within
    // windowSeconds of the newest evaluation.
    void Sum(uint32_t windowSeconds, std::vector<uint32_t>& failures, uint64_t& evaluations,
             double& coveredSeconds) const;

    uint32_t Blocks() const { return blocks; }
    // The window the kept buckets can cover.
    uint32_t WindowSecondsMax() const { return uint32_t(buckets.size()) * kHeatBucketSeconds; }

private:
    struct Bucket {
        int64_t start = 0;
        int64_t newest = 0;
        uint32_t evaluations = 0;
        std::vector<uint16_t> failures; // saturating
    };

    Bucket& BucketFor(int64_t t);

    uint32_t blocks;
    std::vector<Bucket> buckets;
    size_t current = 0;
    bool started = false;
};

} // namespace kest_web

#endif
