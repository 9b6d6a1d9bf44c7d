// What a host keeps of a running input for the web page, safe from any
// thread: its latest picture (copied on the feeding thread only while someone
// watches, at most every MonitorLimits::pictureSpacingMs, and encoded on the
// web's threads when asked), each region's settings, state and last block
// report, a heat map per region, and the last events. Detection never waits
// for the web: the feeding thread copies into a buffer of its own and swaps
// it in under a short lock, and every reader works on copies.
//
// MonitoredCamera is a Camera whose reading half is a monitor; a host adds
// its name, Apply and Save.
#ifndef KEST_WEB_CAMERA_MONITOR_H
#define KEST_WEB_CAMERA_MONITOR_H

#include <atomic>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "block_heat.h"
#include "jpeg_picture.h"
#include "web_camera.h"

namespace kest_web {

// A frame handed over to the library.
struct FrameStamp {
    uint64_t sequence = 0;
    int64_t mediaTicks = 0;
    int64_t arrivalUnixMicros = 0;
};

// A region as it is set in the processor.
struct RegionLayout {
    int32_t id = 0;
    std::string name;
    kest_tool::RegionOptions settings;
    kest_tool::BlockGrid grid;
    std::vector<uint16_t> map;
    bool watched = true;
};

struct MonitorLimits {
    // The least time between two pictures: a few a second, which a 1080p
    // camera can afford (docs/http.md, Figures).
    uint32_t pictureSpacingMs = 300;
    // A request for a picture keeps frames coming for this long.
    uint32_t viewerSeconds = 3;
    size_t eventsKept = 200;
    // Frames remembered to find a report's or an event's frame by its time.
    size_t framesKept = 512;
};

class CameraMonitor {
public:
    explicit CameraMonitor(const MonitorLimits& limits = MonitorLimits());

    void SetSource(std::string input, bool live);
    // The frame size and every region, at the start and at a new size.
    void SetLayout(uint32_t width, uint32_t height, std::vector<RegionLayout> regions);
    // One region set anew (the library starts it again as still): its state
    // and report start again; its heat map is kept when its grid is.
    void SetRegion(RegionLayout region);

    // Feeding thread, for every frame handed over.
    void NoteFrame(const FrameStamp& stamp);
    // Whether OfferPicture would copy now: someone watches, and the last
    // copy is old enough.
    bool PictureDue() const;
    void OfferPicture(const uint8_t* yuy2, uint32_t pitch, uint32_t width, uint32_t height,
                      const FrameStamp& stamp);
    // A region's report as read from the library; a report of an evaluation
    // already noted is ignored.
    void NoteReport(int32_t regionId, const kest_tool::FailingBlocks& report);

    // A region's callback: its new state at mediaTicks, with the failing
    // blocks of a motion start when known. Returns the event's id and, when
    // known, the frame's index.
    uint64_t NoteChange(int32_t regionId, bool motion, int64_t mediaTicks,
                        const kest_tool::FailingBlocks* where, bool& frameKnown, uint64_t& frame);
    // A file the host made for an event (a snapshot, a clip).
    void AttachFile(uint64_t eventId, MediaKind kind, std::string path, std::string contentType);

    CameraInfo Info() const;
    bool Picture(PictureFrame& picture);
    // withMaps false leaves each region's settings and map out.
    std::vector<RegionView> Regions(bool withMaps = true) const;
    bool Heat(int32_t regionId, uint32_t windowSeconds, HeatMap& heat) const;
    std::vector<EventView> Events(size_t limit) const;
    bool EventMedia(uint64_t eventId, MediaKind kind, MediaFile& file) const;

private:
    struct RegionState {
        RegionLayout layout;
        int64_t setTicks = 0;
        bool motion = false;
        bool changed = false;
        int64_t changedTicks = 0;
        int64_t changedUnixMicros = 0;
        ReportView report;
        BlockHeat heat;
    };
    struct EventRecord {
        EventView view;
        MediaFile snapshot;
        MediaFile clip;
    };

    RegionState* FindRegion(int32_t regionId);
    const RegionState* FindRegion(int32_t regionId) const;
    const FrameStamp* FrameWithTime(int64_t mediaTicks) const;
    bool EncodeLatest(PictureFrame& picture);

    const MonitorLimits limits;

    // The picture: staging belongs to the feeding thread, encoding to the
    // encoder (under encodeMutex); latest and cached are under pictureMutex.
    mutable std::mutex pictureMutex;
    GreyPicture staging;
    GreyPicture latest;
    FrameStamp latestStamp;
    bool latestFresh = false;
    PictureFrame cached;
    std::mutex encodeMutex;
    GreyPicture encoding;
    JpegEncoder encoder;
    std::atomic<int64_t> wantedUntilMicros{0};          // steady clock
    std::atomic<int64_t> lastCopyMicros{INT64_MIN / 2}; // never

    mutable std::mutex stateMutex;
    std::string input;
    bool live = false;
    uint32_t width = 0;
    uint32_t height = 0;
    uint64_t layout = 0;
    uint64_t framesHandedOver = 0;
    int64_t lastMediaTicks = 0;
    std::deque<FrameStamp> frames; // newest last
    std::vector<RegionState> regions;
    std::deque<EventRecord> events; // newest last
    uint64_t lastEventId = 0;
};

class MonitoredCamera : public Camera {
public:
    explicit MonitoredCamera(const MonitorLimits& limits = MonitorLimits()) : monitor(limits) {}

    CameraInfo Info() const override { return monitor.Info(); }
    bool Picture(PictureFrame& picture) override { return monitor.Picture(picture); }
    std::vector<RegionView> Regions() const override { return monitor.Regions(); }
    std::vector<RegionView> RegionStates() const override { return monitor.Regions(false); }
    bool Heat(int32_t regionId, uint32_t windowSeconds, HeatMap& heat) const override
    {
        return monitor.Heat(regionId, windowSeconds, heat);
    }
    std::vector<EventView> Events(size_t limit) const override { return monitor.Events(limit); }
    bool EventMedia(uint64_t eventId, MediaKind kind, MediaFile& file) const override
    {
        return monitor.EventMedia(eventId, kind, file);
    }

    CameraMonitor& Monitor() { return monitor; }

private:
    CameraMonitor monitor;
};

} // namespace kest_web

#endif
