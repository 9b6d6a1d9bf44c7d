/*
 * Turns a camera's packets, motion events and snapshots into clip files. Calls from outside become
 * items in a bounded queue, and one worker thread handles them in order; the ring, the motion and
 * the open clip belong to that thread and need no lock. Packets enter the ring first and, while a
 * clip is open, go on to its file. A motion start picks the keyframe in the ring to begin from,
 * and a motion end sets the limit at which later packets close the clip. Writing a packet can
 * finish the clip, so code that goes on afterwards must test it again.
 */
#include "clip_recorder.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libavutil/mathematics.h>
}

#include <sys/stat.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "still_image.h"
#include "stream_time.h"

namespace kest_service {
namespace {

// Items other than packets are few; this bounds them all the same.
const size_t kMostItems = 100000;

// The index a clip's trailer writes, and what libavformat buffers, are
// counted as a reserve before each write: a base, and a little per packet.
const uint64_t kReserveBase = 256 << 10;
const uint64_t kReservePerPacket = 32;

// UTC in whole seconds: 1999999 microseconds gives 19700101-000001. Two motions within one second
// get the same text, which NewStem tells apart.
std::string WallForName(int64_t wallMicros)
{
    std::time_t t = std::time_t(wallMicros / 1000000);
    std::tm utc = {};
    gmtime_r(&t, &utc);
    char text[32];
    std::strftime(text, sizeof text, "%Y%m%d-%H%M%S", &utc);
    return text;
}

bool Exists(const std::string& path)
{
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

// Counts the whole buffers the frame refers to, since a queued reference keeps all of them in
// memory, padding included.
uint64_t FrameBytes(const AVFrame* frame)
{
    uint64_t bytes = 0;
    for (AVBufferRef* const* b = frame->buf; b < frame->buf + AV_NUM_DATA_POINTERS; ++b)
        if (*b)
            bytes += (*b)->size;
    return bytes;
}

std::string Seconds3(double seconds)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.3f", seconds);
    return text;
}

} // namespace

// The deleters are defined here because the header only forward-declares the libav types.
void ClipRecorder::PacketFree::operator()(AVPacket* p) const
{
    av_packet_free(&p);
}
void ClipRecorder::FrameFree::operator()(AVFrame* f) const
{
    av_frame_free(&f);
}
void ClipRecorder::ParametersFree::operator()(AVCodecParameters* p) const
{
    avcodec_parameters_free(&p);
}

// The store and the log are held by reference and must outlive the recorder. No thread runs until
// Start.
ClipRecorder::ClipRecorder(RecorderSettings settings, ClipStore& store, Log& log,
                           ClipFinished onClip)
    : settings(std::move(settings)), store(store), log(log), onClip(std::move(onClip))
{
}

ClipRecorder::~ClipRecorder()
{
    Stop();
}

// Has no effect while a worker exists or once Stop has run, since closed is never reset. Stop sets
// closed under stopMutex too, so holding that one is enough to read it here.
void ClipRecorder::Start()
{
    std::lock_guard<std::mutex> lock(stopMutex);
    if (!worker.joinable() && !closed)
        worker = std::thread(&ClipRecorder::Run, this);
}

// stopMutex is held through the join, so a second caller returns only when the worker is gone. The
// queue's mutex is released before it, because the worker needs it to empty the queue. Must not be
// called from onClip, which runs on the worker: the thread would join itself.
void ClipRecorder::Stop()
{
    std::lock_guard<std::mutex> lock(stopMutex);
    {
        std::lock_guard<std::mutex> queue(mutex);
        closed = true;
    }
    wake.notify_all();
    if (worker.joinable())
        worker.join();
}

RecorderCounters ClipRecorder::Counters() const
{
    std::lock_guard<std::mutex> lock(countersMutex);
    return counters;
}

uint64_t ClipRecorder::QueuedBytes() const
{
    std::lock_guard<std::mutex> lock(mutex);
    return queuedBytes;
}

// The item in hand is counted too, so 0 means that everything accepted so far has been handled.
size_t ClipRecorder::QueuedItems() const
{
    std::lock_guard<std::mutex> lock(mutex);
    return items.size() + (busy ? 1 : 0);
}

// ---- The camera's side -------------------------------------------------

bool ClipRecorder::Enqueue(Item item, bool isPacket, bool isKey)
{
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (closed)
            return false;
        // The new item counts: with a limit of 64 MiB and 63 MiB waiting, a packet of 1 MiB still
        // fits and one of 2 MiB does not. Stream and motion items carry 0 bytes and queuedBytes
        // never passes the limit, so only the number of items can turn them away. A keyframe that
        // does not fit leaves skipToKeyframe set.
        bool full = items.size() >= kMostItems || queuedBytes + item.bytes > settings.queueBytes ||
                    (isPacket && skipToKeyframe && !isKey);
        if (full) {
            // Packets up to the next keyframe cannot be decoded without the
            // one dropped: they go too.
            if (isPacket)
                skipToKeyframe = true;
            // Taken inside the queue's mutex. Nothing here takes the two in the opposite order,
            // which could deadlock.
            std::lock_guard<std::mutex> c(countersMutex);
            ++(isPacket ? counters.droppedPackets : counters.droppedOther);
            return false;
        }
        if (isPacket)
            skipToKeyframe = false;
        queuedBytes += item.bytes;
        items.push_back(std::move(item));
    }
    wake.notify_one();
    return true;
}

