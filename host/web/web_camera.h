// What the web page shows of a camera and what it may change there: the one
// interface the web server reads and drives. A host implements it for each of
// its inputs (the tool for its one input, a service for every camera it
// watches); the server knows nothing else of them, and a host knows nothing
// of HTTP.
#ifndef KEST_WEB_CAMERA_H
#define KEST_WEB_CAMERA_H

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "region_map.h"
#include "region_options.h"
#include "region_report.h"

namespace kest_web {

// The latest picture, encoded as JPEG on demand and kept until a newer frame
// is taken: every viewer gets the same bytes.
struct PictureFrame {
    std::shared_ptr<const std::string> jpeg;
    uint64_t sequence = 0; // the frame's index among the frames handed over
    int64_t mediaTicks = 0;
    int64_t arrivalUnixMicros = 0; // when the frame arrived
    uint32_t width = 0;            // of the picture, which may be the frame at half scale
    uint32_t height = 0;
};

struct CameraInfo {
    uint32_t width = 0; // the frames' size now
    uint32_t height = 0;
    std::string input; // what is read, for people
    bool live = false;
    uint64_t framesHandedOver = 0;
    int64_t lastMediaTicks = 0;
    // Changes whenever the frame size or a region's settings change, so that
    // a page knows to read the regions again.
    uint64_t layout = 0;
    uint64_t lastEventId = 0; // 0 before the first event
};

// A region's last evaluation as the library reported it.
struct ReportView {
    bool present = false;
    kest_tool::FailingBlocks blocks;
    uint64_t sequence = 0;         // the evaluated frame's index, when known
    int64_t arrivalUnixMicros = 0; // when that frame arrived; 0 when unknown
};

struct RegionView {
    int32_t id = 0;
    std::string name;
    kest_tool::RegionOptions settings;
    kest_tool::BlockGrid grid;
    std::vector<uint16_t> map; // one entry per block of the grid, in map order
    bool watched = true;       // the region fits the frame size now
    // The media time of the last frame before the region was set as it is:
    // every evaluation after it is of these settings.
    int64_t setTicks = 0;
    bool motion = false;
    bool changed = false; // the state has changed since the region was set
    int64_t changedTicks = 0;
    int64_t changedUnixMicros = 0;
    ReportView report;
};

// How often each block failed over a window of media time.
struct HeatMap {
    uint32_t columns = 0;
    uint32_t rows = 0;
    uint32_t windowSeconds = 0;
    double coveredSeconds = 0; // of media time the counts cover
    uint64_t evaluations = 0;
    std::vector<uint32_t> failures; // per block, in map order
};

enum class MediaKind { kSnapshot, kClip };

struct EventView {
    uint64_t id = 0; // from 1, in the order the changes came
    int32_t regionId = 0;
    std::string regionName;
    bool motion = false;
    int64_t mediaTicks = 0;
    int64_t unixMicros = 0; // when the event was noted
    bool frameKnown = false;
    uint64_t frame = 0;
    bool hasBlocks = false; // the failing blocks of a motion start
    uint32_t failing = 0;
    kest_tool::BlockRect box;
    bool snapshot = false; // a file the camera made and serves by this event's id
    bool clip = false;
};

// A file the camera made itself, by the camera's own path: never one a
// client named.
struct MediaFile {
    std::string path;
    std::string contentType;
};

// A region's new settings and map, checked against the camera's grid.
struct RegionChange {
    int32_t regionId = 0;
    kest_tool::RegionOptions settings;
    std::vector<uint16_t> map;
};

struct Outcome {
    enum class Code { kOk, kInvalid, kNotFound, kConflict, kUnavailable, kFailed };
    Code code = Code::kOk;
    std::string message;

    bool Ok() const { return code == Code::kOk; }
    static Outcome Success() { return Outcome(); }
    static Outcome Refusal(Code code, std::string message)
    {
        Outcome outcome;
        outcome.code = code;
        outcome.message = std::move(message);
        return outcome;
    }
};

// Where Save wrote the region, for people and for the next run.
struct SavedRegion {
    std::string mapFile;  // the map in the map-file form the tool and the element read
    std::string specFile; // the --region text naming that map, when written
    std::string spec;
};

struct CalibrateRequest {
    uint32_t windowSeconds = 60;
    // A block that failed in more than this share of the window's
    // evaluations is proposed as ignored.
    double maxFailingShare = 0.2;
    uint64_t minEvaluations = 20;
};

// A map proposed for a region; nothing is applied until a client applies it.
struct Proposal {
    kest_tool::BlockGrid grid;
    std::vector<uint16_t> map;
    std::string method; // how it was made, for people
    uint64_t evaluations = 0;
    double coveredSeconds = 0;
    uint32_t ignoredBlocks = 0;
    uint32_t newlyIgnored = 0;
};

class Camera {
public:
    virtual ~Camera() = default;

    // Letters, digits, '_' and '-': it is a part of the page's addresses.
    virtual std::string Name() const = 0;
    virtual CameraInfo Info() const = 0;
    // False while there is no picture yet. Asking says that someone watches:
    // a camera copies frames for pictures only then.
    virtual bool Picture(PictureFrame& picture) = 0;
    virtual std::vector<RegionView> Regions() const = 0;
    // The regions' states and reports alone, for the live updates, which
    // ask many times a second: a camera may leave the settings and maps
    // out. By default the regions whole.
    virtual std::vector<RegionView> RegionStates() const { return Regions(); }
    // False for a region the camera does not have.
    virtual bool Heat(int32_t regionId, uint32_t windowSeconds, HeatMap& heat) const = 0;
    // The last events, newest first.
    virtual std::vector<EventView> Events(size_t limit) const = 0;
    virtual bool EventMedia(uint64_t eventId, MediaKind kind, MediaFile& file) const = 0;
    // Sets the region's settings and map while frames flow.
    virtual Outcome Apply(const RegionChange& change) = 0;
    // Writes the region's settings and map where the next run reads them.
    virtual Outcome Save(int32_t regionId, SavedRegion& saved) = 0;
    // Proposes a map from recent footage. By default from the heat map: the
    // blocks that failed in more than a share of the window's evaluations.
    virtual Outcome Calibrate(int32_t regionId, const CalibrateRequest& request,
                              Proposal& proposal);
};

// The default proposal: the region's map with every block ignored whose
// share of failing evaluations in heat is above request.maxFailingShare.
Outcome ProposeFromHeat(const RegionView& region, const HeatMap& heat,
                        const CalibrateRequest& request, Proposal& proposal);

// Whether a name may be a camera's: 1 to 64 letters, digits, '_' or '-'.
bool ValidCameraName(const std::string& name);
// A camera name made from any text (a file name): other characters become
// '-'; "camera" when nothing is left.
std::string CameraNameFrom(const std::string& text);

} // namespace kest_web

#endif
