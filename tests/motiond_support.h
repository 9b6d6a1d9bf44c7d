// What the tests of kest-motiond share: the service run from a configuration
// of the test's own with its JSON log lines read under bounded waits, live
// cameras (ffmpeg serving the H.264 version of vtest.avi as MPEG-TS over UDP
// on 127.0.0.1, at its own pace, its packets copied), a webhook receiver, a
// command that records what it is given, and what ffprobe says of a clip
// beside its source.
#ifndef KEST_TESTS_MOTIOND_SUPPORT_H
#define KEST_TESTS_MOTIOND_SUPPORT_H

#include <sys/stat.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "service_clip_media.h"
#include "service_support.h"

namespace motiond_test {

using namespace service_test;
using nlohmann::json;

// The H.264 version of vtest.avi: 795 frames at 10 fps, a keyframe every
// 2 s, B-frames. Empty when ffmpeg or the clip is missing.
inline std::string Footage()
{
    return H264Source();
}

// kest-motiond run from a configuration written into a folder: its log (on
// standard error) read line by line as JSON.
class Service {
public:
    Service(const std::string& folder, const std::string& config,
            std::vector<std::string> extraEnv = {})
        : path(folder + "/kest-motiond.toml")
    {
        WriteFile(path, config);
        process = std::make_unique<Process>(std::vector<std::string>{KEST_MOTIOND, path},
                                            std::move(extraEnv));
    }

    // The first line whose msg is `message` (and that `match` takes), among
    // those read so far and those that come within `seconds`.
    bool WaitFor(const std::string& message, double seconds, json* found = nullptr,
                 const std::function<bool(const json&)>& match = nullptr)
    {
        auto takes = [&](const json& line) {
            return line.value("msg", "") == message && (!match || match(line));
        };
        for (const json& line : lines)
            if (takes(line)) {
                if (found)
                    *found = line;
                return true;
            }
        return process->WaitForLineWhere(
            [&](const std::string& text) {
                json line = json::parse(text, nullptr, false);
                if (line.is_discarded())
                    return false;
                lines.push_back(line);
                if (!takes(line))
                    return false;
                if (found)
                    *found = line;
                return true;
            },
            seconds);
    }

    // Lines with this message (and, when given, this camera) read so far.
    std::vector<json> With(const std::string& message, const std::string& camera = "") const
    {
        std::vector<json> found;
        for (const json& line : lines)
            if (line.value("msg", "") == message &&
                (camera.empty() || line.value("camera", "") == camera))
                found.push_back(line);
        return found;
    }

    // Every line read so far, in order.
    const std::vector<json>& All() const { return lines; }

    // The configuration from now on, read again on SIGHUP.
    void Reload(const std::string& config)
    {
        WriteFile(path, config);
        process->Signal(SIGHUP);
    }

    // Stops it with the signal; its exit status, every line it wrote read
    // (while it stops too, so that its log never waits for the test).
    int Stop(int signal = SIGTERM, double seconds = 60)
    {
        process->Signal(signal);
        process->WaitForLineWhere(
            [this](const std::string& text) {
                json line = json::parse(text, nullptr, false);
                if (!line.is_discarded())
                    lines.push_back(line);
                return false;
            },
            seconds);
        return process->Wait(10);
    }

    const std::string& Log() const { return process->log; }
    bool Running() const { return process->Running(); }

private:
    std::string path;
    std::unique_ptr<Process> process;
    std::vector<json> lines;
};

// A live camera: the footage served in a loop as MPEG-TS over UDP to
// 127.0.0.1:port at its own pace, its packets copied.
class LiveCamera {
public:
    LiveCamera(int port, const std::string& footage) : port(port), footage(footage) { Start(); }