// Goes through the same queue as the packets, so the worker changes streams exactly between the
// old packets and the new ones.
void ClipRecorder::SetStream(const AVCodecParameters* source, AVRational base)
{
    Item item;
    item.kind = Item::Kind::kStream;
    item.parameters.reset(avcodec_parameters_alloc());
    if (!item.parameters || avcodec_parameters_copy(item.parameters.get(), source) < 0)
        return;
    item.timeBase = base;
    Enqueue(std::move(item), false, false);
}

void ClipRecorder::Push(const AVPacket* packet)
{
    Item item;
    item.kind = Item::Kind::kPacket;
    bool key = (packet->flags & AV_PKT_FLAG_KEY) != 0;
    // The structure's own size is added so that even tiny packets weigh against the limit.
    item.bytes = uint64_t(std::max(packet->size, 0)) + sizeof(AVPacket);
    item.packet.reset(av_packet_clone(packet));
    if (!item.packet)
        return;
    Enqueue(std::move(item), true, key);
}

void ClipRecorder::MotionStart(int32_t region, int64_t pts, int64_t wallMicros)
{
    EnqueueMotion(Item::Kind::kStart, region, pts, wallMicros);
}

void ClipRecorder::MotionEnd(int32_t region, int64_t pts, int64_t wallMicros)
{
    EnqueueMotion(Item::Kind::kEnd, region, pts, wallMicros);
}

void ClipRecorder::EnqueueMotion(Item::Kind kind, int32_t region, int64_t pts, int64_t wallMicros)
{
    Item item;
    item.kind = kind;
    item.region = region;
    item.pts = pts;
    item.wall = wallMicros;
    Enqueue(std::move(item), false, false);
}

void ClipRecorder::Snapshot(const AVFrame* frame, int64_t pts)
{
    if (settings.clips.snapshot == SnapshotFormat::kNone)
        return;
    Item item;
    item.kind = Item::Kind::kSnapshot;
    item.frame.reset(av_frame_clone(frame));
    if (!item.frame)
        return;
    item.pts = pts;
    item.bytes = FrameBytes(frame);
    Enqueue(std::move(item), false, false);
}

// ---- The recorder's thread ---------------------------------------------

void ClipRecorder::Run()
{
    for (;;) {
        Item item;
        {
            std::unique_lock<std::mutex> lock(mutex);
            wake.wait(lock, [this] { return !items.empty() || closed; });
            // The wait ends on an item or on closing, so an empty queue here means closed. Items
            // accepted before Stop are all handled first.
            if (items.empty())
                break;
            item = std::move(items.front());
            items.pop_front();
            queuedBytes -= item.bytes;
            // Set under the same lock as the removal; otherwise QueuedItems could report 0 with
            // this item still to be handled.
            busy = true;
        }
        // Runs without the queue's mutex, so the camera's thread is not held up by disk writes.
        Handle(item);
        std::lock_guard<std::mutex> lock(mutex);
        busy = false;
    }
    FinishClip("stop");
}

