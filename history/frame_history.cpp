#include "frame_history.h"

#include <string.h>

#include "auto_lock.h"
#include "kest_debug.h"

// frameWidth * frameHeight / 4 samples and the trailing padding, in 64 bits
// (the 32-bit product wraps for large frames); 0 when it does not fit, and 0
// when the reduction writes no sample (width below 16 or height below 2):
// such a frame holds no block either, so keeping it would only cost memory,
// up to gigabytes for a frame the host declares 1 pixel wide and very tall.
static uint64_t HalfLumaBufferBytes(uint32_t width, uint32_t height)
{
    uint64_t product;
    uint64_t bytes;
    if (width < 16 || height < 2)
        return 0;
    if (!KestSizeMul(width, height, &product) ||
        !KestSizeAdd(product / 4, kHalfLumaPadding, &bytes))
        return 0;
    return bytes;
}

// The luma plane's buffer (half_luma.h) and the padding, or 0 under the same
// rule as the half-scale buffers.
static uint64_t LumaPlaneBytes(uint32_t width, uint32_t height)
{
    uint64_t product;
    uint64_t bytes;
    if (HalfLumaBufferBytes(width, height) == 0 ||
        !KestSizeMul(KestLumaStride(width), KestLumaRows(height), &product) ||
        !KestSizeAdd(product, kHalfLumaPadding, &bytes))
        return 0;
    return bytes;
}

CKestFrameHistory* CKestFrameHistory::Create(uint32_t width, uint32_t height)
{
    CKestFrameHistory* history = new CKestFrameHistory(width, height);
    if (!history)
        return nullptr;
    if (!KestLockInit(&history->historyLock)) {
        delete history;
        return nullptr;
    }
    if (!KestConditionInit(&history->unpinned)) {
        KestLockDelete(&history->historyLock);
        delete history;
        return nullptr;
    }
    return history;
}

void CKestFrameHistory::Destroy(CKestFrameHistory* history)
{
    if (!history)
        return;
    history->Clear();
    KestConditionDelete(&history->unpinned);
    KestLockDelete(&history->historyLock);
    delete history;
}

CKestFrameHistory::CKestFrameHistory(uint32_t width, uint32_t height)
    : oldest(nullptr), frameWidth(width), frameHeight(height), startTime(kNoTime), span(0),
      bufferBytes(HalfLumaBufferBytes(width, height)), entryCount(0), pinWaiters(0), nextSerial(1),
      shareSlots(0), shareBytes(0), reductions(kReducePoint), meanBytes(bufferBytes),
      lumaBytes(LumaPlaneBytes(width, height)), timeFalls(0)
{
}

int64_t CKestFrameHistory::SpanFor(uint32_t longestIntervalMs)
{
    if (longestIntervalMs == 0)
        return 0;
    return ((int64_t)longestIntervalMs + VP_HISTORY_MARGIN_MS) * kTicksPerMillisecond;
}

// The most entries a span needs: one frame every 1/240 s, the highest rate a
// capture host delivers, and two more for the rounding of the growth rule.
// Below that rate the ring never reaches this size.
static uint32_t CapacityFor(int64_t span)
{
    static const int64_t kHighestFrameRate = 240;
    static const int64_t kShortestPeriod = kTicksPerSecond / kHighestFrameRate;
    if (span <= 0)
        return 0;
    const int64_t entries = span / kShortestPeriod + 3;
    return entries > (int64_t)UINT32_MAX ? UINT32_MAX : (uint32_t)entries;
}

// Frames whose times advance are kept as the ring's rules say. Three mends
// keep the ring sound for any clock. A clock that steps back by more than the
// span (an NTP step, an encoder that restarts) starts the ring again: frames
// of the old times would otherwise stay the newest, and be found, for as long
// as the step. A frame whose time is not after the newest frame's by less
// than that (a clock that stalls, repeats or runs back) takes the newest
// entry's place instead of being appended, and the ring never grows past the
// capacity of its span, overwriting its oldest entry instead. And a ring
// never gives up its newest frame for a new one, so that a camera slower than
// the span still has the frame before.
int32_t CKestFrameHistory::StoreFrame(const uint8_t* frame, FrameTime t, uint32_t pitch,
                                      bool* steppedBack)
{
    CAutoLock lock(&historyLock);
    const bool startsAgain = SteppedBackBeyondSpan(t);
    if (steppedBack)
        *steppedBack = startsAgain;
    if (startsAgain)
        ClearLocked();
    // An empty ring measures its growth from the frame that starts it, so it
    // keeps frames whenever the span is above 0, however long it stayed empty.
    if (!oldest)
        startTime = t;
    if (oldest && t <= oldest->prev->time) {
        ReplaceNewest(frame, t, pitch);
        return 0;
    }
    if (StoreAppends(t))
        return AppendFrame(frame, t, pitch);
    if (oldest)
        OverwriteOldest(frame, t, pitch);
    return 0;
}

