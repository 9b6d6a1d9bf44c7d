// One processor of the shipped library as the Python package drives it: the
// frame size, the regions in kest-motion's --region form (the host layer's
// parser, ranges, grid and records), frames handed over as YUY2, a luma
// plane or BGR pixels, and every callback queued as an event. Nothing here
// knows Python: the bindings (module.cpp) hold the interpreter's lock
// around it and serialise the calls.
#ifndef KEST_PYTHON_SESSION_H
#define KEST_PYTHON_SESSION_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "KestMotionDetect.h"
#include "event_queue.h"
#include "region_options.h"

namespace kest_python {

// The library answered an operation with a result other than the one that
// means success.
class LibraryFailure : public std::runtime_error {
public:
    LibraryFailure(int32_t result, const std::string& what) : std::runtime_error(what), code(result)
    {
    }
    int32_t code;
};

// A region's settings were refused, with kest-motion's message for them.
class RegionFailure : public std::invalid_argument {
public:
    using std::invalid_argument::invalid_argument;
};

// A call on a processor that was closed.
class ClosedFailure : public std::runtime_error {
public:
    ClosedFailure() : std::runtime_error("the processor is closed") {}
};

// A wait of the lossless intake or for evaluation was given up because the
// host asked (Ctrl-C in Python).
struct Interrupted {};

// Asked between slices of a wait: true gives the wait up (Interrupted).
using InterruptCheck = std::function<bool()>;

struct AddedRegion {
    kest_tool::RegionOptions options;
    uint32_t columns = 0;
    uint32_t rows = 0;
    uint64_t tested = 0; // blocks the region tests
    // The library has no detection options (it answered 1 to them): the
    // region decides by the contract.
    bool optionsMissing = false;
};

// A name for a result code ("E_INVALIDARG", "VP_E_TIMEOUT", ...), or "".
const char* ResultName(int32_t result);

class Session {
public:
    // lossless: the library's lossless intake (ProcessFrame waits where
    // going on would lose an evaluation). queueCapacity: events held for the
    // host at most.
    Session(uint32_t width, uint32_t height, bool lossless, size_t queueCapacity);
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    uint32_t Width() const { return width; }
    uint32_t Height() const { return height; }
    bool Lossless() const { return lossless; }
    bool Closed() const { return processor == nullptr; }
    uint64_t FramesTaken() const { return framesTaken; }

    // Destroys the processor, which evaluates every frame handed over first:
    // their events are queued.
    void Close();

    // A region in --region form, or the region of every key's default.
    // Throws RegionFailure for settings the tool refuses and LibraryFailure
    // for a region the library refuses.
    AddedRegion AddRegion(const std::string& text);
    AddedRegion AddDefaultRegion();
    void RemoveRegion(int32_t id);
    std::vector<AddedRegion> Regions() const;

    // One frame at ticks. YUY2 as it is (pitch bytes a row, length bytes in
    // all); a luma plane (stride bytes a row) and BGR pixels (three bytes a
    // pixel, stride bytes a row) through the frame of the samples the
    // library compares.
    void ProcessYuy2(const uint8_t* frame, uint64_t length, uint32_t pitch, int64_t ticks,
                     const InterruptCheck& interrupted);
    void ProcessLuma(const uint8_t* luma, ptrdiff_t stride, int64_t ticks,
                     const InterruptCheck& interrupted);
    void ProcessBgr(const uint8_t* bgr, ptrdiff_t stride, int64_t ticks,
                    const InterruptCheck& interrupted);

    // Waits at most timeoutMs (VP_WAIT_FOREVER) for every frame handed over
    // to be evaluated: true when it is.
    bool Wait(uint32_t timeoutMs, const InterruptCheck& interrupted);

    // The library forgets every frame and queued evaluation; the regions and
    // their states stay.
    void Reset();

    EventQueue& Events() { return events; }
    const EventQueue& Events() const { return events; }

private:
    // What a region's callback is handed back as its context.
    struct RegionEntry {
        Session* session = nullptr;
        AddedRegion region;
        uint64_t order = 0;
    };

    static void CallbackEntry(int32_t regionId, FrameTime time, int32_t state, uint64_t context);
    void OnCallback(const RegionEntry& entry, int64_t ticks, int32_t state);

    void CheckOpen() const;
    void HandOver(const uint8_t* frame, uint64_t length, uint32_t pitch, int64_t ticks,
                  const InterruptCheck& interrupted);
    const RegionEntry* FindRegion(int32_t id) const;
    // Whether a region compares the mean image, which reads every pixel.
    bool ReadsEveryPixel() const;
    AddedRegion SetUp(AddedRegion added);

    uint32_t width;
    uint32_t height;
    bool lossless;
    CKestBaseVideoProcessor* processor = nullptr;
    EventQueue events;
    FrameLog frameLog;

    // Read by the callbacks through their context, changed only while no
    // callback of the region can run (the library joins a removed region's
    // worker).
    mutable std::mutex regionsMutex;
    std::vector<std::unique_ptr<RegionEntry>> regions;
    uint64_t nextOrder = 0;

    std::vector<uint8_t> staging; // the YUY2 frame of luma and BGR input
    uint64_t framesTaken = 0;
    bool previousKnown = false;
    int64_t previousTicks = 0;
};

} // namespace kest_python

#endif