void ClipRecorder::Handle(Item& item)
{
    switch (item.kind) {
    case Item::Kind::kStream:
        HandleStream(item);
        break;
    case Item::Kind::kPacket:
        HandlePacket(std::move(item.packet));
        break;
    case Item::Kind::kStart:
        HandleStart(item);
        break;
    case Item::Kind::kEnd:
        HandleEnd(item);
        break;
    case Item::Kind::kSnapshot:
        HandleSnapshot(item);
        break;
    }
}

// Goes through whole microseconds: 1.5 s is 1500000, which in a 1/90000 time base becomes 135000.
int64_t ClipRecorder::ToBase(double seconds) const
{
    return av_rescale_q(int64_t(std::llround(seconds * 1e6)), AVRational{1, 1000000}, timeBase);
}

double ClipRecorder::ToSeconds(int64_t duration) const
{
    return double(duration) * av_q2d(timeBase);
}

// Counts from the anchor, the latest moment at which the camera's motion began or ended as a
// whole. In a 1/1000 time base with the anchor at 10000, a pts of 8000 lies 2000000 microseconds
// before the anchor's wall time.
int64_t ClipRecorder::WallAt(int64_t pts) const
{
    return TimePlus(anchorWall,
                    av_rescale_q(TimeMinus(pts, anchorPts), timeBase, AVRational{1, 1000000}));
}

void ClipRecorder::HandleStream(Item& item)
{
    // Must come before the new time base is set: finishing the old clip converts its times with
    // the old one.
    Restart("stream");
    parameters = std::move(item.parameters);
    timeBase = item.timeBase;
}

// Packets before this point are of no use to the clips after it.
void ClipRecorder::Restart(const std::string& reason)
{
    // Read before FinishClip, which empties clip. Recording resumes only while a region is still
    // moving; a clip in its post-roll simply ends.
    bool recording = clip || resumeAtKeyframe;
    FinishClip(reason);
    ring.clear();
    ringBytes = 0;
    haveDts = false;
    keyInterval = 0;
    resumeAtKeyframe = recording && !active.empty();
}

void ClipRecorder::HandlePacket(PacketPtr packet)
{
    if (!parameters)
        return;
    AVPacket* p = packet.get();
    if (p->dts == AV_NOPTS_VALUE)
        p->dts = p->pts;
    if (p->pts == AV_NOPTS_VALUE)
        p->pts = p->dts;
    // After a decoding time of 3000, a packet without times or duration gets 3001, so it does not
    // look like a step back.
    if (p->dts == AV_NOPTS_VALUE) {
        // No time at all: just after the last one.
        p->dts = p->pts = haveDts ? TimePlus(lastDts, std::max<int64_t>(p->duration, 1)) : 0;
    }
    // Equal times do not restart; ClipFile::Add leaves such a packet out. The restart comes before
    // the push below, so this packet becomes the first of the emptied ring.
    if (haveDts && p->dts < lastDts)
        Restart("stream");
    haveDts = true;
    lastDts = p->dts;
    bool key = (p->flags & AV_PKT_FLAG_KEY) != 0;
    // The distance between the last two keyframes is what WritePacket expects the next group to
    // last when it decides on a split.
    if (key) {
        if (lastKeyPts < p->pts && !ring.empty())
            keyInterval = TimeMinus(p->pts, lastKeyPts);
        lastKeyPts = p->pts;
    }
    ringBytes += uint64_t(p->size);
    ring.push_back(std::move(packet));
    // Trimming never removes the newest packet, so ring.back() below is still the one just pushed.
    TrimRing();
    if (clip) {
        WritePacket(ring.back().get());
    } else if (resumeAtKeyframe && key) {
        // Cleared before the attempt, so a file that cannot be created is not tried again at every
        // keyframe.
        resumeAtKeyframe = false;
        if (OpenPart(ring.back().get()))
            WritePacket(ring.back().get());
    }
}

// The sizes are subtracted while the packets still exist; the minimum keeps the unsigned total
// from wrapping below 0.
void ClipRecorder::DropFront(size_t count)
{
    for (size_t i = 0; i < count; ++i)
        ringBytes -= std::min(ringBytes, uint64_t(ring[i]->size));
    ring.erase(ring.begin(), ring.begin() + long(count));
}

