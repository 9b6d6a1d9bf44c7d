/*
 * Reads frames from a media source, converts each one and gives it a time, and opens a live source
 * again when it is lost. Next loops over the source: a frame goes to Deliver, an end or error goes
 * back to the caller, and a loss goes to Lost, which tells the listener, runs Reopen and sets
 * restoring. The next frame through Deliver finds that mark and reports the outage before it is
 * returned. Open has to succeed before the first Next.
 */
#include "media_input.h"

#include <algorithm>
#include <thread>

extern "C" {
#include <libavutil/frame.h>
}

#include "kest_feed.h"

namespace kest_tool {
namespace {

// A source's clock went on across an outage when its step is within this
// much of the wall clock's.
const int64_t kClockAgreement = VP_TICKS_PER_SECOND;

// Bounded exponential backoff between attempts to open a source again.
const double kFirstDelaySeconds = 0.5;
const double kLongestDelaySeconds = 8;

// A tick is 100 ns, so a microsecond makes 10; anything below a microsecond is dropped.
int64_t TicksOf(std::chrono::steady_clock::duration d)
{
    return std::chrono::duration_cast<std::chrono::microseconds>(d).count() * 10;
}

} // namespace

// The flag and the listener are held by reference, so both must outlive this object.
MediaInput::MediaInput(const MediaInputOptions& inputOptions, const std::atomic<bool>& flag,
                       MediaInputListener& inputListener)
    : options(inputOptions), interrupted(flag), listener(inputListener), source(flag)
{
    source.SetPacketListener(&listener);
    converter.SetLibraryRowsOnly(options.libraryRowsOnly);
}

bool MediaInput::Open(std::string& error)
{
    if (!source.Open(options.media, error)) {
        uint32_t attempts = 0;
        if (!options.media.live || !Reopen(error, attempts, true))
            return false;
    }
    width = source.Width() & ~1u;
    height = source.Height();
    opened = Clock::now();
    return true;
}

bool MediaInput::Sleep(double seconds)
{
    const auto until = Clock::now() + std::chrono::microseconds(int64_t(seconds * 1e6));
    // Waits in steps of 20 ms, so that an interrupt cuts even the longest delay short.
    while (Clock::now() < until) {
        if (interrupted.load())
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// At most options.retries attempts, 0.5 s, 1 s, 2 s, ... up to 8 s apart.
bool MediaInput::Reopen(std::string& error, uint32_t& attempts, bool first)
{
    std::string last = error;
    double delay = kFirstDelaySeconds;
    // Five retries wait 0.5, 1, 2, 4 and 8 s, 15.5 s besides the opens themselves; zero retries
    // fail at once.
    for (attempts = 1; attempts <= options.retries; ++attempts) {
        if (first)
            listener.OnRetrying(last, delay);
        if (!Sleep(delay))
            return false;
        if (source.Open(options.media, last))
            return true;
        delay = std::min(delay * 2, kLongestDelaySeconds);
    }
    error = last + " (gave up after " + std::to_string(options.retries) + " more attempt" +
            (options.retries == 1 ? "" : "s") + ")";
    return false;
}

MediaInput::Read MediaInput::Next(MediaFrame& frame, std::string& error)
{
    for (;;) {
        const MediaSource::Read r = source.Next(error);
        if (r == MediaSource::Read::kFrame)
            return Deliver(frame, error);
        // Tested before the error case, so that a read that fails during an interrupt counts as an
        // end.
        if (r == MediaSource::Read::kEnd || interrupted.load())
            return Read::kEnd;
        if (r == MediaSource::Read::kError)
            return Read::kError;
        const Read lost = Lost(error);
        if (lost != Read::kFrame)
            return lost;
    }
}

// A live source was lost: said so, and opened again. kFrame: read on.
MediaInput::Read MediaInput::Lost(std::string& error)
{
    decodeErrors += source.DecodeErrors();
    corruptPackets += source.CorruptPackets();
    ++losses;
    listener.OnLost(error, TicksOf(Clock::now() - (haveFrame ? lastArrival : opened)));
    uint32_t attempts = 0;
    if (!Reopen(error, attempts, false))
        return interrupted.load() ? Read::kEnd : Read::kError;
    // If the source is lost again before a frame comes, OnLost is called once more, and one
    // OnRestored follows with the later count of attempts.
    restoring = true;
    restoreAttempts = attempts;
    return Read::kFrame;
}

// With 12 s on the wall clock, a source step of 12.4 s is taken as it is; a step of 15 s, or one
// backwards, gives 12 s. The result is at least one tick, so time moves on.
int64_t MediaInput::OutageTicks(int64_t sourceStep, int64_t wallStep) const
{
    const bool sourceWentOn =
        options.clock == MediaClock::kSource && sourceStep > 0 &&
        std::max(sourceStep, wallStep) - std::min(sourceStep, wallStep) <= kClockAgreement;
    return std::max<int64_t>(sourceWentOn ? sourceStep : wallStep, 1);
}

MediaInput::Read MediaInput::Deliver(MediaFrame& out, std::string& error)
{
    if (!converter.Convert(*source.Frame(), error))
        return Read::kError;
    const auto now = source.LastData();
    out.data = converter.Data();
    out.length = converter.Length();
    out.pitch = converter.Pitch();
    out.width = converter.Width();
    out.height = converter.Height();
    out.arrivalUnixMicros = source.LastDataUnixMicros();
    out.decoded = source.Frame();
    out.pts = source.FramePts();
    if (options.clock == MediaClock::kArrival) {
        // The first frame is time 0, and the start is kept across losses, so arrival times run on
        // through an outage.
        if (!clockStarted) {
            clockStart = now;
            clockStarted = true;
        }
        out.ticks = TicksOf(now - clockStart);
    } else {
        out.ticks = source.FrameTicks();
    }
    // Done before lastArrival and lastTicks are updated below, since the outage is measured from
    // the frame before the loss.
    if (restoring) {
        restoring = false;
        listener.OnRestored(restoreAttempts,
                            OutageTicks(KestWrappingDiff(out.ticks, lastTicks),
                                        haveFrame ? TicksOf(now - lastArrival) : 0));
    }
    haveFrame = true;
    lastArrival = now;
    lastTicks = out.ticks;
    return Read::kFrame;
}

} // namespace kest_tool
