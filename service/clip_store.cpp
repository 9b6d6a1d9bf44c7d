/*
 * Keeps an index of finished clips for each camera in memory and deletes the oldest of them to
 * hold the size cap and the free space. AddCamera fills the index from the folder, sorted oldest
 * first; Finished appends at the back and MakeRoom deletes from the front. A camera has to be
 * added first: for an unknown name MakeRoom answers false and Finished does nothing. One mutex
 * guards the index, and DeleteOldest and OldestOnDevice rely on MakeRoom holding it.
 */
#include "clip_store.h"

#include <sys/stat.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <filesystem>

namespace kest_service {
namespace {

namespace fs = std::filesystem;

// The files of a recording: "<stem>.mp4", "<stem>.mkv", their ".part" while
// written, and the snapshot "<stem>.jpg" or "<stem>.png".
bool IsClipFile(const fs::path& path, std::string& key)
{
    std::string name = path.filename().string();
    const char* endings[] = {".mp4.part", ".mkv.part", ".mp4", ".mkv", ".jpg", ".png"};
    for (const char* ending : endings) {
        std::string e(ending);
        // The strict comparison leaves out a file called just ".mp4", whose stem would be empty.
        // The key keeps the folder: "/clips/a.mp4" and "/clips/a.jpg" both give "/clips/a", which
        // is what joins them into one clip.
        if (name.size() > e.size() && name.compare(name.size() - e.size(), e.size(), e) == 0) {
            key = (path.parent_path() / name.substr(0, name.size() - e.size())).string();
            return true;
        }
    }
    return false;
}

int64_t ModifiedNanos(const std::string& path)
{
    struct stat st = {};
    if (::stat(path.c_str(), &st) != 0)
        return 0;
    return int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
}

uint64_t SizeOf(const std::string& path)
{
    struct stat st = {};
    // What the file takes on disk, in whole blocks, since that is what the
    // free space loses.
    if (::stat(path.c_str(), &st) != 0)
        return 0;
    // st_blocks counts units of 512 bytes: a 100-byte file in one 4096-byte block has 8 of them
    // and counts as 4096.
    return std::max<uint64_t>(uint64_t(st.st_size), uint64_t(st.st_blocks) * 512);
}

uint64_t DeviceOf(const std::string& path)
{
    struct stat st = {};
    return ::stat(path.c_str(), &st) == 0 ? uint64_t(st.st_dev) : 0;
}

} // namespace

uint64_t ClipStore::FreeBytes(const std::string& path)
{
    struct statvfs vfs = {};
    if (::statvfs(path.c_str(), &vfs) != 0)
        return 0;
    return uint64_t(vfs.f_bavail) * uint64_t(vfs.f_frsize);
}

bool ClipStore::AddCamera(const std::string& name, const std::string& folder,
                          const RetentionConfig& retention, std::string& error)
{
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) {
        error = "cannot make the clips folder '" + folder + "': " + ec.message();
        return false;
    }
    std::map<std::string, Clip> found;
    // A failing increment turns the iterator into the end and leaves ec set, so the loop stops and
    // the check after it reports the error.
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        std::string key;
        if (!it->is_regular_file(ec) || !IsClipFile(it->path(), key))
            continue;
        Clip& clip = found[key];
        clip.key = key;
        std::string file = it->path().string();
        clip.files.push_back(file);
        clip.bytes += SizeOf(file);
        clip.modified = std::max(clip.modified, ModifiedNanos(file));
    }
    if (ec) {
        error = "cannot read the clips folder '" + folder + "': " + ec.message();
        return false;
    }
    // The clip itself first, its snapshot after it.
    for (auto& [key, clip] : found)
        std::stable_sort(clip.files.begin(), clip.files.end(),
                         [](const std::string& a, const std::string& b) {
                             // Directory order is arbitrary, while Clips and the deletion log name
                             // a clip by files.front().
                             auto still = [](const std::string& f) {
                                 return f.size() > 4 && (f.compare(f.size() - 4, 4, ".jpg") == 0 ||
                                                         f.compare(f.size() - 4, 4, ".png") == 0);
                             };
                             return !still(a) && still(b);
                         });
    Camera camera;
    camera.folder = folder;
    camera.retention = retention;
    camera.device = DeviceOf(folder);
    for (auto& [key, clip] : found) {
        camera.bytes += clip.bytes;
        camera.clips.push_back(std::move(clip));
    }
    std::sort(camera.clips.begin(), camera.clips.end(), [](const Clip& a, const Clip& b) {
        return a.modified != b.modified ? a.modified < b.modified : a.key < b.key;
    });
    // Taken only now, so that a long folder scan holds up no other camera. A second call with the
    // same name replaces the entry.
    std::lock_guard<std::mutex> lock(mutex);
    cameras[name] = std::move(camera);
    return true;
}