void ClipRecorder::TrimRing()
{
    // From the last keyframe at or before the horizon on.
    int64_t horizon =
        TimeMinus(lastDts, ToBase(settings.clips.preSeconds + settings.eventDelaySeconds));
    // With 5 s of pre-roll, 5 s of delay and the newest packet at 100 s, the horizon is 90 s: of
    // keyframes at 84, 88 and 92 s, the ring then starts at 88. Without a keyframe before the
    // horizon nothing is dropped here.
    size_t keep = 0;
    for (size_t i = 0; i < ring.size() && ring[i]->dts <= horizon; ++i)
        if (ring[i]->flags & AV_PKT_FLAG_KEY)
            keep = i;
    DropFront(keep);
    // Over its limit, whole groups of pictures go from the front.
    while (ringBytes > settings.ringBytes) {
        // The search starts behind the front packet, so that the front group is the one dropped.
        // The last group stays even when it alone exceeds the limit; it can go once another
        // keyframe has followed it.
        size_t next = 1;
        while (next < ring.size() && !(ring[next]->flags & AV_PKT_FLAG_KEY))
            ++next;
        if (next >= ring.size())
            break;
        DropFront(next);
    }
}

void ClipRecorder::HandleStart(const Item& item)
{
    // Regions are kept in a set, so a start repeated for one region counts once and a single end
    // removes it. Only the change from no motion to some motion goes further.
    bool wasStill = active.empty();
    active.insert(item.region);
    if (!wasStill)
        return; // another region: the clip already covers it

    anchorPts = item.pts;
    anchorWall = item.wall;
    if (!settings.clips.enabled)
        return;
    if (clip) {
        // Within the last motion's post-roll: one clip for both, with the
        // pictures held for its end.
        clip->ending = false;
        // The motion itself is kept, so the merged clip stays under the first motion's name and
        // start time.
        motion.ended = false;
        // Held packets come earlier in decoding order than whatever follows, so they have to be
        // written before the next packet.
        WriteHeld();
        return;
    }
    if (Counters().paused) {
        // A probe for 1 MiB (4 * 256 KiB) that decides whether to leave the pause; BeginClip then
        // asks for what the pre-roll really needs.
        bool room = store.MakeRoom(settings.camera, 0, kReserveBase * 4);
        std::lock_guard<std::mutex> lock(countersMutex);
        if (!room) {
            ++counters.skippedMotions;
            return;
        }
        counters.paused = false;
        log.Info("recording resumed", {{"camera", settings.camera}});
    }
    // A fresh Motion sets parts back to 0, so the next file opened is part 1. The stem is chosen
    // once and shared by all its parts.
    motion = Motion();
    motion.startPts = item.pts;
    motion.startWall = item.wall;
    motion.stem = NewStem(item.wall);
    if (!parameters) {
        // Before the stream: the clip starts at its first keyframe.
        resumeAtKeyframe = true;
        return;
    }
    int64_t target = TimeMinus(item.pts, ToBase(settings.clips.preSeconds));
    // ring.size() stands for "none found". For a start at 20 s with 5 s of pre-roll the target is
    // 15 s: keyframes at 10, 14 and 18 s give 14, while a ring whose first keyframe is at 17 s
    // gives 17.
    size_t from = ring.size();
    for (size_t i = 0; i < ring.size(); ++i) {
        if (!(ring[i]->flags & AV_PKT_FLAG_KEY))
            continue;
        if (ring[i]->pts <= target || from == ring.size())
            from = i;
        if (ring[i]->pts > target)
            break;
    }
    if (from == ring.size()) {
        // No keyframe yet: the clip starts at the first one to come.
        resumeAtKeyframe = true;
        return;
    }
    BeginClip(from);
}

void ClipRecorder::HandleEnd(const Item& item)
{
    // An end for a region that is not active is ignored, and the motion lasts until its last
    // region has ended.
    if (!active.erase(item.region) || !active.empty())
        return;
    anchorPts = item.pts;
    anchorWall = item.wall;
    motion.ended = true;
    motion.endPts = item.pts;
    motion.endWall = item.wall;
    // A motion that ends while still waiting for a keyframe gets no clip, and its waiting picture
    // is dropped with it.
    resumeAtKeyframe = false;
    pendingSnapshot.reset();
    if (!clip)
        return;
    // The next packets decide where it ends, also when they have passed
    // the end already (an end that comes late): pictures shown before the
    // last one written may still come, and go in.
    clip->ending = true;
    clip->endPts = TimePlus(item.pts, ToBase(settings.clips.postSeconds));
}

