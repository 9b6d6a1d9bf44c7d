// The shared sums: who shares, the buffer's layout and the rule of its rows.
#include "shared_sums.h"

#include "auto_lock.h"
#include "kest_atomic.h"
#include "motion_detector.h"

bool CKestSumsSharing::Init()
{
    if (!KestLockInit(&lock))
        return false;
    if (!KestConditionInit(&rowDone)) {
        KestLockDelete(&lock);
        return false;
    }
    return true;
}

void CKestSumsSharing::Release()
{
    KestConditionDelete(&rowDone);
    KestLockDelete(&lock);
}

void CKestSumsSharing::Regroup(CKestMotionDetector* const* detectors, int slots,
                               CKestFrameHistory* history)
{
    int32_t groups = 0;
    uint64_t bytes = 0;
    for (int i = 0; i < slots; ++i) {
        const PairShareRequest mine =
            detectors[i] ? detectors[i]->SumsShareRequest() : PairShareRequest{0, 0, 0};
        bool grouped = false, first = true;
        for (int j = 0; j < slots && mine.bytes; ++j) {
            if (j == i || !detectors[j])
                continue;
            const PairShareRequest other = detectors[j]->SumsShareRequest();
            if (!other.bytes || other.key != mine.key ||
                detectors[j]->IntervalMs() != detectors[i]->IntervalMs())
                continue;
            grouped = true;
            first = first && j > i;
        }
        if (detectors[i])
            detectors[i]->ShareSums(grouped ? this : nullptr);
        if (grouped && first) {
            ++groups;
            bytes = mine.bytes > bytes ? mine.bytes : bytes;
        }
    }
    history->SetPairShares(groups, bytes);
}

bool KestSumsShareable(const BlockGrid& g, const uint16_t* map)
{
    uint64_t tested = 0, rowsTested = 0;
    for (uint32_t i = 0; i < g.rows; ++i) {
        uint64_t inRow = 0;
        for (uint32_t j = 0; j < g.columns; ++j)
            inRow += KestEntryTested(map[g.IndexOf(i, j)]) ? 1 : 0;
        tested += inRow;
        rowsTested += inRow ? 1 : 0;
    }
    return tested != 0 && 2 * tested >= rowsTested * g.columns;
}

// The buffer's layout: a header, then one state per block row, each on a
// cache line of its own (tests that fill rows side by side would otherwise
// take the line from each other at every row), then the sums in map order.
// A row's state goes from empty to filling (claimed by one test) to done, and
// a done row is never written again.
static const uint64_t kCacheLine = 64;
enum SharedRowState { kRowEmpty = 0, kRowFilling = 1, kRowDone = 2 };

struct SharedSumsHeader {
    uint64_t sleepers; // atomic: tests asleep until a row is done
};
static_assert(sizeof(SharedSumsHeader) <= kCacheLine, "the header takes one line");

uint64_t KestSharedSumsClearBytes(const BlockGrid& g)
{
    uint64_t bytes;
    if (g.Empty() || !KestSizeMul((uint64_t)g.rows + 1, kCacheLine, &bytes))
        return 0;
    return bytes;
}

uint64_t KestSharedSumsBytes(const BlockGrid& g)
{
    const uint64_t states = KestSharedSumsClearBytes(g);
    uint64_t sums, bytes;
    if (states == 0 || !KestSizeMul(g.Blocks(), sizeof(uint64_t), &sums) ||
        !KestSizeAdd(states, sums, &bytes))
        return 0;
    return bytes;
}

PairShareRequest KestSumsShareRequest(const BlockGrid& g, uint32_t image)
{
    PairShareRequest request;
    // Block sizes are multiples of 16 up to 65520: 12 bits each in sixteenths.
    request.key = ((g.blockWidth / kBlockSizeStep) << 16) | (g.blockHeight / kBlockSizeStep) |
                  (image == kReduceMean ? 0x8000u : 0u);
    request.bytes = KestSharedSumsBytes(g);
    request.clearBytes = KestSharedSumsClearBytes(g);
    return request;
}

static SharedSumsHeader* Header(const SharedSums& shared)
{
    return reinterpret_cast<SharedSumsHeader*>(shared.bytes);
}

static int32_t* State(const SharedSums& shared, uint32_t i)
{
    return reinterpret_cast<int32_t*>(shared.bytes + ((uint64_t)i + 1) * kCacheLine);
}

static uint64_t* SharedRow(const SharedSums& shared, const BlockGrid& g, uint32_t i)
{
    return reinterpret_cast<uint64_t*>(shared.bytes + KestSharedSumsClearBytes(g)) +
           (uint64_t)i * g.columns;
}