// Needs a camera with at least one clip. The clip leaves the index whether or not its files could
// be removed, so the loops in MakeRoom shrink a list with each call and come to an end.
void ClipStore::DeleteOldest(Camera& camera, const std::string& reason)
{
    Clip clip = std::move(camera.clips.front());
    camera.clips.erase(camera.clips.begin());
    camera.bytes -= std::min(camera.bytes, clip.bytes);
    for (const std::string& file : clip.files) {
        std::error_code ec;
        fs::remove(file, ec);
    }
    log.Info("clip deleted", {{"path", clip.files.empty() ? clip.key : clip.files.front()},
                              {"bytes", clip.bytes},
                              {"reason", reason}});
}

ClipStore::Camera* ClipStore::OldestOnDevice(uint64_t device)
{
    Camera* oldest = nullptr;
    for (auto& [name, camera] : cameras) {
        if (camera.device != device || camera.clips.empty())
            continue;
        // Comparing the front clips is enough, since each list is oldest first; on a tie the
        // camera earlier in name order stays.
        if (!oldest || camera.clips.front().modified < oldest->clips.front().modified)
            oldest = &camera;
    }
    return oldest;
}

bool ClipStore::MakeRoom(const std::string& name, uint64_t clipBytes, uint64_t bytes)
{
    std::lock_guard<std::mutex> lock(mutex);
    auto it = cameras.find(name);
    if (it == cameras.end())
        return false;
    Camera& camera = it->second;
    uint64_t cap = camera.retention.maxBytes;
    // A cap of 0 means no cap. With a cap of 100, 70 held, 20 in the open clip and 20 to write,
    // 110 is over, so the oldest clip goes; with none left to delete, the write may still pass the
    // cap.
    while (cap != 0 && !camera.clips.empty() && camera.bytes + clipBytes + bytes > cap)
        DeleteOldest(camera, "size cap");
    uint64_t minimum = camera.retention.minFreeBytes;
    for (;;) {
        uint64_t free = FreeBytes(camera.folder);
        // The first test keeps the subtraction from wrapping. With 50 free, 10 to write and a
        // minimum of 45, 40 would remain, so another clip has to go.
        if (free >= bytes && free - bytes >= minimum)
            return true;
        Camera* oldest = OldestOnDevice(camera.device);
        if (!oldest)
            return false;
        DeleteOldest(*oldest, "free space");
    }
}

// The clip's time is raised to that of the last one if its file's is lower: 300 after 500 becomes
// 500. A clock that was set back thus cannot break the oldest-first order that DeleteOldest and
// OldestOnDevice build on.
void ClipStore::Finished(const std::string& name, const std::vector<std::string>& files)
{
    std::lock_guard<std::mutex> lock(mutex);
    auto it = cameras.find(name);
    if (it == cameras.end() || files.empty())
        return;
    Clip clip;
    IsClipFile(files.front(), clip.key);
    clip.files = files;
    for (const std::string& file : files)
        clip.bytes += SizeOf(file);
    // Finished now: the newest, whatever the clock says.
    clip.modified = it->second.clips.empty()
                        ? ModifiedNanos(files.front())
                        : std::max(ModifiedNanos(files.front()), it->second.clips.back().modified);
    it->second.bytes += clip.bytes;
    it->second.clips.push_back(std::move(clip));
}

std::vector<std::string> ClipStore::Clips(const std::string& name) const
{
    std::lock_guard<std::mutex> lock(mutex);
    std::vector<std::string> paths;
    auto it = cameras.find(name);
    if (it != cameras.end())
        for (const Clip& clip : it->second.clips)
            paths.push_back(clip.files.empty() ? clip.key : clip.files.front());
    return paths;
}

uint64_t ClipStore::Bytes(const std::string& name) const
{
    std::lock_guard<std::mutex> lock(mutex);
    auto it = cameras.find(name);
    return it == cameras.end() ? 0 : it->second.bytes;
}

} // namespace kest_service