// An open first part takes the picture unless it already has one. With motion but no clip yet, the
// picture waits for OpenPart, and a later one replaces it. Otherwise it is dropped with the item.
void ClipRecorder::HandleSnapshot(Item& item)
{
    if (clip && clip->part == 1 && clip->snapshot.empty())
        WriteSnapshot(item.frame.get());
    else if (!clip && !active.empty())
        pendingSnapshot = std::move(item.frame);
}

// A stem is free only if no clip, partial file or picture uses it in either format, also as a
// second part. When base is taken, base-2 is tried, then base-3.
std::string ClipRecorder::NewStem(int64_t wallMicros) const
{
    std::string base = settings.folder + "/" + settings.camera + "-" + WallForName(wallMicros);
    std::string stem = base;
    const char* ext[] = {".mp4", ".mkv", ".mp4.part", ".mkv.part", ".jpg", ".png"};
    for (int n = 2;; ++n) {
        bool taken = false;
        for (const char* e : ext)
            taken = taken || Exists(stem + e) || Exists(stem + "-part2" + e);
        if (!taken)
            return stem;
        stem = base + "-" + std::to_string(n);
    }
}

bool ClipRecorder::BeginClip(size_t from)
{
    // Asks for room for the whole pre-roll at once, before any file is created.
    uint64_t bytes = kReserveBase;
    for (size_t i = from; i < ring.size(); ++i)
        bytes += uint64_t(ring[i]->size) + kReservePerPacket;
    if (!store.MakeRoom(settings.camera, 0, bytes)) {
        Pause();
        std::lock_guard<std::mutex> lock(countersMutex);
        ++counters.skippedMotions;
        return false;
    }
    if (!OpenPart(ring[from].get()))
        return false;
    // WritePacket can finish the clip for want of space or after an error, hence the test of clip
    // in the condition.
    for (size_t i = from; i < ring.size() && clip; ++i)
        WritePacket(ring[i].get());
    return true;
}

// A new file for the current motion (its first part, or the next one),
// whose first packet is the keyframe `first`.
bool ClipRecorder::OpenPart(const AVPacket* first)
{
    auto next = std::make_unique<Clip>();
    next->part = ++motion.parts;
    const char* ext = settings.clips.format == ClipFormat::kMp4 ? ".mp4" : ".mkv";
    std::string stem = motion.stem + (next->part > 1 ? "-part" + std::to_string(next->part) : "");
    next->path = stem + ext;
    next->writing = next->path + ".part";
    // A part opened by a split during the post-roll takes over the motion's end, so it stops at
    // the same limit. While the motion goes on, endPts is not looked at.
    next->ending = motion.ended;
    next->endPts = TimePlus(motion.endPts, ToBase(settings.clips.postSeconds));
    // The offset is relative to this part's first packet: motion at 20 s in a part that starts at
    // 14 s gives 6.000. In a later part it is negative.
    ClipFile::Tags tags = {
        {"title", settings.camera + " motion " + kest_tool::FormatWall(motion.startWall)},
        {"kest_camera", settings.camera},
        {"kest_motion_start", kest_tool::FormatWall(motion.startWall)},
        {"kest_pre_s", Seconds3(settings.clips.preSeconds)},
        {"kest_post_s", Seconds3(settings.clips.postSeconds)},
        {"kest_part", std::to_string(next->part)},
        {"kest_source_start_s", Seconds3(ToSeconds(first->pts))},
        {"kest_motion_at_s", Seconds3(ToSeconds(TimeMinus(motion.startPts, first->pts)))},
        {"creation_time", kest_tool::FormatWall(WallAt(first->pts))}};
    std::string error;
    if (!next->file.Open(next->writing, settings.clips.format, parameters.get(), timeBase, tags,
                         error)) {
        log.Error("clip could not be started",
                  {{"camera", settings.camera}, {"path", next->writing}, {"error", error}});
        std::lock_guard<std::mutex> lock(countersMutex);
        ++counters.errors;
        return false;
    }
    // Handed over only once the file is open, so a failure leaves no clip behind. The snapshot
    // comes after it because WriteSnapshot notes the picture's path in the clip.
    clip = std::move(next);
    if (clip->part == 1 && pendingSnapshot) {
        FramePtr frame = std::move(pendingSnapshot);
        WriteSnapshot(frame.get());
    }
    return true;
}

