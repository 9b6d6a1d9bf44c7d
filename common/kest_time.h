// Frame time helpers. Time stamps come from the host and may be anything, so
// differences wrap in two's complement instead of overflowing.
#ifndef KEST_COMMON_TIME_H
#define KEST_COMMON_TIME_H

#include <stdint.h>

#include "KestMotionDetect.h"

static const FrameTime kNoTime = INT64_MAX;

static const int64_t kTicksPerMillisecond = VP_TICKS_PER_MS;
static const int64_t kTicksPerSecond = VP_TICKS_PER_SECOND;

// a - b with wrap-around, as the unsigned difference reinterpreted.
inline int64_t KestTimeDiff(FrameTime a, FrameTime b)
{
    return (int64_t)((uint64_t)a - (uint64_t)b);
}

// a - b ticks with wrap-around.
inline FrameTime KestTimeMinus(FrameTime a, int64_t ticks)
{
    return (FrameTime)((uint64_t)a - (uint64_t)ticks);
}

#endif
