// How a host hands its frames to a processor. A live source's frames go as
// they arrive. A recording is scanned as fast as the library evaluates it and
// still gives exactly the events of a real-time run: with the library's
// lossless intake, ProcessFrame waits where storing a frame would change one
// that a queued comparison still needs, and decoding and detection overlap
// everywhere else; a library without it is waited for after every frame. A
// frame whose time does not go forward waits until every frame before it is
// evaluated, so that a callback's time names one frame only. A host that
// must know how far the library has evaluated (to print its lines in frame
// order, or to keep the frames its callbacks may still name) keeps the scan
// within a number of frames of it.
//
// Every wait is cut into slices, between which the host's interruption flag
// is seen. Used on the host's feeding thread only.
#ifndef KEST_FEED_FRAME_INTAKE_H
#define KEST_FEED_FRAME_INTAKE_H

#include <atomic>
#include <cstdint>
#include <functional>

#include "KestMotionDetect.h"

namespace kest_tool {

class FrameIntake {
public:
    enum class Scan {
        kPaced,        // not a scan: frames go at their time (live, or paced by the host)
        kLossless,     // the library's lossless intake
        kWaitPerFrame, // a library without it: a wait after every frame
    };

    FrameIntake(CKestBaseVideoProcessor& processor, const std::atomic<bool>& interrupted);

    // Turns a scan on: lossless intake where the library has it, else a wait
    // after every frame; eachFrame asks for the wait after every frame anyway
    // (a host that reads each evaluation's block report). False when the
    // library cannot wait for evaluation at all (an older one): the host paces
    // its frames itself.
    bool StartScan(bool eachFrame = false);
    Scan Mode() const { return scan; }
    bool Scanning() const { return scan != Scan::kPaced; }

    // Told whenever a wait found every frame handed over evaluated.
    void OnEvaluated(std::function<void()> callback) { onEvaluated = std::move(callback); }

    // Before a frame at time t is noted and handed over: in a scan, a time
    // that does not go forward waits for every frame before it.
    void BeforeFrame(int64_t t);
    // Gives the frame its time and hands it over; a lossless intake that
    // waited a whole slice is asked again with the same frame until it is
    // taken or the host is interrupted. The library's result (S_OK: taken).
    int32_t HandOver(const uint8_t* data, uint64_t length, uint32_t pitch, int64_t t);
    // After a frame, in a lossless scan: where the library has caught up, as
    // it often has, that is noted at once; once the scan is `mostAhead`
    // frames past the last point known evaluated, it waits for the library.
    void KeepWithin(uint64_t mostAhead);

    // Waits up to timeoutMs (0: only looks; VP_WAIT_FOREVER) for every frame
    // handed over to be evaluated. True when they are.
    bool WaitForEvaluation(uint32_t timeoutMs);

    uint64_t Handed() const { return handed; }
    // Every frame before this one is known to be evaluated.
    uint64_t Evaluated() const { return evaluated; }

private:
    CKestBaseVideoProcessor& processor;
    const std::atomic<bool>& interrupted;
    std::function<void()> onEvaluated;
    Scan scan = Scan::kPaced;
    uint64_t handed = 0;
    uint64_t evaluated = 0;
    int64_t previousTime = 0;
};

} // namespace kest_tool

#endif