// Needs an open clip, which may be gone or replaced by the next part on return.
void ClipRecorder::WritePacket(const AVPacket* packet)
{
    bool key = (packet->flags & AV_PKT_FLAG_KEY) != 0;
    if (clip->file.Packets() == 0 && !key)
        return; // a part starts at a keyframe
    // Pictures shown before the part's first one need the group before it.
    if (packet->pts < clip->file.FirstPts())
        return;
    if (clip->ending) {
        // Every picture shown up to the limit goes in, with the pictures
        // it is decoded from; those shown after it wait, and go in only
        // when one shown before it needs them. Once a packet is decoded
        // after the limit, nothing later is shown before it: the clip ends
        // there, without a gap in its last pictures.
        int64_t limit = std::max(clip->endPts, clip->shownUpTo);
        // Packets still held are freed with the clip, as no picture up to the limit needed them.
        if (packet->dts > limit) {
            FinishClip("end");
            return;
        }
        // With a limit of 100, a packet with dts 90 and pts 120 is held. If one with dts 93 and
        // pts 95 follows, the held one is written first, then this one; the limit is 120 from then
        // on, since that picture is now in the clip.
        if (packet->pts > limit) {
            clip->held.emplace_back(av_packet_clone(packet));
            return;
        }
        WriteHeld();
        if (!clip)
            return;
    }
    // With a maximum of 60 s and keyframes 2 s apart, a keyframe at 58 s stays in this part (58 +
    // 2 is not over 60) and one at 59 s starts the next. The interval is only an expectation, so a
    // longer group can still pass the maximum.
    int64_t length = TimeMinus(packet->pts, clip->file.FirstPts());
    if (key && clip->file.Packets() > 0 &&
        TimePlus(length, keyInterval) > ToBase(settings.clips.maxSeconds)) {
        FinishClip("split");
        if (!OpenPart(packet))
            return;
    }
    WriteOne(packet);
}

void ClipRecorder::WriteHeld()
{
    // Moved into a local because WriteOne can finish the clip, and its queue with it, in the
    // middle of the loop. The loop also skips the null left by a failed clone.
    std::deque<PacketPtr> held = std::move(clip->held);
    clip->held.clear();
    for (const PacketPtr& p : held)
        if (p && clip)
            WriteOne(p.get());
}

void ClipRecorder::WriteOne(const AVPacket* packet)
{
    // After 1000 packets the reserve is 262144 + 32 * 1001 = 294176 bytes, on top of the packet
    // itself.
    uint64_t reserve = kReserveBase + kReservePerPacket * (clip->file.Packets() + 1);
    uint64_t bytes = clip->file.Bytes();
    if (!store.MakeRoom(settings.camera, bytes, uint64_t(packet->size) + reserve)) {
        {
            // The block releases countersMutex before FinishClip, which locks it again and would
            // otherwise deadlock.
            std::lock_guard<std::mutex> lock(countersMutex);
            ++counters.stoppedForSpace;
        }
        FinishClip("disk");
        Pause();
        return;
    }
    std::string error;
    ClipFile::Added added = clip->file.Add(packet, error);
    // A packet refused as out of order is left out without a message, and the clip goes on.
    if (added == ClipFile::Added::kWritten) {
        clip->shownUpTo = std::max(clip->shownUpTo, packet->pts);
    } else if (added == ClipFile::Added::kFailed) {
        log.Error("clip write failed",
                  {{"camera", settings.camera}, {"path", clip->writing}, {"error", error}});
        {
            std::lock_guard<std::mutex> lock(countersMutex);
            ++counters.errors;
        }
        FinishClip("error");
    }
}