    void Start()
    {
        sender = std::make_unique<Process>(
            std::vector<std::string>{"ffmpeg", "-nostdin", "-v", "error", "-re", "-stream_loop",
                                     "-1", "-i", footage, "-an", "-c", "copy", "-f", "mpegts",
                                     Url() + "?pkt_size=1316"},
            std::vector<std::string>{}, Process::Output::kNone);
    }
    // ffmpeg ends on SIGTERM with 255.
    int Stop() { return sender ? sender->Stop(SIGTERM) : -1; }
    bool Running() const { return sender && sender->Running(); }
    std::string Url() const { return "udp://127.0.0.1:" + std::to_string(port); }

private:
    int port;
    std::string footage;
    std::unique_ptr<Process> sender;
};

// The webhook receiver of the service's tests, on 127.0.0.1.
class WebhookServer {
public:
    WebhookServer()
    {
        process =
            std::make_unique<Process>(std::vector<std::string>{KEST_PYTHON, KEST_WEBHOOK_SERVER});
        std::string line;
        if (process->WaitForLine("port ", 20, &line))
            port = std::stoi(line.substr(5));
    }
    std::string Url(const std::string& path) const
    {
        return "http://127.0.0.1:" + std::to_string(port) + path;
    }
    // The requests answered so far, and those that come within `seconds`
    // until there are `n`.
    std::vector<json> Answered(size_t n, double seconds)
    {
        std::string line;
        while (answered.size() < n && process->WaitForLine("\"status\"", seconds, &line))
            answered.push_back(json::parse(line));
        return answered;
    }
    int port = -1;

private:
    std::unique_ptr<Process> process;
    std::vector<json> answered;
};

// A command for [[command]]: appends "EVENT CAMERA REGION" and the JSON it
// reads on standard input, one line each, to a file.
inline std::string RecordingCommand(const std::string& folder)
{
    std::string script = folder + "/record.sh";
    WriteFile(script, "#!/bin/sh\n"
                      "printf '%s %s %s\\n' \"$KEST_EVENT\" \"$KEST_CAMERA\" \"$KEST_REGION\" "
                      ">>\"$1\"\n"
                      "read -r line\n"
                      "printf '%s\\n' \"$line\" >>\"$1.json\"\n");
    ::chmod(script.c_str(), 0755);
    return script;
}

// The [mqtt] table for a broker of the test's own.
inline std::string MqttTable(const Broker& broker, const std::string& folder)
{
    WriteFile(folder + "/mqtt.password", std::string(Broker::kPassword) + "\n");
    return "[mqtt]\nhost = \"127.0.0.1\"\nport = " + std::to_string(broker.port) +
           "\nusername = \"" + Broker::kUser + "\"\npassword_file = \"" + folder +
           "/mqtt.password\"\nreconnect_min = 0.2\nreconnect_max = 2\n";
}

inline std::string Quoted(const std::string& text)
{
    return "\"" + text + "\"";
}

// A clip as ffprobe reads it, and its tags as numbers.
struct ClipFacts {
    json probe;
    double duration = 0;
    long frames = 0;
    double sourceStart = 0; // kest_source_start_s: its first picture in the source
    double motionAt = 0;    // kest_motion_at_s: the motion's start after it
    bool ended = false;     // its motion ended within it
    double motionEndAt = 0; // kest_motion_end_at_s
    std::string reason;
};

inline ClipFacts Facts(const std::string& path)
{
    ClipFacts facts;
    facts.probe = Probe(path);
    if (facts.probe.is_null() || facts.probe.is_discarded())
        return facts;
    const json& format = facts.probe["format"];
    const json& tags = format["tags"];
    auto number = [&](const char* key) {
        return tags.contains(key) ? std::stod(tags[key].get<std::string>()) : -1.0;
    };
    facts.duration = std::stod(format.value("duration", "0"));
    facts.frames = std::stol(facts.probe["streams"][0].value("nb_read_frames", "0"));
    facts.sourceStart = number("kest_source_start_s");
    facts.motionAt = number("kest_motion_at_s");
    facts.ended = tags.contains("kest_motion_end_at_s");
    facts.motionEndAt = number("kest_motion_end_at_s");
    facts.reason = tags.value("kest_reason", "");
    return facts;
}

// What says a clip is not encoded again: the video stream's parameters, its
// codec's private data (SPS and PPS) included.
inline json CodecOf(const json& probe)
{
    json stream = probe["streams"][0];
    json codec;
    for (const char* key :
         {"codec_name", "profile", "level", "width", "height", "pix_fmt", "extradata_hash"})
        codec[key] = stream[key];
    return codec;
}

inline bool Exists(const std::string& path)
{
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

} // namespace motiond_test

#endif