// For a t after the newest frame's time, or into an empty ring whose start
// time is set.
bool CKestFrameHistory::StoreAppends(FrameTime t) const
{
    const bool keepsPrevious = oldest && entryCount == 1 && span > 0;
    return (KestTimeDiff(t, startTime) < span && entryCount < CapacityFor(span)) || keepsPrevious;
}

// Follows StoreFrame's cases. While the times advance from the oldest entry
// to the newest, an entry covers the times from its own up to its next's,
// the newest all later ones (in a ring of more than one entry), so an append
// changes the lookups of t and later only (of the newest's time and later
// when it is the second entry), and an overwrite also those the oldest entry
// covers. A ring where times fall, a store that replaces the newest frame
// and the first frame of an empty ring count as changing every lookup.
bool CKestFrameHistory::StoreChangesLookups(FrameTime t, const PendingLookups& pending)
{
    CAutoLock lock(&historyLock);
    if (!pending.any || span == 0)
        return false; // with a span of 0 a store keeps nothing
    if (!oldest || timeFalls != 0)
        return true;
    const FrameNode* newest = oldest->prev;
    if (t <= newest->time)
        return true;
    const FrameTime firstChanged = entryCount == 1 ? newest->time : t;
    if (pending.highest >= firstChanged)
        return true;
    if (StoreAppends(t))
        return false;
    return pending.lowest < oldest->next->time && pending.highest >= oldest->time;
}

FrameNode* CKestFrameHistory::NewEntry()
{
    if (bufferBytes == 0)
        return nullptr;
    FrameNode* node = (FrameNode*)KestAllocZeroed(sizeof(FrameNode));
    if (!node)
        return nullptr;
    node->pixels = (uint8_t*)AlignedAlloc16(bufferBytes);
    if (!node->pixels) {
        KestFree(node);
        return nullptr;
    }
    // Samples the reduction does not write, and the padding, read as 0.
    memset(node->pixels, 0, (size_t)bufferBytes);
    return node;
}

void CKestFrameHistory::LinkNewest(FrameNode* node)
{
    if (!oldest) {
        node->prev = node;
        node->next = node;
        oldest = node;
        return;
    }
    FrameNode* newest = oldest->prev;
    node->prev = newest;
    node->next = oldest;
    newest->next = node;
    oldest->prev = node;
}

// A new frame in an entry that nobody has pinned: a new serial, and shares
// that hold for no pair any more.
void CKestFrameHistory::Reduce(FrameNode* node, const uint8_t* frame, FrameTime t, uint32_t pitch)
{
    KEST_ASSERT(KestLockHeldByCaller(&historyLock) && node->pinCount == 0);
    RenewShares(node);
    RenewPlanes(node);
    node->serial = nextSerial++;
    const ReducedPlanes planes = {(node->reduced & kReducePoint) ? node->pixels : nullptr,
                                  node->mean, node->luma};
    KestReduceFrame(frame, pitch, frameWidth, frameHeight, planes);
    node->time = t;
}

// A zero-filled buffer of n bytes (AlignedAlloc16), or null: the samples a
// reduction leaves out read as 0.
static uint8_t* ZeroedPlane(uint64_t n)
{
    uint8_t* p = n ? (uint8_t*)AlignedAlloc16(n) : nullptr;
    if (p)
        memset(p, 0, (size_t)n);
    return p;
}

// The entry's mean image and luma plane as the reductions asked for now ask,
// kept when they are there already. One that cannot be had is left out (the
// readers that need it skip the frame) until the next frame tries again.
void CKestFrameHistory::RenewPlanes(FrameNode* node)
{
    const bool wantsMean = (reductions & kReduceMean) != 0;
    const bool wantsLuma = (reductions & kReduceLuma) != 0;
    if (wantsMean != (node->mean != nullptr)) {
        AlignedFree16(node->mean);
        node->mean = wantsMean ? ZeroedPlane(meanBytes) : nullptr;
    }
    if (wantsLuma != (node->luma != nullptr)) {
        AlignedFree16(node->luma);
        node->luma = wantsLuma ? ZeroedPlane(lumaBytes) : nullptr;
    }
    node->reduced = (reductions & kReducePoint) | (node->mean ? kReduceMean : 0u) |
                    (node->luma ? kReduceLuma : 0u);
}