void ClipRecorder::Pause()
{
    // Otherwise the next keyframe would open a new part in spite of the pause.
    resumeAtKeyframe = false;
    std::lock_guard<std::mutex> lock(countersMutex);
    // Warns once per pause; a motion start that finds room clears the flag.
    if (counters.paused)
        return;
    counters.paused = true;
    log.Warning("recording paused: too little free space",
                {{"camera", settings.camera},
                 {"folder", settings.folder},
                 {"free", ClipStore::FreeBytes(settings.folder)}});
}

void ClipRecorder::WriteSnapshot(const AVFrame* frame)
{
    if (settings.clips.snapshot == SnapshotFormat::kNone)
        return;
    std::string error;
    std::string image = EncodeStill(frame, settings.clips.snapshot, error);
    std::string path = motion.stem + StillExtension(settings.clips.snapshot);
    if (!image.empty() && store.MakeRoom(settings.camera, clip ? clip->file.Bytes() : 0,
                                         image.size() + kReserveBase)) {
        std::FILE* out = std::fopen(path.c_str(), "wb");
        // A short write and a failed close both count as failure, since buffered bytes may reach
        // the disk only at the close.
        bool written = out && std::fwrite(image.data(), 1, image.size(), out) == image.size();
        if (out && std::fclose(out) != 0)
            written = false;
        if (written) {
            if (clip)
                clip->snapshot = path;
            return;
        }
        // Read before std::remove, which can overwrite errno.
        error = std::strerror(errno);
        std::remove(path.c_str());
    }
    if (!error.empty())
        log.Warning("snapshot not written",
                    {{"camera", settings.camera}, {"path", path}, {"error", error}});
}

void ClipRecorder::FinishClip(const std::string& reason)
{
    if (!clip)
        return;
    // Taking the clip out first tells the callers that it has ended and turns any further call
    // into a no-op.
    std::unique_ptr<Clip> done = std::move(clip);
    // A file without packets is closed and deleted, and is neither counted nor reported.
    if (done->file.Packets() == 0) {
        std::string ignored;
        done->file.Finish(ignored);
        std::remove(done->writing.c_str());
        return;
    }
    int64_t first = done->file.FirstPts();
    int64_t end = done->file.EndPts();
    // Only a clip that ran through its post-roll gets the end tags; one split or stopped before
    // that does not.
    if (motion.ended && reason == "end") {
        done->file.Tag("kest_motion_end", kest_tool::FormatWall(motion.endWall));
        done->file.Tag("kest_motion_end_at_s",
                       Seconds3(ToSeconds(TimeMinus(motion.endPts, first))));
    }
    // Tags must be set before Finish, which frees the context; after that Tag does nothing.
    done->file.Tag("kest_reason", reason);
    std::string error;
    bool finished = done->file.Finish(error);
    if (std::rename(done->writing.c_str(), done->path.c_str()) != 0) {
        error = std::strerror(errno);
        finished = false;
    }
    std::vector<std::string> files = {finished ? done->path : done->writing};
    if (!done->snapshot.empty())
        files.push_back(done->snapshot);
    store.Finished(settings.camera, files);

    ClipSummary summary;
    summary.path = files.front();
    summary.snapshot = done->snapshot;
    summary.startWall = WallAt(first);
    summary.endWall = WallAt(end);
    summary.seconds = ToSeconds(TimeMinus(end, first));
    // Measured on disk after closing, so the index is included; 0 when the file cannot be
    // examined.
    struct stat st = {};
    summary.bytes = ::stat(summary.path.c_str(), &st) == 0 ? uint64_t(st.st_size) : 0;
    summary.frames = done->file.Packets();
    summary.part = done->part;
    summary.reason = finished ? reason : "error";
    {
        // Released before logging and the callback, so onClip may call Counters.
        std::lock_guard<std::mutex> lock(countersMutex);
        ++counters.clips;
        counters.bytes += summary.bytes;
        if (!finished)
            ++counters.errors;
    }
    Json fields = {{"camera", settings.camera},  {"path", summary.path},
                   {"seconds", summary.seconds}, {"bytes", summary.bytes},
                   {"frames", summary.frames},   {"part", summary.part},
                   {"reason", summary.reason}};
    if (finished) {
        log.Info("clip finished", fields);
    } else {
        fields["error"] = error;
        log.Error("clip not finished cleanly", fields);
    }
    // Runs on the worker, so a slow callback lets the queue fill up.
    if (onClip)
        onClip(summary);
}

} // namespace kest_service
