/*
 * Turns the failing blocks of single evaluations into failure counts over a window of media time.
 * Add gets the bucket for its time from BucketFor, which moves on around the ring and empties the
 * bucket it reuses, and then raises one counter for each set bit of the bitmap. Sum walks the same
 * ring backwards from the current bucket and stops at the first one that is unused or outside the
 * window.
 */
#include "block_heat.h"

#include <algorithm>

#include "kest_feed.h"

namespace kest_web {
namespace {

const int64_t kBucketTicks = int64_t(kHeatBucketSeconds) * VP_TICKS_PER_SECOND;

size_t BucketCount(uint32_t blocks)
{
    const size_t wanted = kHeatWindowSecondsMax / kHeatBucketSeconds;
    const uint64_t bytesPerBucket = std::max<uint64_t>(1, uint64_t(blocks) * sizeof(uint16_t));
    // Example: 1,000,000 blocks take 2,000,000 bytes a bucket, so 4 of the wanted 30 fit and the
    // window shrinks to 40 s. At least one bucket stays, since the ring index is taken modulo
    // their number.
    return size_t(
        std::max<uint64_t>(1, std::min<uint64_t>(wanted, kHeatBytesMax / bytesPerBucket)));
}

} // namespace

BlockHeat::BlockHeat(uint32_t blockCount) : blocks(blockCount), buckets(BucketCount(blockCount)) {}

BlockHeat::Bucket& BlockHeat::BucketFor(int64_t t)
{
    Bucket& now = buckets[current];
    if (started) {
        const int64_t since = KestWrappingDiff(t, now.start);
        if (since >= 0 && since < kBucketTicks)
            return now;
        current = (current + 1) % buckets.size();
    }
    started = true;
    Bucket& next = buckets[current];
    next.start = t;
    next.newest = t;
    next.evaluations = 0;
    next.failures.assign(blocks, 0);
    return next;
}

void BlockHeat::Add(int64_t t, const kest_tool::FailingBlocks& report)
{
    Bucket& bucket = BucketFor(t);
    bucket.newest = t;
    if (bucket.evaluations != UINT32_MAX)
        ++bucket.evaluations;
    const size_t bytes = std::min(report.bitmap.size(), (size_t(blocks) + 7) / 8);
    for (size_t byte = 0; byte < bytes; ++byte) {
        // Each round clears the lowest set bit, so the work grows with the failing blocks: 0x12 in
        // byte 1 counts blocks 9 and 12.
        for (uint32_t bits = report.bitmap[byte]; bits != 0; bits &= bits - 1) {
            const size_t block = byte * 8 + size_t(__builtin_ctz(bits));
            if (block < blocks && bucket.failures[block] != UINT16_MAX)
                ++bucket.failures[block];
        }
    }
}

void BlockHeat::Sum(uint32_t windowSeconds, std::vector<uint32_t>& failures, uint64_t& evaluations,
                    double& coveredSeconds) const
{
    failures.assign(blocks, 0);
    evaluations = 0;
    coveredSeconds = 0;
    if (!started)
        return;
    const int64_t newest = buckets[current].newest;
    const int64_t window =
        int64_t(std::min(windowSeconds, kHeatWindowSecondsMax)) * VP_TICKS_PER_SECOND;
    int64_t oldest = newest;
    for (size_t back = 0; back < buckets.size(); ++back) {
        const Bucket& bucket = buckets[(current + buckets.size() - back) % buckets.size()];
        // Not used yet: BucketFor is what sizes this vector.
        if (bucket.failures.empty())
            break;
        const int64_t age = KestWrappingDiff(newest, bucket.start);
        // A bucket from before a clock that ran back, or older than the
        // window, ends the window.
        if (age < 0 || age >= window)
            break;
        evaluations += bucket.evaluations;
        for (uint32_t i = 0; i < blocks; ++i)
            failures[i] += bucket.failures[i];
        oldest = bucket.start;
    }
    coveredSeconds = double(KestWrappingDiff(newest, oldest)) / VP_TICKS_PER_SECOND;
}

} // namespace kest_web
