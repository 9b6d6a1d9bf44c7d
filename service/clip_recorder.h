// A camera's clips, made from its own demuxed packets (remuxed, never
// re-encoded). The camera's thread hands over every packet and the motion
// starts and ends of its regions, in the stream's own time stamps; none of
// these calls waits: they go into a queue bounded in bytes (a full one drops
// packets up to the next keyframe, counted) and a thread of the recorder's
// does the rest.
//
// That thread keeps the last packets in a ring, from the last keyframe at or
// before (newest - pre - event delay), so that a motion start that arrives
// up to the event delay after its frame still finds its pre-roll. A clip
// starts at the last keyframe at or before (start - pre) — the ring's first
// keyframe when it does not reach that far — and ends once every picture
// shown up to (end + post) is in it, with the pictures they are decoded from
// and none missing in between; motion in any region of the camera keeps it
// going. A clip that would outgrow max seconds is split at a keyframe (each
// part plays on its own). A new stream (a reconnection, a size change) or time
// stamps that go backwards end the clip; recording goes on in a new part
// from the next keyframe. The first snapshot given for a motion is written
// beside its clip. Before every write the clip store makes room; when it
// cannot, the clip is finished there and recording pauses, with a warning,
// until a motion start finds room again; motion events are not held up.
#ifndef KEST_SERVICE_CLIP_RECORDER_H
#define KEST_SERVICE_CLIP_RECORDER_H

extern "C" {
#include <libavutil/rational.h>
}

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "clip_file.h"
#include "clip_store.h"
#include "config.h"
#include "event.h"
#include "log.h"

struct AVCodecParameters;
struct AVFrame;
struct AVPacket;

namespace kest_service {

struct RecorderSettings {
    std::string camera;
    std::string folder; // where its clips go
    ClipConfig clips;
    // How late a motion start may reach the recorder after its frame's
    // packet (decoding and detection), for the pre-roll kept.
    double eventDelaySeconds = 5;
    uint64_t ringBytes = 64ull << 20;  // the pre-roll ring's limit
    uint64_t queueBytes = 64ull << 20; // the input queue's limit
};

struct RecorderCounters {
    uint64_t clips = 0;           // finished
    uint64_t bytes = 0;           // in finished clips
    uint64_t droppedPackets = 0;  // the queue was full
    uint64_t droppedOther = 0;    // motion events and snapshots the full queue dropped
    uint64_t skippedMotions = 0;  // no room for them
    uint64_t stoppedForSpace = 0; // clips ended early for want of room
    uint64_t errors = 0;
    bool paused = false; // recording waits for room
};

class ClipRecorder {
public:
    // Each finished clip, on the recorder's thread.
    using ClipFinished = std::function<void(const ClipSummary&)>;

    ClipRecorder(RecorderSettings settings, ClipStore& store, Log& log, ClipFinished onClip);
    ~ClipRecorder(); // Stop
    ClipRecorder(const ClipRecorder&) = delete;
    ClipRecorder& operator=(const ClipRecorder&) = delete;

    void Start();

    // The camera's thread; none of these waits. Times are in the stream's
    // time base, as its packets carry them.
    // The video stream the packets that follow belong to (again after a
    // reconnection or a change of size).
    void SetStream(const AVCodecParameters* parameters, AVRational timeBase);
    void Push(const AVPacket* packet);
    // A region's motion starts or ends at the frame shown at pts, which
    // arrived at wallMicros (microseconds since 1970).
    void MotionStart(int32_t region, int64_t pts, int64_t wallMicros);
    void MotionEnd(int32_t region, int64_t pts, int64_t wallMicros);
    // The decoded frame of a motion start, for the snapshot, given after
    // its MotionStart (the recorder keeps a reference, not a copy).
    void Snapshot(const AVFrame* frame, int64_t pts);

    // Handles everything queued, finishes the open clip with what has come
    // and ends the thread. Idempotent.
    void Stop();

