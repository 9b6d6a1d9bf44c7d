// Video from anything FFmpeg opens: files, pipes, network streams (rtsp, udp,
// tcp, http, ...) and capture devices through libavdevice. Decodes with
// libavcodec's threads and hands out frames with their source times in the
// library's ticks.
#ifndef KEST_TOOL_MEDIA_SOURCE_H
#define KEST_TOOL_MEDIA_SOURCE_H

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

extern "C" {
#include <libavutil/rational.h>
}

struct AVCodecParameters;
struct AVFormatContext;
struct AVCodecContext;
struct AVFrame;
struct AVPacket;

namespace kest_tool {

// Told of the demuxed stream itself, on the thread that reads it: a host that
// keeps the camera's own packets (a recorder that remuxes them) takes them
// here, as they are read and before they are decoded.
class MediaPacketListener {
public:
    virtual ~MediaPacketListener() = default;
    // The video stream was opened (again, after a loss): the packets that
    // follow are of it, in its time base.
    virtual void OnStreamOpened(const AVCodecParameters& /*parameters*/, AVRational /*timeBase*/) {}
    // Every packet of the video stream that goes to the decoder.
    virtual void OnPacket(const AVPacket& /*packet*/) {}
};

struct MediaOptions {
    std::string url;    // a path, "-" for standard input, or a URL
    std::string format; // an input format or device ("v4l2", "mpegts"); empty: probe
    std::vector<std::pair<std::string, std::string>> inputOptions; // passed to the demuxer
    int threads = 0;                                               // 0: one per core
    bool live = false;       // I/O that stalls for stallSeconds is a loss
    double stallSeconds = 5; // live: no data for this long is a loss
    double openTimeoutSeconds = 5;
};

// Whether a URL names a live source: a network scheme or a device.
bool IsLiveUrl(const std::string& url, const std::string& format);

class MediaSource {
public:
    enum class Read { kFrame, kEnd, kLost, kError };

    explicit MediaSource(const std::atomic<bool>& interrupted);
    ~MediaSource();
    MediaSource(const MediaSource&) = delete;
    MediaSource& operator=(const MediaSource&) = delete;

    // Who hears of the stream and its packets (null: nobody).
    void SetPacketListener(MediaPacketListener* listener) { packetListener = listener; }

    // One attempt to open the input and its best video stream's decoder.
    bool Open(const MediaOptions& options, std::string& error);
    void Close();

    // The next decoded frame (valid until the next call). kEnd: a file ended.
    // kLost: a live source stalled, failed or ended; kError: a file could not
    // be read on. error says why for the last two.
    Read Next(std::string& error);

    const AVFrame* Frame() const { return frame; }
    // The frame's source time in ticks (from its best-effort time stamp; a
    // frame without one follows the previous one by the nominal duration).
    int64_t FrameTicks() const { return frameTicks; }
    // The frame's time stamp in the stream's time base: its best-effort
    // time stamp, or, for a frame without one, its time in ticks in that base.
    int64_t FramePts() const;

    // The video stream's parameters and time base, null and 1/1 when closed.
    const AVCodecParameters* CodecParameters() const;
    AVRational TimeBase() const { return AVRational{int(tbNum), int(tbDen)}; }

    uint32_t Width() const;
    uint32_t Height() const;
    std::string CodecName() const;
    std::string PixelFormatName() const;
    int PixelFormat() const; // the decoder's AVPixelFormat
    // The stream's nominal frame duration in ticks, 0 when unknown.
    int64_t NominalFrameTicks() const { return nominalTicks; }

    // When the input last gave data (a packet, or the end of opening it):
    // a frame has arrived by then, and a decoder that holds frames back (or
    // gives them out after the data stopped) does not make them later.
    std::chrono::steady_clock::time_point LastData() const { return lastData; }
    int64_t LastDataUnixMicros() const { return lastDataUnixMicros; }

    uint64_t CorruptPackets() const { return corruptPackets; }
    uint64_t DecodeErrors() const { return decodeErrors; }

private:
    static int InterruptCallback(void* opaque);
    void ArmDeadline(double seconds);
    Read Receive(std::string& error);
    bool TimeOfFrame();
    void NoteData();
    void NoteDataIfRead();

    const std::atomic<bool>& interrupted;
    MediaPacketListener* packetListener = nullptr;
    MediaOptions options;
    AVFormatContext* format = nullptr;
    AVCodecContext* codec = nullptr;
    AVFrame* frame = nullptr;
    AVPacket* packet = nullptr;
    int stream = -1;
    int64_t tbNum = 1, tbDen = 1;
    int64_t nominalTicks = 0;
    int64_t frameTicks = 0;
    bool haveTime = false;
    bool draining = false;
    std::string lossReason; // a live source's, while its decoder is drained
    std::chrono::steady_clock::time_point deadline;
    bool deadlineArmed = false;
    bool timedOut = false;
    uint64_t corruptPackets = 0;
    uint64_t decodeErrors = 0;
    std::chrono::steady_clock::time_point lastData;
    int64_t lastDataUnixMicros = 0;
    int64_t bytesSeen = -1;
};

} // namespace kest_tool

#endif
