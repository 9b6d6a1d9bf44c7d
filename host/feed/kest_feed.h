// What a host needs between a decoder and the library: frames as the YUY2 the
// library takes, the half-scale frame the library compares, and stream time
// stamps as its 100-ns ticks. Shared by the host tool and by any other front
// end (a GStreamer element, a capture service); it knows nothing of FFmpeg,
// and of the library only its public header.
#ifndef KEST_FEED_H
#define KEST_FEED_H

#include <cstddef>
#include <cstdint>
#include <vector>

#include "KestMotionDetect.h"

// ---- Frames ---------------------------------------------------------------
//
// The library reads luma only. A decoder's planar or semi-planar 8-bit YUV
// (yuv420p, nv12, yuv422p, ...) and 8-bit grey therefore reach it through a
// copy of the luma plane into the Y bytes of a YUY2 frame, with every chroma
// byte set to 128 (no colour), instead of a full colour conversion.

// One row: width luma samples into 2 x width bytes Y0 128 Y1 128 ...
using KestLumaRowFunction = void (*)(const uint8_t* luma, uint8_t* yuy2, uint32_t width);

struct KestFeedKernels {
    const char* name;
    KestLumaRowFunction lumaRow;
};

// The plain C set: the reference.
const KestFeedKernels& KestFeedKernelsC();
// A named set ("c", "sse2"), or null when this build or this CPU lacks it.
const KestFeedKernels* KestFeedKernelsNamed(const char* name);
// The best set this CPU has, chosen once.
const KestFeedKernels& KestFeedKernelsBest();

// A whole frame: width x height luma samples, lumaStride bytes apart, into a
// YUY2 frame whose rows are pitch bytes apart (pitch >= 2 x width). width is
// even. Bytes of a row past 2 x width are left as they are.
void KestLumaToYuy2(const uint8_t* luma, ptrdiff_t lumaStride, uint32_t width, uint32_t height,
                    uint8_t* yuy2, uint32_t pitch);

// The same for a host whose frames go to the library alone: only the rows
// the library's reduction reads (every second row, from the first) are
// written, the others are left as they are; half the work and half the
// memory written.
void KestLumaToYuy2LibraryRows(const uint8_t* luma, ptrdiff_t lumaStride, uint32_t width,
                               uint32_t height, uint8_t* yuy2, uint32_t pitch);

// The half-scale frame the library compares, by the reduction its header
// documents: (width / 2) x (height / 2) samples, row after row, sample j of
// row i the luma of pixel 2 j of row 2 i, from a YUY2 frame whose rows are
// pitch bytes apart. For pictures of what the library saw.
std::vector<uint8_t> KestHalfScaleFrame(const uint8_t* yuy2, uint32_t pitch, uint32_t width,
                                        uint32_t height);

// ---- Times ----------------------------------------------------------------
//
// Ticks are the library's, VP_TICKS_PER_SECOND of them a second. Frame times
// are free to wrap, as the library's are: sums and differences wrap
// explicitly.

inline int64_t KestWrappingAdd(int64_t a, int64_t b)
{
    return static_cast<int64_t>(static_cast<uint64_t>(a) + static_cast<uint64_t>(b));
}

// a - b: above 0 when b comes before a.
inline int64_t KestWrappingDiff(int64_t a, int64_t b)
{
    return static_cast<int64_t>(static_cast<uint64_t>(a) - static_cast<uint64_t>(b));
}

// value x num / den seconds in ticks, rounded to the nearest tick (halves away
// from zero): exact whenever the time is a whole number of ticks, as it is
// for every common time base (1/90000, 1/1000, 1001/30000, 66667/1000000).
// False for den or num not above 0 and for results beyond 64 bits.
bool KestTicksFromRational(int64_t value, int64_t num, int64_t den, int64_t* ticks);

// Decimal seconds ("12.3456789", "-0.5", "7") in ticks, exact to the tick;
// digits past the seventh decimal round to the nearest tick. False for
// anything else (blanks, exponents, a second '.', overflow).
bool KestTicksFromDecimalSeconds(const char* text, int64_t* ticks);

// A frame rate as "25", "29.97" or "30000/1001": num / den frames per second,
// reduced. False unless the rate is above 0 and at most maxRate.
bool KestParseFrameRate(const char* text, uint32_t maxRate, int64_t* num, int64_t* den);

// The time line a host hands to the library, made from the source's own time
// stamps (or arrival times): it starts at 0 with the first frame, and a source
// that is opened again after a loss continues where it stopped, shifted by
// the outage, instead of starting again from its own origin. It counts what a
// summary reports: steps longer than a gap, and steps that do not go forward.
class CKestFeedTimeline {
public:
    explicit CKestFeedTimeline(int64_t gapTicks = VP_TICKS_PER_SECOND) : gapLimit(gapTicks) {}

    // The library time of a frame whose source time is sourceTicks. Wraps
    // explicitly: the library's times are free to wrap.
    int64_t Place(int64_t sourceTicks);

    // The source starts again (a reconnection) after outageTicks: the next
    // frame is placed at the last time plus the outage (at least one tick).
    void Restart(int64_t outageTicks);

    uint64_t Frames() const { return frames; }
    uint64_t Gaps() const { return gaps; }
    uint64_t Backwards() const { return backwards; }
    int64_t LastTime() const { return lastTime; }

private:
    int64_t gapLimit;
    bool started = false;
    bool restartPending = false;
    int64_t restartAt = 0;
    int64_t offset = 0;
    int64_t lastTime = 0;
    uint64_t frames = 0;
    uint64_t gaps = 0;
    uint64_t backwards = 0;
};

#endif
