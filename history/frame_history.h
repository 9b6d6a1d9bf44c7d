// The time-ordered ring of half-scale frames that detectors compare.
#ifndef KEST_HISTORY_FRAME_HISTORY_H
#define KEST_HISTORY_FRAME_HISTORY_H

#include <stdint.h>

#include "kest_memory.h"
#include "kest_platform.h"
#include "kest_time.h"

// Every half-scale buffer carries this many zeroed bytes after its
// (W/2)*(H/2) samples, so that wide kernels may load past the last sample of
// the last row without leaving the allocation. The bytes never take part in a
// result. The whole buffer, padding included, is zero-filled when it is
// allocated, so the samples that the reduction leaves unwritten (the last
// W mod 16 / 2 of every row) read as 0 until a later frame is stored there;
// after that they keep what the buffer held.
static const uint32_t kHalfLumaPadding = 64;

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

    // Reduces and keeps the frame under time t. 0, or 1 when it could not be
    // kept for want of memory (the ring is then as it was).
    int32_t StoreFrame(const uint8_t* frame, FrameTime t, uint32_t pitch);
    void Clear();
    void SetSpan(int64_t span);

    // Pins the frame that covers t and returns its pixels (and the row
    // stride), or null.
    const uint8_t* PinFrameAt(FrameTime t, uint32_t* stride);
    void UnpinFrame(const uint8_t* pixels);

    uint32_t Width() const { return frameWidth; }
    uint32_t Height() const { return frameHeight; }

    // Inspection for tests; each takes historyLock.
    uint32_t EntryCountForTest();
    FrameTime StartTimeForTest();
    // Time of the entry index steps after the oldest, kNoTime past the end.
    FrameTime EntryTimeForTest(uint32_t index);
    // True when every entry's neighbours point back at it.
    bool LinksConsistentForTest();
    // Stores and clears now waiting for a pin to be released.
    int32_t PinWaitersForTest();

private:
    CKestFrameHistory(uint32_t width, uint32_t height);
    ~CKestFrameHistory() = default;

    int32_t AppendFrame(const uint8_t* frame, FrameTime t, uint32_t pitch);
    void OverwriteOldest(const uint8_t* frame, FrameTime t, uint32_t pitch);
    void WaitUnpinned(FrameNode* node); // historyLock held once
    void ReleaseNewest();               // historyLock held once
    FrameNode* NewEntry();
    void LinkNewest(FrameNode* node);
    FrameNode* FindByPixels(const uint8_t* pixels);

    FrameNode* oldest;
    uint32_t frameWidth;
    uint32_t frameHeight;
    FrameTime startTime;
    int64_t span;
    uint64_t bufferBytes; // 0 when the frame size cannot be allocated
    int32_t pinWaiters;   // guarded by historyLock
    KestCriticalSection historyLock;
    KestCondition unpinned; // bound to historyLock; woken when a count reaches 0
};

#endif
