// When a host that feeds faster than real time has to wait for the library.
//
// The library evaluates on its own threads, queues at most a fixed number of
// times per region, and keeps only a short history of frames; a time whose
// frames have left the history is skipped. A host that feeds recorded video
// as fast as it decodes gets the events of a real-time run only if neither
// happens. Waiting after every frame would make sure of it but would stop
// decoding while the workers run; this waits only when the next frame would
// push out a frame that a time not yet known to be evaluated still needs, when
// a queue could fill, and around frames whose times do not go forward (the
// lookups of such times depend on what follows them).
#ifndef KEST_TOOL_EXACT_PACER_H
#define KEST_TOOL_EXACT_PACER_H

#include <cstdint>

#include "kest_analysis.h"

namespace kest_tool {

class ExactPacer {
public:
    explicit ExactPacer(uint32_t longestIntervalMs);

    // Before frame `sequence` with time t is handed over: whether every time
    // handed over so far must be evaluated first.
    bool WaitBefore(uint64_t sequence, int64_t t);
    // After it was handed over: whether to wait before the next frame is.
    bool WaitAfter() const { return waitAfter; }
    // The caller waited: every time handed over is evaluated.
    void Waited();
    // The frame was handed over.
    void Fed(uint64_t sequence, int64_t t);

    uint64_t Waits() const { return waits; }

private:
    kest_analysis::HistoryShadow shadow;
    int64_t interval;   // ticks
    uint32_t queueRoom; // times a region may hold unevaluated
    uint64_t pending = 0;
    int64_t firstPendingTime = 0;
    int64_t firstPendingFrame = -1;
    int64_t referenceFrame = -1; // what the first pending time is compared with
    bool havePrevious = false;
    int64_t previousTime = 0;
    bool waitAfter = false;
    uint64_t waits = 0;
};

} // namespace kest_tool

#endif
