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
      bufferBytes(HalfLumaBufferBytes(width, height)), entryCount(0), pinWaiters(0)
{
}

int64_t CKestFrameHistory::SpanFor(uint32_t longestIntervalMs)
{
    static const int64_t kMarginMs = 500;
    if (longestIntervalMs == 0)
        return 0;
    return ((int64_t)longestIntervalMs + kMarginMs) * kTicksPerMillisecond;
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

// Frames whose times advance are kept as the ring's rules say. Two mends keep
// the ring sound for any clock: a frame whose time is not after the newest
// frame's (a clock that stalls, repeats or runs back) takes the newest entry's
// place instead of being appended, and the ring never grows past the capacity
// of its span (a clock that jumps back far, then advances), overwriting its
// oldest entry instead. And a ring never gives up its newest frame for a new
// one, so that a camera slower than the span still has the frame before.
int32_t CKestFrameHistory::StoreFrame(const uint8_t* frame, FrameTime t, uint32_t pitch)
{
    CAutoLock lock(&historyLock);
    // An empty ring measures its growth from the frame that starts it, so it
    // keeps frames whenever the span is above 0, however long it stayed empty.
    if (!oldest)
        startTime = t;
    if (oldest && t <= oldest->prev->time) {
        ReplaceNewest(frame, t, pitch);
        return 0;
    }
    const bool keepsPrevious = oldest && entryCount == 1 && span > 0;
    if ((KestTimeDiff(t, startTime) < span && entryCount < CapacityFor(span)) || keepsPrevious)
        return AppendFrame(frame, t, pitch);
    if (oldest)
        OverwriteOldest(frame, t, pitch);
    return 0;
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

int32_t CKestFrameHistory::AppendFrame(const uint8_t* frame, FrameTime t, uint32_t pitch)
{
    KEST_ASSERT(KestLockHeldByCaller(&historyLock));
    FrameNode* node = NewEntry();
    if (!node)
        return 1;
    ExtractHalfLuma(frame, node->pixels, pitch, frameWidth, frameHeight);
    node->time = t;
    LinkNewest(node);
    ++entryCount;
    return 0;
}

void CKestFrameHistory::ReplaceNewest(const uint8_t* frame, FrameTime t, uint32_t pitch)
{
    FrameNode* node = oldest->prev;
    WaitUnpinned(node);
    ExtractHalfLuma(frame, node->pixels, pitch, frameWidth, frameHeight);
    node->time = t;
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
    ExtractHalfLuma(frame, node->pixels, pitch, frameWidth, frameHeight);
    node->time = t;
    oldest = node->next;
}

void CKestFrameHistory::ReleaseNewest()
{
    KEST_ASSERT(KestLockHeldByCaller(&historyLock) && oldest);
    FrameNode* node = oldest->prev;
    WaitUnpinned(node);
    if (node == oldest) {
        oldest = nullptr;
    } else {
        node->prev->next = node->next;
        node->next->prev = node->prev;
    }
    AlignedFree16(node->pixels);
    KestFree(node);
    --entryCount;
}

void CKestFrameHistory::ClearLocked()
{
    KEST_ASSERT(KestLockHeldByCaller(&historyLock));
    while (oldest)
        ReleaseNewest();
    startTime = kNoTime;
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

const uint8_t* CKestFrameHistory::PinFrameAt(FrameTime t, uint32_t* stride)
{
    CAutoLock lock(&historyLock);
    if (!oldest)
        return nullptr;
    FrameNode* node = oldest;
    do {
        FrameNode* next = node->next;
        bool covers = node->time <= t && (next->time < node->time || t < next->time);
        if (covers) {
            ++node->pinCount;
            if (stride)
                *stride = frameWidth / 2;
            return node->pixels;
        }
        node = next;
    } while (node != oldest);
    return nullptr;
}

FrameNode* CKestFrameHistory::FindByPixels(const uint8_t* pixels)
{
    if (!oldest)
        return nullptr;
    FrameNode* node = oldest;
    do {
        if (node->pixels == pixels)
            return node;
        node = node->next;
    } while (node != oldest);
    return nullptr;
}

void CKestFrameHistory::UnpinFrame(const uint8_t* pixels)
{
    CAutoLock lock(&historyLock);
    FrameNode* node = FindByPixels(pixels);
    if (!node || node->pinCount <= 0)
        return;
    if (--node->pinCount == 0)
        KestConditionWakeAll(&unpinned);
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
#endif
