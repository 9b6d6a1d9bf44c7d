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

// A buffer the readers of one pair of frames share: whatever they derive
// from the pair once, for all of them (the detectors keep their block sums
// there, detect/shared_sums.h). The history only keeps it: its readers
// coordinate themselves. It belongs to the newer frame's entry and holds for one older
// frame, named by its serial, and one key of the readers' choosing.
struct PairShare {
    uint64_t referenceSerial; // 0: holds for no pair
    uint32_t key;
    int32_t readers; // pairs pinned with this share
    uint8_t* bytes;
    uint64_t capacity; // set as frames are reduced into the entry
};

// The most pairs a frame may be compared in at once with a share each: one
// per older frame and key, as many as a processor has regions.
static const int32_t kPairSharesPerFrame = 3;

struct FrameNode {
    uint8_t* pixels;  // the contract's image, written when kReducePoint is asked for
    uint8_t* mean;    // the mean image, or null
    uint8_t* luma;    // the luma plane (half_luma.h), or null
    uint32_t reduced; // kReduce... bits: what the frame in the entry was reduced into
    FrameTime time;
    // Unique to the frame the entry holds: a new one with every frame
    // reduced into it, so that a share of a pair never outlives its frames.
    uint64_t serial;
    int32_t pinCount;
    FrameNode* prev;
    FrameNode* next;
    PairShare shares[kPairSharesPerFrame];
};

// What a reader asks for with a pair: a share of `bytes` bytes under `key`,
// the first clearBytes of them zero when it is handed out for the pair
// (bytes 0: no share).
struct PairShareRequest {
    uint32_t key;
    uint64_t bytes;
    uint64_t clearBytes;
};

// The times that lookups still to come will ask for, as a range (signed
// order, as the ring compares times).
struct PendingLookups {
    bool any; // no lookup when false
    FrameTime lowest;
    FrameTime highest;
};

// Two frames pinned together, and their share for the request's key: null
// when the request asked for none, when every share of the newer frame is in
// use by other keys, or when memory is short; the reader then works alone.
struct FramePair {
    const uint8_t* current;
    const uint8_t* reference;
    uint32_t stride; // both frames', and their mean images'
    // The mean images and the reference's luma plane, where the pair was
    // pinned for them (else null).
    const uint8_t* currentMean;
    const uint8_t* referenceMean;
    const uint8_t* referenceLuma;
    uint64_t lumaStride;
    uint8_t* shared;
    int32_t shareSlot; // internal: which share of the current entry, or -1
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
    // kept for want of memory (the ring is then as it was). A time more than
    // the span before the newest frame's (a clock stepped back) starts the
    // ring again from t, as if it had been empty; *steppedBack, unless null,
    // says whether this store did so.
    int32_t StoreFrame(const uint8_t* frame, FrameTime t, uint32_t pitch,
                       bool* steppedBack = nullptr);
    // Whether storing a frame under t now could change what a lookup of a
    // time in the pending range finds, or whether it finds a frame. It may
    // answer yes where nothing would change, never the other way round.
    bool StoreChangesLookups(FrameTime t, const PendingLookups& pending);
    void Clear();
    // A span of 0 empties the ring in the same step.
    void SetSpan(int64_t span);
    // The shares each entry keeps (at most kPairSharesPerFrame) and the bytes
    // of each. An entry takes them on, or gives up those it no longer needs,
    // when a frame is next reduced into it, on the storing thread: a reader
    // never allocates, and a buffer never changes under one.
    void SetPairShares(int32_t slots, uint64_t bytes);
    // What each stored frame is reduced into (kReduce... bits, half_luma.h),
    // as the readers need: the contract's image alone until told otherwise.
    // An entry takes the buffers on, or gives up those no longer asked for,
    // when a frame is next reduced into it; frames stored before keep what
    // they were reduced into.
    void SetReductions(uint32_t reductions);
    // Bytes of a host's frame that a store reads with the reductions asked
    // for now (KestReductionBytesRead).
    uint64_t BytesRead(uint32_t pitch);

    // Pins the frames that cover t and r (an entry covers the times from its
    // own up to its next entry's, the newest every later one; the first
    // covering entry from the oldest is taken) and finds or makes their
    // share: in one step, under the lock once. False, with nothing pinned,
    // when either frame is missing, or was not reduced into what `needed`
    // asks for (kReduce... bits: kReduceLuma is asked of the reference
    // only). The share's bytes may be
    // used only until UnpinFramePair, and by every reader of the pair at
    // once: its users coordinate themselves.
    bool PinFramePair(FrameTime t, FrameTime r, const PairShareRequest& request, FramePair* pair,
                      uint32_t needed = kReducePoint);
    void UnpinFramePair(const FramePair& pair);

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
    // Bytes of pair shares the entries hold.
    uint64_t ShareBytesForTest();
    // Bytes of mean images and luma planes the entries hold.
    uint64_t PlaneBytesForTest();
#endif

private:
    CKestFrameHistory(uint32_t width, uint32_t height);
    ~CKestFrameHistory() = default;

    // Each of these runs with historyLock held exactly once by the caller.
    bool StoreAppends(FrameTime t) const;
    int32_t AppendFrame(const uint8_t* frame, FrameTime t, uint32_t pitch);
    void OverwriteOldest(const uint8_t* frame, FrameTime t, uint32_t pitch);
    void ReplaceNewest(const uint8_t* frame, FrameTime t, uint32_t pitch);
    void WaitUnpinned(FrameNode* node);
    void ReleaseNewest();
    void ClearLocked();
    bool SteppedBackBeyondSpan(FrameTime t) const;
    FrameNode* NewEntry();
    void LinkNewest(FrameNode* node);
    FrameNode* FindByPixels(const uint8_t* pixels);
    FrameNode* FindCovering(FrameTime t);
    FrameNode* FindCoveringFromOldest(FrameTime t);
    FrameNode* FindCoveringFromNewest(FrameTime t);
    uint32_t TimeFallsAt(const FrameNode* node) const;
    void UnpinLocked(FrameNode* node);
    void Reduce(FrameNode* node, const uint8_t* frame, FrameTime t, uint32_t pitch);
    void RenewShares(FrameNode* node);
    void RenewPlanes(FrameNode* node);
    void FreeNode(FrameNode* node);
    int32_t ShareFor(FrameNode* current, uint64_t referenceSerial, const PairShareRequest& request);

    FrameNode* oldest;
    uint32_t frameWidth;
    uint32_t frameHeight;
    FrameTime startTime;
    int64_t span;
    uint64_t bufferBytes; // 0 when the frame size cannot be allocated
    uint32_t entryCount;  // guarded by historyLock
    int32_t pinWaiters;   // guarded by historyLock
    uint64_t nextSerial;  // guarded by historyLock
    int32_t shareSlots;   // guarded by historyLock
    uint64_t shareBytes;  // guarded by historyLock
    uint32_t reductions;  // guarded by historyLock: kReduce... bits asked for
    uint64_t meanBytes;   // the mean image's buffer, as bufferBytes
    uint64_t lumaBytes;   // the luma plane's buffer, 0 when it cannot be allocated
    // Entries, from the oldest to the one before the newest, whose next
    // entry's time is not after their own (a clock that ran back replaced
    // the newest): while there are none, at most one entry covers a time.
    uint32_t timeFalls; // guarded by historyLock
    KestCriticalSection historyLock;
    KestCondition unpinned; // bound to historyLock; woken when a count reaches 0
};

#endif
