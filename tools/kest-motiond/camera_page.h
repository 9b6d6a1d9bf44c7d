// A camera of the service on the web page: the page's camera fed by the
// camera's own thread (kest_web::FedCamera), whose motion starts carry the
// clip that holds them and its snapshot. Those are files the camera's
// recorder made, and only when they lie in the camera's clip folder: the
// page serves nothing else.
#ifndef KEST_MOTIOND_CAMERA_PAGE_H
#define KEST_MOTIOND_CAMERA_PAGE_H

#include <cstdint>
#include <deque>
#include <mutex>
#include <string>

#include "event.h"
#include "fed_camera.h"

namespace kest_motiond {

class CameraPage : public kest_web::FedCamera {
public:
    CameraPage(kest_web::FedCameraSettings settings, kest_web::RegionChanger& changer,
               std::string clipFolder);

    // A region's callback (its worker thread), with the wall time of its
    // frame, by which the clip that holds a motion start finds it.
    void Changed(uint64_t context, int64_t time, int32_t state,
                 const kest_tool::FailingBlocks* where, int64_t wallMicros);
    // A clip the recorder finished: it and its snapshot go to every motion
    // start it holds.
    void ClipMade(const kest_service::ClipSummary& clip);

private:
    struct MotionStart {
        uint64_t eventId = 0;
        int64_t wallMicros = 0;
    };

    void Attach(uint64_t eventId, kest_web::MediaKind kind, const std::string& path);

    const std::string clipFolder;
    std::mutex mutex;
    std::deque<MotionStart> starts; // newest last, as many as the page keeps events
};

// Whether path names a file inside folder, once both are resolved (".."
// and symbolic links followed).
bool InsideFolder(const std::string& folder, const std::string& path);

} // namespace kest_motiond

#endif