// The entry's share buffers as SetPairShares last asked, kept when they are
// so already. A buffer that cannot be had leaves its share out (its readers
// work alone) until the next frame tries again.
void CKestFrameHistory::RenewShares(FrameNode* node)
{
    for (int32_t s = 0; s < kPairSharesPerFrame; ++s) {
        PairShare& share = node->shares[s];
        KEST_ASSERT(share.readers == 0);
        share.referenceSerial = 0;
        const uint64_t wanted = s < shareSlots ? shareBytes : 0;
        if (share.capacity == wanted)
            continue;
        KestFree(share.bytes);
        share.bytes = wanted ? (uint8_t*)KestAlloc(wanted) : nullptr;
        share.capacity = share.bytes ? wanted : 0;
    }
}

int32_t CKestFrameHistory::AppendFrame(const uint8_t* frame, FrameTime t, uint32_t pitch)
{
    KEST_ASSERT(KestLockHeldByCaller(&historyLock));
    FrameNode* node = NewEntry();
    if (!node)
        return 1;
    Reduce(node, frame, t, pitch);
    FrameNode* newest = oldest ? oldest->prev : nullptr;
    timeFalls -= newest ? TimeFallsAt(newest) : 0;
    LinkNewest(node);
    timeFalls += TimeFallsAt(node->prev) + TimeFallsAt(node);
    ++entryCount;
    return 0;
}

void CKestFrameHistory::ReplaceNewest(const uint8_t* frame, FrameTime t, uint32_t pitch)
{
    FrameNode* node = oldest->prev;
    WaitUnpinned(node);
    timeFalls -= TimeFallsAt(node->prev) + TimeFallsAt(node);
    Reduce(node, frame, t, pitch);
    timeFalls += TimeFallsAt(node->prev) + TimeFallsAt(node);
}

void CKestFrameHistory::WaitUnpinned(FrameNode* node)
{
    KEST_ASSERT(KestLockHeldByCaller(&historyLock));
    // The condition gives historyLock up while it waits, so the pin holders
    // can take it to unpin; the count is checked again each time it is back.
    while (node->pinCount > 0) {
        ++pinWaiters;
        KestConditionWait(&unpinned, &historyLock);
        --pinWaiters;
    }
}

void CKestFrameHistory::OverwriteOldest(const uint8_t* frame, FrameTime t, uint32_t pitch)
{
    FrameNode* node = oldest;
    WaitUnpinned(node);
    // From here to the end historyLock is not given up: a lookup sees the
    // ring before or after the overwrite, never in between.
    startTime = node->time;
    timeFalls -= TimeFallsAt(node->prev) + TimeFallsAt(node);
    Reduce(node, frame, t, pitch);
    oldest = node->next;
    timeFalls += TimeFallsAt(node->prev) + TimeFallsAt(node);
}

void CKestFrameHistory::ReleaseNewest()
{
    KEST_ASSERT(KestLockHeldByCaller(&historyLock) && oldest);
    FrameNode* node = oldest->prev;
    WaitUnpinned(node);
    timeFalls -= TimeFallsAt(node->prev) + TimeFallsAt(node);
    if (node == oldest) {
        oldest = nullptr;
    } else {
        node->prev->next = node->next;
        node->next->prev = node->prev;
        timeFalls += TimeFallsAt(node->prev);
    }
    FreeNode(node);
    --entryCount;
}

void CKestFrameHistory::FreeNode(FrameNode* node)
{
    for (int32_t s = 0; s < kPairSharesPerFrame; ++s)
        KestFree(node->shares[s].bytes);
    AlignedFree16(node->luma);
    AlignedFree16(node->mean);
    AlignedFree16(node->pixels);
    KestFree(node);
}

void CKestFrameHistory::ClearLocked()
{
    KEST_ASSERT(KestLockHeldByCaller(&historyLock));
    while (oldest)
        ReleaseNewest();
    KEST_ASSERT(timeFalls == 0);
    startTime = kNoTime;
}

