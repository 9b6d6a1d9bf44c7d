// The time-ordered ring of half-scale frames that detectors compare.
#ifndef KEST_HISTORY_FRAME_HISTORY_H
#define KEST_HISTORY_FRAME_HISTORY_H

#include <stdint.h>

#include "half_luma.h"
#include "kest_memory.h"
#include "kest_platform.h"
#include "kest_time.h"

// A stored frame's buffer holds its (W/2)*(H/2) samples and kHalfLumaPadding
// bytes after them. The whole buffer is zero-filled when it is allocated and
// the reduction never writes the samples it leaves out (the last
// (W mod 16) / 2 of every row), so those read as 0 for the buffer's life.

struct FrameNode {
    uint8_t* pixels;
    FrameTime time;
    int32_t pinCount;
    FrameNode* prev;
    FrameNode* next;
};

class CKestFrameHistory {
public:
    KEST_CLASS_ALLOCATION

    // A new, empty history for frames of width x height, or null when
    // memory, the lock or the condition cannot be had. Any size is
    // accepted; a size whose buffers cannot be allocated keeps no frames.
    static CKestFrameHistory* Create(uint32_t width, uint32_t height);
    // Releases every entry. No pin should be held; one that is still held is
    // waited for rather than freed under its reader.
    static void Destroy(CKestFrameHistory* history);

    // The span a ring needs for the longest comparison interval of its
    // readers: that interval and half a second more, or 0 (keep nothing)
    // when the longest interval is 0.
    static int64_t SpanFor(uint32_t longestIntervalMs);

    // Reduces and keeps the frame under time t. 0, or 1 when it could not be
    // kept for want of memory (the ring is then as it was).
    int32_t StoreFrame(const uint8_t* frame, FrameTime t, uint32_t pitch);
    void Clear();
    // A span of 0 empties the ring in the same step.
    void SetSpan(int64_t span);

    // Pins the frame that covers t and returns its pixels (and the row
    // stride), or null.
    const uint8_t* PinFrameAt(FrameTime t, uint32_t* stride);
    void UnpinFrame(const uint8_t* pixels);

    uint32_t Width() const { return frameWidth; }
    uint32_t Height() const { return frameHeight; }

#if KEST_TEST_HOOKS
    // Test build only: inspection, each under historyLock.
    uint32_t EntryCountForTest();
    FrameTime StartTimeForTest();
    // Time of the entry index steps after the oldest, kNoTime past the end.
    FrameTime EntryTimeForTest(uint32_t index);
    // True when every entry's neighbours point back at it.
    bool LinksConsistentForTest();
    // Stores and clears now waiting for a pin to be released.
    int32_t PinWaitersForTest();
#endif

private:
    CKestFrameHistory(uint32_t width, uint32_t height);
    ~CKestFrameHistory() = default;

    // Each of these runs with historyLock held exactly once by the caller.
    int32_t AppendFrame(const uint8_t* frame, FrameTime t, uint32_t pitch);
    void OverwriteOldest(const uint8_t* frame, FrameTime t, uint32_t pitch);
    void ReplaceNewest(const uint8_t* frame, FrameTime t, uint32_t pitch);
    void WaitUnpinned(FrameNode* node);
    void ReleaseNewest();
    void ClearLocked();
    FrameNode* NewEntry();
    void LinkNewest(FrameNode* node);
    FrameNode* FindByPixels(const uint8_t* pixels);

    FrameNode* oldest;
    uint32_t frameWidth;
    uint32_t frameHeight;
    FrameTime startTime;
    int64_t span;
    uint64_t bufferBytes; // 0 when the frame size cannot be allocated
    uint32_t entryCount;  // guarded by historyLock
    int32_t pinWaiters;   // guarded by historyLock
    KestCriticalSection historyLock;
    KestCondition unpinned; // bound to historyLock; woken when a count reaches 0
};

#endif