// Claims the rows from `first` on, up to a band's worth, that nobody has
// claimed; how many (0 when another test claimed `first` first).
static uint32_t ClaimBand(const SharedSums& shared, const SharedSumsSource& source, uint32_t first)
{
    // A band holds at least kBandBytes of each frame: few enough claims that
    // the frames stream, few enough rows that an early end of the walk leaves
    // little filled for nothing.
    static const uint64_t kBandBytes = 64 * 1024;
    const BlockGrid& g = *source.grid;
    const uint64_t rowBytes = (uint64_t)g.h * source.currentStride;
    const uint64_t band = rowBytes >= kBandBytes ? 1 : (kBandBytes + rowBytes - 1) / rowBytes;
    uint32_t n = 0;
    while (n < band && first + n < g.rows &&
           KestAtomicCompareExchange32(State(shared, first + n), kRowEmpty, kRowFilling))
        ++n;
    return n;
}

// Fills the `count` rows from `first` on, claimed already.
static void FillRows(const SharedSums& shared, const SharedSumsSource& source, uint32_t first,
                     uint32_t count)
{
    const BlockGrid& g = *source.grid;
    for (uint32_t i = first; i < first + count; ++i) {
        const size_t rowOffset = (size_t)i * g.h;
        // In one call: a kernel may read the row's samples row after row.
        source.zeroSums(source.current + rowOffset * source.currentStride, source.currentStride,
                        source.reference + rowOffset * source.referenceStride,
                        source.referenceStride, g.w, g.h, g.columns, SharedRow(shared, g, i));
        KestAtomicStore32(State(shared, i), kRowDone);
        // A sleeper counts itself before it looks at the state: it sees the
        // row done, or it is counted here and woken (both sequentially
        // consistent).
        if (KestAtomicLoad64(&Header(shared)->sleepers) != 0) {
            CAutoLock lock(shared.sharing->Lock());
            KestConditionWakeAll(shared.sharing->RowDone());
        }
    }
}

// While another test fills row i: claims a band in the longest stretch of
// unclaimed rows after it and fills it. False when no row after i is
// unclaimed.
static bool HelpFill(const SharedSums& shared, const SharedSumsSource& source, uint32_t i)
{
    const uint32_t rows = source.grid->rows;
    uint32_t bestStart = 0, bestLength = 0;
    for (uint32_t r = i + 1; r < rows;) {
        if (KestAtomicLoad32(State(shared, r)) != kRowEmpty) {
            ++r;
            continue;
        }
        uint32_t end = r + 1;
        while (end < rows && KestAtomicLoad32(State(shared, end)) == kRowEmpty)
            ++end;
        if (end - r > bestLength) {
            bestStart = r;
            bestLength = end - r;
        }
        r = end;
    }
    if (bestLength == 0)
        return false;
    // A stretch right after a row being filled is where that row's walker
    // goes on: this test starts halfway, leaving it the front.
    const bool headedFor = KestAtomicLoad32(State(shared, bestStart - 1)) == kRowFilling;
    const uint32_t start = headedFor ? bestStart + bestLength / 2 : bestStart;
    const uint32_t claimed = ClaimBand(shared, source, start);
    if (claimed)
        FillRows(shared, source, start, claimed);
    return true;
}

// Row i is being filled and every later row is claimed: the wait is for one
// row at most, so the test watches the state for a while, and only then
// sleeps (its filler may have been put aside by the system).
static void WaitForRow(const SharedSums& shared, uint32_t i)
{
    static const uint32_t kWatches = 1u << 14;
    for (uint32_t n = 0; n < kWatches; ++n)
        if (KestAtomicLoad32(State(shared, i)) == kRowDone)
            return;
    SharedSumsHeader* h = Header(shared);
    KestAtomicAdd64(&h->sleepers, 1);
    {
        CAutoLock lock(shared.sharing->Lock());
        while (KestAtomicLoad32(State(shared, i)) != kRowDone)
            KestConditionWait(shared.sharing->RowDone(), shared.sharing->Lock());
    }
    KestAtomicAdd64(&h->sleepers, UINT64_MAX);
}

// Rows are claimed and filled a band at a time, and a test that helps starts
// halfway into the largest stretch nobody has claimed: each test reads the
// frames in order over long stretches, which is what lets them stream from
// memory (rows taken in turn by several tests cost far more in all), while a
// test that ends early has filled at most a band it did not need.
const uint64_t* KestTakeSharedRow(const SharedSums& shared, const SharedSumsSource& source,
                                  uint32_t i, bool* filledElsewhere)
{
    for (;;) {
        const int32_t state = KestAtomicLoad32(State(shared, i));
        if (state == kRowDone) {
            *filledElsewhere = true;
            return SharedRow(shared, *source.grid, i);
        }
        if (state == kRowEmpty) {
            const uint32_t claimed = ClaimBand(shared, source, i);
            if (claimed) {
                FillRows(shared, source, i, claimed);
                *filledElsewhere = false;
                return SharedRow(shared, *source.grid, i);
            }
            continue;
        }
        if (!HelpFill(shared, source, i))
            WaitForRow(shared, i);
    }
}

#if KEST_TEST_HOOKS
uint64_t KestSharedSumsSleepersForTest(const uint8_t* sharedSums)
{
    return KestAtomicLoad64(&reinterpret_cast<const SharedSumsHeader*>(sharedSums)->sleepers);
}
#endif