// Plain comparisons, as for the newest entry's replacement; the distance is
// taken unsigned, where it cannot overflow.
bool CKestFrameHistory::SteppedBackBeyondSpan(FrameTime t) const
{
    if (!oldest || t >= oldest->prev->time)
        return false;
    return (uint64_t)oldest->prev->time - (uint64_t)t > (uint64_t)span;
}

void CKestFrameHistory::Clear()
{
    CAutoLock lock(&historyLock);
    ClearLocked();
}

void CKestFrameHistory::SetSpan(int64_t s)
{
    CAutoLock lock(&historyLock);
    if (s == 0)
        ClearLocked();
    span = s;
}

void CKestFrameHistory::SetPairShares(int32_t slots, uint64_t bytes)
{
    CAutoLock lock(&historyLock);
    shareSlots = slots < 0 ? 0 : slots > kPairSharesPerFrame ? kPairSharesPerFrame : slots;
    shareBytes = shareSlots ? bytes : 0;
}

void CKestFrameHistory::SetReductions(uint32_t wanted)
{
    CAutoLock lock(&historyLock);
    reductions = wanted & (kReducePoint | kReduceMean | kReduceLuma);
}

uint64_t CKestFrameHistory::BytesRead(uint32_t pitch)
{
    CAutoLock lock(&historyLock);
    return KestReductionBytesRead(reductions, pitch, frameWidth, frameHeight);
}

// 1 when the entry is not the newest and the next entry's time is not after
// its own, else 0.
uint32_t CKestFrameHistory::TimeFallsAt(const FrameNode* node) const
{
    return node != oldest->prev && node->next->time <= node->time ? 1 : 0;
}

static bool Covers(const FrameNode* node, FrameTime t)
{
    const FrameNode* next = node->next;
    return node->time <= t && (next->time < node->time || t < next->time);
}

// The first entry from the oldest on that covers t. While the times advance
// from the oldest to the newest at most one entry covers t, and the one
// asked for is nearly always one of the newest: the search then starts there,
// as each entry visited is a cache miss.
FrameNode* CKestFrameHistory::FindCovering(FrameTime t)
{
    KEST_ASSERT(KestLockHeldByCaller(&historyLock));
    if (!oldest)
        return nullptr;
    FrameNode* found = timeFalls == 0 ? FindCoveringFromNewest(t) : FindCoveringFromOldest(t);
    KEST_ASSERT(found == FindCoveringFromOldest(t));
    return found;
}

FrameNode* CKestFrameHistory::FindCoveringFromOldest(FrameTime t)
{
    FrameNode* node = oldest;
    do {
        if (Covers(node, t))
            return node;
        node = node->next;
    } while (node != oldest);
    return nullptr;
}

FrameNode* CKestFrameHistory::FindCoveringFromNewest(FrameTime t)
{
    FrameNode* node = oldest->prev;
    do {
        if (Covers(node, t))
            return node;
        node = node->prev;
    } while (node != oldest->prev);
    return nullptr;
}

// Whether the frame in node was reduced into every plane of needed.
static bool HasPlanes(const FrameNode* node, uint32_t needed)
{
    return (node->reduced & needed) == needed;
}

bool CKestFrameHistory::PinFramePair(FrameTime t, FrameTime r, const PairShareRequest& request,
                                     FramePair* pair, uint32_t needed)
{
    CAutoLock lock(&historyLock);
    FrameNode* current = FindCovering(t);
    FrameNode* reference = current ? FindCovering(r) : nullptr;
    if (!reference || !HasPlanes(current, needed & ~kReduceLuma) || !HasPlanes(reference, needed))
        return false;
    ++current->pinCount;
    ++reference->pinCount;
    pair->current = current->pixels;
    pair->reference = reference->pixels;
    pair->stride = frameWidth / 2;
    pair->currentMean = (needed & kReduceMean) ? current->mean : nullptr;
    pair->referenceMean = (needed & kReduceMean) ? reference->mean : nullptr;
    pair->referenceLuma = (needed & kReduceLuma) ? reference->luma : nullptr;
    pair->lumaStride = KestLumaStride(frameWidth);
    pair->shareSlot = request.bytes ? ShareFor(current, reference->serial, request) : -1;
    pair->shared = pair->shareSlot >= 0 ? current->shares[pair->shareSlot].bytes : nullptr;
    return true;
}

