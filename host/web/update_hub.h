// The live updates: the server's publisher puts each camera's update here,
// and every stream of server-sent events reads them in order. A bounded ring:
// a stream that falls behind by more than kKept updates goes on from the
// oldest one kept, and a new stream starts from each camera's latest.
#ifndef KEST_WEB_UPDATE_HUB_H
#define KEST_WEB_UPDATE_HUB_H

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace kest_web {

class UpdateHub {
public:
    static const size_t kKept = 64;

    enum class Wait { kMessage, kTimeout, kStopped };

    // A camera's new update (an event-stream message as it is sent).
    void Publish(const std::string& camera, std::string message);

    // A stream joins, when fewer than limit are open: the latest update of
    // every camera, and the cursor to read on from.
    bool Join(size_t limit, std::vector<std::string>& latest, uint64_t& cursor);
    void Leave();
    size_t Streams() const;

    // The next message after cursor, waiting at most timeout.
    Wait Next(uint64_t& cursor, std::string& message, std::chrono::milliseconds timeout);

    // The publisher rests until a stream joins or the hub stops.
    bool WaitForStream(std::chrono::milliseconds timeout);

    void Stop();
    bool Stopped() const;

private:
    struct Entry {
        uint64_t serial;
        std::string message;
    };

    mutable std::mutex mutex;
    std::condition_variable changed;
    std::deque<Entry> ring;
    std::map<std::string, std::string> latestByCamera;
    uint64_t serial = 0;
    size_t streams = 0;
    bool stopped = false;
};

} // namespace kest_web

#endif
