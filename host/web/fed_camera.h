// A camera on the web page whose frames a host hands over on a feeding thread
// of its own (the tool's run, one of the service's cameras): the host tells it
// of every frame handed over (it copies a picture only while someone watches,
// and reads each region's block report), of every callback and of a new frame
// size; a change the page applies is carried out on the feeding thread,
// between two frames, by the host (which owns the processor's regions), so
// that the host's own bookkeeping follows it. Save writes a region as a map
// file and a --region line that names it, into the host's folder for them.
#ifndef KEST_WEB_FED_CAMERA_H
#define KEST_WEB_FED_CAMERA_H

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "KestMotionDetect.h"
#include "camera_monitor.h"
#include "region_fit.h"
#include "region_report.h"

namespace kest_web {

// What a change from the page asks of the host.
class RegionChanger {
public:
    virtual ~RegionChanger() = default;
    // Feeding thread: region `context` from now on with these settings and
    // map (of the grid at the current size). False, with error, when the
    // library refused them (the region then goes on as it was).
    virtual bool ReplaceRegion(uint64_t context, const kest_tool::RegionOptions& settings,
                               const std::vector<uint16_t>& map, std::string& error) = 0;
};

struct FedCameraSettings {
    std::string name;
    // Where Save writes; empty: the host saves nowhere, and Save says
    // noSaveReason.
    std::string saveDir;
    std::string noSaveReason;
    // The name a region has on the page, by its id; empty: "region N".
    std::vector<std::pair<int32_t, std::string>> regionNames;
};

class FedCamera : public MonitoredCamera {
public:
    FedCamera(FedCameraSettings settings, RegionChanger& changer);

    std::string Name() const override { return settings.name; }
    Outcome Apply(const RegionChange& change) override;
    Outcome Save(int32_t regionId, SavedRegion& saved) override;

    // Before the first frame: what is read, and the regions (region i is
    // the processor's context i) as handed over.
    void Start(const std::string& input, bool live, uint32_t width, uint32_t height,
               const std::vector<kest_tool::FittedRegion>& regions);
    // Feeding thread: the regions fitted to a new frame size.
    void SizeChanged(uint32_t width, uint32_t height,
                     const std::vector<kest_tool::FittedRegion>& regions);
    // Feeding thread, after each frame: its picture when one is due, each
    // region's report, and the changes the page has asked for.
    void FrameHandedOver(CKestBaseVideoProcessor& processor, const uint8_t* yuy2, uint32_t pitch,
                         uint32_t width, uint32_t height, const FrameStamp& stamp);
    // The feeding has ended: changes asked for now are refused.
    void Finish();

    // A region's callback (its worker thread). The event's id, and its
    // frame's index when known, for the files a host makes of it.
    struct Noted {
        uint64_t eventId = 0;
        bool frameKnown = false;
        uint64_t frame = 0;
    };
    Noted Changed(uint64_t context, int64_t time, int32_t state,
                  const kest_tool::FailingBlocks* where);
    // The id of a region by its context; -1 for none.
    int32_t RegionIdOf(uint64_t context) const;

    // How long a change waits for the feeding thread.
    static constexpr int kApplyWaitSeconds = 10;

private:
    struct Pending {
        enum class Stage { kQueued, kRunning, kDone };
        RegionChange change;
        Stage stage = Stage::kQueued;
        Outcome outcome;
    };

    std::string RegionName(int32_t id) const;
    RegionLayout LayoutOf(const kest_tool::FittedRegion& region) const;
    void RunPending();
    Outcome Carry(const RegionChange& change);

    const FedCameraSettings settings;
    RegionChanger& changer;
    std::vector<int32_t> ids; // by context; fixed from Start on

    // The feeding thread's own.
    std::vector<kest_tool::FailingBlocks> reports;

    mutable std::mutex mutex;
    std::condition_variable done;
    std::deque<std::shared_ptr<Pending>> pending;
    bool feeding = false;
    uint32_t width = 0;
    uint32_t height = 0;
    std::vector<RegionLayout> layouts; // by context
};

} // namespace kest_web

#endif