// The share of the pair (current, the frame with referenceSerial) under the
// request's key: the one that holds for them if there is one, whatever its
// readers did with it, else one large enough that no pinned pair uses, made
// to hold for them. -1 when there is none.
int32_t CKestFrameHistory::ShareFor(FrameNode* current, uint64_t referenceSerial,
                                    const PairShareRequest& request)
{
    KEST_ASSERT(KestLockHeldByCaller(&historyLock) && request.clearBytes <= request.bytes);
    int32_t unused = -1;
    for (int32_t s = 0; s < kPairSharesPerFrame; ++s) {
        PairShare& share = current->shares[s];
        if (share.capacity < request.bytes)
            continue;
        if (share.referenceSerial == referenceSerial && share.key == request.key) {
            ++share.readers;
            return s;
        }
        if (share.readers == 0 && (unused < 0 || share.referenceSerial == 0))
            unused = s;
    }
    if (unused < 0)
        return -1;
    PairShare& share = current->shares[unused];
    memset(share.bytes, 0, (size_t)request.clearBytes);
    share.referenceSerial = referenceSerial;
    share.key = request.key;
    share.readers = 1;
    return unused;
}

// From the newest back: pinned frames are mostly recent ones, and each entry
// visited is a cache miss.
FrameNode* CKestFrameHistory::FindByPixels(const uint8_t* pixels)
{
    if (!oldest)
        return nullptr;
    FrameNode* node = oldest->prev;
    do {
        if (node->pixels == pixels)
            return node;
        node = node->prev;
    } while (node != oldest->prev);
    return nullptr;
}

void CKestFrameHistory::UnpinLocked(FrameNode* node)
{
    KEST_ASSERT(KestLockHeldByCaller(&historyLock));
    if (!node || node->pinCount <= 0)
        return;
    if (--node->pinCount == 0)
        KestConditionWakeAll(&unpinned);
}

// The reference before the current frame, as a reader unpins them one by one.
void CKestFrameHistory::UnpinFramePair(const FramePair& pair)
{
    CAutoLock lock(&historyLock);
    FrameNode* current = FindByPixels(pair.current);
    if (current && pair.shareSlot >= 0) {
        PairShare& share = current->shares[pair.shareSlot];
        KEST_ASSERT(share.readers > 0 && current->pinCount > 0);
        if (share.readers > 0)
            --share.readers;
    }
    UnpinLocked(FindByPixels(pair.reference));
    UnpinLocked(current);
}

#if KEST_TEST_HOOKS
uint32_t CKestFrameHistory::EntryCountForTest()
{
    CAutoLock lock(&historyLock);
    uint32_t count = 0;
    for (FrameNode* node = oldest; node; node = node->next == oldest ? nullptr : node->next)
        ++count;
    KEST_ASSERT(count == entryCount);
    return count;
}

FrameTime CKestFrameHistory::StartTimeForTest()
{
    CAutoLock lock(&historyLock);
    return startTime;
}

FrameTime CKestFrameHistory::EntryTimeForTest(uint32_t index)
{
    CAutoLock lock(&historyLock);
    FrameNode* node = oldest;
    for (uint32_t i = 0; node && i < index; ++i)
        node = node->next == oldest ? nullptr : node->next;
    return node ? node->time : kNoTime;
}

bool CKestFrameHistory::LinksConsistentForTest()
{
    CAutoLock lock(&historyLock);
    if (!oldest)
        return true;
    FrameNode* node = oldest;
    do {
        if (node->next->prev != node || node->prev->next != node)
            return false;
        node = node->next;
    } while (node != oldest);
    return true;
}

int32_t CKestFrameHistory::PinWaitersForTest()
{
    CAutoLock lock(&historyLock);
    return pinWaiters;
}

uint64_t CKestFrameHistory::PlaneBytesForTest()
{
    CAutoLock lock(&historyLock);
    uint64_t bytes = 0;
    for (FrameNode* node = oldest; node; node = node->next == oldest ? nullptr : node->next)
        bytes += (node->mean ? meanBytes : 0) + (node->luma ? lumaBytes : 0);
    return bytes;
}

uint64_t CKestFrameHistory::ShareBytesForTest()
{
    CAutoLock lock(&historyLock);
    uint64_t bytes = 0;
    for (FrameNode* node = oldest; node; node = node->next == oldest ? nullptr : node->next)
        for (int32_t s = 0; s < kPairSharesPerFrame; ++s)
            bytes += node->shares[s].capacity;
    return bytes;
}
#endif
