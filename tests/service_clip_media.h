// Real footage for the clip tests: vtest.avi (a camera over a footpath) made
// into H.264 with ffmpeg (a keyframe every 2 s, B-frames), its packets read
// with libavformat, and what ffprobe and ffmpeg say of a clip: its streams,
// tags and frame count, and the checksum of every decoded frame, so that a
// clip's frames can be found among the source's.
#ifndef KEST_TESTS_SERVICE_CLIP_MEDIA_H
#define KEST_TESTS_SERVICE_CLIP_MEDIA_H

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include <nlohmann/json.hpp>

#include <cstdio>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "clip_recorder.h"
#include "service_support.h"

namespace service_test {

inline std::string ClipsDir()
{
    const char* dir = std::getenv("KEST_CLIPS_DIR");
    return dir && *dir ? dir : "/var/cache/kest-clips";
}

// The H.264 version of vtest.avi, made once per build folder: 795 frames at
// 10 fps. Empty when ffmpeg or the clip is missing.
inline std::string H264Source()
{
    std::string source = ClipsDir() + "/vtest.avi";
    std::string made = std::string(KEST_TEST_WORK_DIR) + "/vtest-h264-g20.mp4";
    struct stat st;
    if (::stat(made.c_str(), &st) == 0 && st.st_size > 0)
        return made;
    if (::stat(source.c_str(), &st) != 0 || !HaveProgram("ffmpeg"))
        return "";
    // Tests of several builds may make it at once: each writes its own file
    // and renames it into place.
    std::string part = made + "." + std::to_string(::getpid()) + ".mp4";
    RunResult r = Run({"ffmpeg",   "-nostdin",      "-v",  "error", "-y",
                       "-i",       source,          "-an", "-c:v",  "libx264",
                       "-preset",  "veryfast",      "-g",  "20",    "-keyint_min",
                       "20",       "-sc_threshold", "0",   "-bf",   "2",
                       "-pix_fmt", "yuv420p",       part},
                      240);
    if (r.status != 0 || std::rename(part.c_str(), made.c_str()) != 0) {
        std::remove(part.c_str());
        return "";
    }
    return made;
}

struct PacketFree {
    void operator()(AVPacket* p) const { av_packet_free(&p); }
};
using PacketPtr = std::unique_ptr<AVPacket, PacketFree>;

// Every packet of a file's video stream, with the stream's parameters.
struct Demuxed {
    AVCodecParameters* parameters = nullptr;
    AVRational timeBase = {1, 1};
    std::vector<PacketPtr> packets;

    bool Read(const std::string& path)
    {
        AVFormatContext* in = nullptr;
        if (avformat_open_input(&in, path.c_str(), nullptr, nullptr) < 0)
            return false;
        bool ok = avformat_find_stream_info(in, nullptr) >= 0;
        int stream = av_find_best_stream(in, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
        if (ok && stream >= 0) {
            parameters = avcodec_parameters_alloc();
            avcodec_parameters_copy(parameters, in->streams[stream]->codecpar);
            timeBase = in->streams[stream]->time_base;
            PacketPtr p(av_packet_alloc());
            while (av_read_frame(in, p.get()) >= 0) {
                if (p->stream_index == stream)
                    packets.emplace_back(av_packet_clone(p.get()));
                av_packet_unref(p.get());
            }
        }
        avformat_close_input(&in);
        return ok && stream >= 0 && !packets.empty();
    }
    ~Demuxed() { avcodec_parameters_free(&parameters); }

    int64_t Pts(double seconds) const
    {
        return av_rescale_q(int64_t(seconds * 1000000 + 0.5), AVRational{1, 1000000}, timeBase);
    }
    double Seconds(int64_t t) const { return double(t) * av_q2d(timeBase); }
};

// Hands a recorder the packets of a file in order, up to a time.
class PacketFeed {
public:
    PacketFeed(kest_service::ClipRecorder& recorder, const Demuxed& source)
        : recorder(recorder), source(source)
    {
        recorder.SetStream(source.parameters, source.timeBase);
    }
    // Every packet decoded before `seconds`; paced: each once the recorder
    // has taken the one before.
    bool Until(double seconds, bool paced = false)
    {
        for (; next < source.packets.size() && source.Seconds(source.packets[next]->dts) < seconds;
             ++next) {
            recorder.Push(source.packets[next].get());
            if (paced && !WaitUntil([&] { return recorder.QueuedItems() == 0; }, 60))
                return false;
        }
        return true;
    }

private:
    kest_service::ClipRecorder& recorder;
    const Demuxed& source;
    size_t next = 0;
};

// ffprobe's view of a file, as JSON: its format (duration, tags) and its
// first stream with the frames counted and the extradata's hash.
inline nlohmann::json Probe(const std::string& path)
{
    RunResult r = Run({"ffprobe", "-v", "error", "-count_frames", "-show_data_hash", "SHA256",
                       "-show_entries",
                       "format=duration,start_time:format_tags:stream=codec_name,profile,level,"
                       "width,height,pix_fmt,extradata_hash,nb_read_frames,r_frame_rate",
                       "-of", "json", path});
    if (r.status != 0)
        return nullptr;
    return nlohmann::json::parse(r.output, nullptr, false);
}

// The checksum of every decoded frame, in presentation order.
inline std::vector<std::string> FrameSums(const std::string& path)
{
    RunResult r =
        Run({"ffmpeg", "-nostdin", "-v", "error", "-i", path, "-an", "-f", "framemd5", "-"});
    std::vector<std::string> sums;
    if (r.status != 0)
        return sums;
    std::istringstream lines(r.output);
    std::string line;
    while (std::getline(lines, line))
        if (!line.empty() && line[0] != '#')
            sums.push_back(line.substr(line.rfind(',') + 2));
    return sums;
}

// Where `part` starts in `whole` as a run of frames, or -1.
inline long FindRun(const std::vector<std::string>& whole, const std::vector<std::string>& part)
{
    if (part.empty() || part.size() > whole.size())
        return -1;
    for (size_t i = 0; i + part.size() <= whole.size(); ++i)
        if (std::equal(part.begin(), part.end(), whole.begin() + long(i)))
            return long(i);
    return -1;
}

} // namespace service_test

#endif
