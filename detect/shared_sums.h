// Zero-displacement sums shared by the regions that compare one pair of
// frames in one grid: which regions share, the buffer's layout, and the rule
// by which the block matches of those regions fill its rows and wait for one
// another. The history only keeps the buffers (PairShare, frame_history.h),
// one for each pair and key, and hands them out with the pair.
//
// The regions of one processor with the same block size and interval share:
// they test the same blocks of the same two frames, so their
// zero-displacement sums are the same. The buffer holds the sums of every
// block of the grid, each block row filled once, by the first test that needs
// it or by one that helps while another fills the row it needs, so that the
// frames are read for these sums once however many tests there are. A test
// that fills goes on to the next rows as long as nobody has claimed them,
// reading the frames in order. A test handed the buffer reads every block of
// the rows it fills, tested or not.
//
// The tests wait for one another with the lock and condition of the
// processor's CKestSumsSharing: a lock taken alone, with no other lock held
// and none taken under it, by the tests that wait for a row and by the one
// that wakes them, and by nothing else.
#ifndef KEST_DETECT_SHARED_SUMS_H
#define KEST_DETECT_SHARED_SUMS_H

#include <stddef.h>
#include <stdint.h>

#include "block_grid.h"
#include "block_match_kernels.h"
#include "frame_history.h"
#include "kest_platform.h"

class CKestMotionDetector;

// One processor's sharing: its lock and condition, and which of its regions
// share. Kept in its owner, as a lock is: it allocates nothing.
class CKestSumsSharing {
public:
    // False, with nothing to release, when the lock or the condition cannot
    // be had.
    bool Init();
    void Release();

    // Groups the regions (slots of the table; null: empty) that compare the
    // same two frames in the same block size, tells each whether it shares,
    // and tells the history how many shares each entry keeps and how large:
    // one for each group of two or more; a region alone keeps none.
    void Regroup(CKestMotionDetector* const* detectors, int slots, CKestFrameHistory* history);

    KestCriticalSection* Lock() { return &lock; }
    KestCondition* RowDone() { return &rowDone; }

private:
    KestCriticalSection lock;
    KestCondition rowDone; // bound to lock
};

// Whether a region with this grid and map gains from shared sums: they are
// filled a whole block row at a time, which is worth it when the region tests
// at least half of the blocks of the rows it tests in. A region that tests
// fewer reads less on its own.
bool KestSumsShareable(const BlockGrid& grid, const uint16_t* sensitivityMap);

// The share a region with this grid asks the history for with its pair of
// frames, comparing their `image` (kReducePoint or kReduceMean; key: the
// block size and the image). Its bytes, and the bytes that must be zero
// when it is handed out for a pair, are both 0 when the grid has no block or
// the buffer's size would not fit 64 bits.
PairShareRequest KestSumsShareRequest(const BlockGrid& grid, uint32_t image = kReducePoint);
uint64_t KestSharedSumsBytes(const BlockGrid& grid);
uint64_t KestSharedSumsClearBytes(const BlockGrid& grid);

// The shared sums of one pair of frames as one test sees them: the buffer,
// and the sharing its tests wait for one another by. No buffer: the test sums
// alone.
struct SharedSums {
    uint8_t* bytes;
    CKestSumsSharing* sharing;
};

// What a test fills rows of shared sums from.
struct SharedSumsSource {
    ZeroSumsFn zeroSums;
    const uint8_t* current;
    const uint8_t* reference;
    size_t currentStride;
    size_t referenceStride;
    const BlockGrid* grid;
};

// Block row i of the shared sums (grid.columns sums in map order), done
// already, filled here, or waited for while another test fills it, this test
// meanwhile filling rows nobody has claimed. *filledElsewhere is true when
// another test filled the row, which then lies in that test's cache.
const uint64_t* KestTakeSharedRow(const SharedSums& shared, const SharedSumsSource& source,
                                  uint32_t i, bool* filledElsewhere);

#if KEST_TEST_HOOKS
// Test build only: the tests asleep on shared sums until a row is done.
uint64_t KestSharedSumsSleepersForTest(const uint8_t* sharedSums);
#endif

#endif
