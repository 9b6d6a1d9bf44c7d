// The clips on disk and the room they may take. Each camera records into a
// folder of its own with a size cap; every folder keeps a minimum of free
// space on its file system. Room is made by deleting the oldest finished
// clips (a clip goes with its snapshot): the camera's own for its cap, and
// any camera's on the same file system for the free space. When even that
// leaves too little free space, MakeRoom says no and the recorder stops
// before the disk fills. Shared by every camera's recorder; thread-safe.
#ifndef KEST_SERVICE_CLIP_STORE_H
#define KEST_SERVICE_CLIP_STORE_H

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "config.h"
#include "log.h"

namespace kest_service {

class ClipStore {
public:
    explicit ClipStore(Log& log) : log(log) {}

    // Makes the camera's folder if needed and counts the clips already in
    // it (oldest first by modification time). False with error when the
    // folder cannot be made or read.
    bool AddCamera(const std::string& camera, const std::string& folder,
                   const RetentionConfig& retention, std::string& error);

    // Before writing `bytes` more into a clip of this camera that holds
    // `clipBytes` so far: deletes the oldest finished clips while the
    // camera's clips and this one are over its cap, and while the file
    // system's free space after the write would be below its minimum. True
    // when the write keeps the minimum free.
    bool MakeRoom(const std::string& camera, uint64_t clipBytes, uint64_t bytes);

    // A clip is finished: its files (the clip, its snapshot) count from now
    // on, as the camera's newest.
    void Finished(const std::string& camera, const std::vector<std::string>& files);

    // The camera's finished clips, oldest first (each its clip's path), and
    // the bytes they hold.
    std::vector<std::string> Clips(const std::string& camera) const;
    uint64_t Bytes(const std::string& camera) const;

    // Free bytes on the file system of a path (statvfs: for unprivileged
    // users), 0 when it cannot be read.
    static uint64_t FreeBytes(const std::string& path);

private:
    struct Clip {
        std::string key;                // the path without extensions
        std::vector<std::string> files; // the clip and its snapshot
        uint64_t bytes = 0;
        int64_t modified = 0; // nanoseconds, for the order
    };
    struct Camera {
        std::string folder;
        RetentionConfig retention;
        uint64_t device = 0;     // the file system, for the free space
        std::vector<Clip> clips; // oldest first
        uint64_t bytes = 0;
    };

    void DeleteOldest(Camera& camera, const std::string& reason);
    Camera* OldestOnDevice(uint64_t device);

    Log& log;
    mutable std::mutex mutex;
    std::map<std::string, Camera> cameras;
};

} // namespace kest_service

#endif