    RecorderCounters Counters() const;
    // What waits in the queue: its bytes (packets and snapshots) and items.
    uint64_t QueuedBytes() const;
    size_t QueuedItems() const;

private:
    struct PacketFree {
        void operator()(AVPacket* p) const;
    };
    struct FrameFree {
        void operator()(AVFrame* f) const;
    };
    struct ParametersFree {
        void operator()(AVCodecParameters* p) const;
    };
    using PacketPtr = std::unique_ptr<AVPacket, PacketFree>;
    using FramePtr = std::unique_ptr<AVFrame, FrameFree>;
    using ParametersPtr = std::unique_ptr<AVCodecParameters, ParametersFree>;

    struct Item {
        enum class Kind { kStream, kPacket, kStart, kEnd, kSnapshot } kind = Kind::kPacket;
        PacketPtr packet;
        FramePtr frame;
        ParametersPtr parameters;
        AVRational timeBase = {1, 1};
        int32_t region = 0;
        int64_t pts = 0;
        int64_t wall = 0;
        uint64_t bytes = 0;
    };

    // The clip being written.
    struct Clip {
        ClipFile file;
        std::string path;    // its name once finished
        std::string writing; // its name while written
        std::string snapshot;
        uint32_t part = 1;
        bool ending = false;
        int64_t endPts = 0;         // the last time it must show, when ending
        int64_t shownUpTo = 0;      // the latest picture written
        std::deque<PacketPtr> held; // shown after the end: kept until needed
    };

    // The motion a clip belongs to (its parts share it).
    struct Motion {
        std::string stem; // the parts' common name, folder included
        int64_t startPts = 0;
        int64_t startWall = 0;
        bool ended = false;
        int64_t endPts = 0;
        int64_t endWall = 0;
        uint32_t parts = 0;
    };

    bool Enqueue(Item item, bool isPacket, bool isKey);
    void EnqueueMotion(Item::Kind kind, int32_t region, int64_t pts, int64_t wallMicros);
    void Run();
    void Handle(Item& item);
    void HandleStream(Item& item);
    void HandlePacket(PacketPtr packet);
    void HandleStart(const Item& item);
    void HandleEnd(const Item& item);
    void HandleSnapshot(Item& item);

    void TrimRing();
    void Restart(const std::string& reason);
    bool BeginClip(size_t from);
    bool OpenPart(const AVPacket* first);
    void DropFront(size_t count);
    void WritePacket(const AVPacket* packet);
    void WriteHeld();
    void WriteOne(const AVPacket* packet);
    void FinishClip(const std::string& reason);
    void WriteSnapshot(const AVFrame* frame);
    void Pause();

    int64_t ToBase(double seconds) const;
    double ToSeconds(int64_t duration) const;
    int64_t WallAt(int64_t pts) const;
    std::string NewStem(int64_t wallMicros) const;

    RecorderSettings settings;
    ClipStore& store;
    Log& log;
    ClipFinished onClip;

    // The queue.
    mutable std::mutex mutex;
    std::condition_variable wake;
    std::deque<Item> items;
    uint64_t queuedBytes = 0;
    bool skipToKeyframe = false;
    bool closed = false;
    bool busy = false; // an item taken is being handled
    std::thread worker;
    std::mutex stopMutex;

    // The worker's own.
    ParametersPtr parameters;
    AVRational timeBase = {1, 1};
    std::deque<PacketPtr> ring;
    uint64_t ringBytes = 0;
    bool haveDts = false;
    int64_t lastDts = 0;
    int64_t lastKeyPts = 0;
    int64_t keyInterval = 0;
    std::set<int32_t> active;
    Motion motion;
    std::unique_ptr<Clip> clip;
    bool resumeAtKeyframe = false; // motion goes on; its next part starts at a keyframe
    FramePtr pendingSnapshot;
    int64_t anchorPts = 0; // a time whose wall-clock time is known
    int64_t anchorWall = 0;

    mutable std::mutex countersMutex;
    RecorderCounters counters;
};

} // namespace kest_service

#endif
