// --http: the tool's one input on the web page (host/web). The camera the
// page sees is the run itself: the session tells it of every frame handed
// over (it copies a picture only while someone watches, and reads each
// region's block report), of every callback and of a new frame size; a
// change the page applies is carried out on the feeding thread, between two
// frames, by the session (which owns the processor's regions), so that the
// run's own bookkeeping (the event log, the snapshots) follows it. Without
// --http none of this exists and the run is what it always was.
#ifndef KEST_TOOL_WEB_LINK_H
#define KEST_TOOL_WEB_LINK_H

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "KestMotionDetect.h"
#include "camera_monitor.h"
#include "options.h"
#include "region_fit.h"
#include "region_report.h"
#include "web_server.h"

namespace kest_tool {

// What a change from the page asks of the session.
class RegionChanger {
public:
    virtual ~RegionChanger() = default;
    // Feeding thread: region `context` from now on with these settings and
    // map (of the grid at the current size). False, with error, when the
    // library refused them (the region then goes on as it was).
    virtual bool ReplaceRegion(uint64_t context, const RegionOptions& settings,
                               const std::vector<uint16_t>& map, std::string& error) = 0;
};

class ToolCamera : public kest_web::MonitoredCamera {
public:
    ToolCamera(const ToolOptions& options, RegionChanger& changer);

    std::string Name() const override { return name; }
    kest_web::Outcome Apply(const kest_web::RegionChange& change) override;
    kest_web::Outcome Save(int32_t regionId, kest_web::SavedRegion& saved) override;

    // Before the first frame: what is read, and the regions as handed over.
    void Start(const std::string& input, bool live, uint32_t width, uint32_t height,
               const std::vector<FittedRegion>& regions);
    // Feeding thread: the regions fitted to a new frame size.
    void SizeChanged(uint32_t width, uint32_t height, const std::vector<FittedRegion>& regions);
    // Feeding thread, after each frame: its picture when one is due, each
    // region's report, and the changes the page has asked for.
    void FrameHandedOver(CKestBaseVideoProcessor& processor, const uint8_t* yuy2, uint32_t pitch,
                         uint32_t width, uint32_t height, const kest_web::FrameStamp& stamp);
    // The feeding has ended: changes asked for now are refused.
    void Finish();

    // A region's callback (its worker thread).
    void Changed(uint64_t context, int64_t time, int32_t state, const FailingBlocks* where);

    // How long a change waits for the feeding thread.
    static constexpr int kApplyWaitSeconds = 10;

private:
    struct Pending {
        enum class Stage { kQueued, kRunning, kDone };
        kest_web::RegionChange change;
        Stage stage = Stage::kQueued;
        kest_web::Outcome outcome;
    };

    kest_web::RegionLayout LayoutOf(const FittedRegion& region) const;
    void RunPending();
    kest_web::Outcome Carry(const kest_web::RegionChange& change);

    const std::string name;
    const std::string snapshotDir;
    const std::string saveDir;
    RegionChanger& changer;
    std::vector<int32_t> ids; // by context; fixed from Start on

    // The feeding thread's own.
    std::vector<FailingBlocks> reports;

    std::mutex mutex;
    std::condition_variable done;
    std::deque<std::shared_ptr<Pending>> pending;
    bool feeding = false;
    uint32_t width = 0;
    uint32_t height = 0;
    std::vector<kest_web::RegionLayout> layouts; // by context
};

// The hash of the secret in --http-secret-hash's file (its first line). False,
// with error naming the option.
bool ReadSecretHash(const std::string& path, std::string& hash, std::string& error);

// --hash-password: reads one line from standard input and prints its hash.
int HashPasswordMain();

} // namespace kest_tool

#endif
