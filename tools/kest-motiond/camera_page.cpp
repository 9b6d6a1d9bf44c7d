/*
 * Ties motion starts to the recorded clips that cover them. Changed passes each region callback to
 * the base class and keeps the event id it returns together with the frame's wall time. ClipMade
 * later picks the kept starts by that time, and Attach hands the files to the monitor if they
 * resolve to a place inside the clip folder.
 */
#include "camera_page.h"

#include <filesystem>
#include <system_error>

namespace kest_motiond {
namespace {

// The match is case-sensitive, so "a.MP4" gets the generic type.
std::string ContentTypeOf(const std::string& path)
{
    const std::string extension = std::filesystem::path(path).extension().string();
    if (extension == ".mp4")
        return "video/mp4";
    if (extension == ".mkv")
        return "video/x-matroska";
    if (extension == ".jpg" || extension == ".jpeg")
        return "image/jpeg";
    if (extension == ".png")
        return "image/png";
    return "application/octet-stream";
}

} // namespace

bool InsideFolder(const std::string& folder, const std::string& path)
{
    std::error_code failed;
    const std::filesystem::path base = std::filesystem::weakly_canonical(folder, failed);
    if (failed || base.empty())
        return false;
    const std::filesystem::path file = std::filesystem::weakly_canonical(path, failed);
    if (failed)
        return false;
    const std::filesystem::path inside = file.lexically_relative(base);
    // With folder /clips, /clips/a/b.mp4 gives "a/b.mp4" and passes; /clips2/b.mp4 gives
    // "../clips2/b.mp4" and fails, where a plain prefix test would accept it. The folder itself
    // gives "." and fails too.
    return !inside.empty() && *inside.begin() != ".." && *inside.begin() != ".";
}

CameraPage::CameraPage(kest_web::FedCameraSettings settings, kest_web::RegionChanger& changer,
                       std::string folder)
    : FedCamera(std::move(settings), changer), clipFolder(std::move(folder))
{
}

void CameraPage::Changed(uint64_t context, int64_t time, int32_t state,
                         const kest_tool::FailingBlocks* where, int64_t wallMicros)
{
    const Noted noted = FedCamera::Changed(context, time, state, where);
    // Motion ends and changes without an event id have nothing to attach a clip to.
    if (state == 0 || noted.eventId == 0)
        return;
    std::lock_guard<std::mutex> lock(mutex);
    if (starts.size() >= kest_web::MonitorLimits().eventsKept)
        starts.pop_front();
    starts.push_back(MotionStart{noted.eventId, wallMicros});
}

void CameraPage::ClipMade(const kest_service::ClipSummary& clip)
{
    std::vector<uint64_t> held;
    {
        std::lock_guard<std::mutex> lock(mutex);
        // Both bounds are inclusive, and starts stay in the list after a match.
        for (const MotionStart& start : starts)
            if (start.wallMicros >= clip.startWall && start.wallMicros <= clip.endWall)
                held.push_back(start.eventId);
    }
    // The ids were copied out so that Attach, which touches the file system, runs without holding
    // the mutex Changed needs.
    for (uint64_t eventId : held) {
        Attach(eventId, kest_web::MediaKind::kClip, clip.path);
        if (!clip.snapshot.empty())
            Attach(eventId, kest_web::MediaKind::kSnapshot, clip.snapshot);
    }
}

void CameraPage::Attach(uint64_t eventId, kest_web::MediaKind kind, const std::string& path)
{
    if (InsideFolder(clipFolder, path))
        Monitor().AttachFile(eventId, kind, path, ContentTypeOf(path));
}

} // namespace kest_motiond
