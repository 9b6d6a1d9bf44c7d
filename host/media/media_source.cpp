/*
 * Opens an input with libavformat, picks its best video stream and decodes it with libavcodec,
 * giving out one frame per call. Open has to succeed first; after it, Next alternates between
 * emptying the decoder through Receive and feeding it the next packet. FFmpeg calls
 * InterruptCallback while it waits for input, and that callback shares the deadline, the timedOut
 * flag and the byte count with the reading code. A lost or ended source is first drained of the
 * frames its decoder holds, across several calls of Next. Close returns to the empty state, from
 * which Open can start again.
 */
#include "media_source.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavdevice/avdevice.h>
#include <libavformat/avformat.h>
#include <libavutil/mathematics.h>
#include <libavutil/pixdesc.h>
}

#include <cstdio>
#include <mutex>

#include "kest_feed.h"

namespace kest_tool {
namespace {

std::string AvError(int code)
{
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(code, text, sizeof text);
    return text;
}

// The log level is FFmpeg's own setting for the whole process, so other users of the library in it
// go quiet too. Threads that arrive during the first call wait until the devices are registered.
void RegisterDevicesOnce()
{
    static std::once_flag once;
    std::call_once(once, [] {
        avdevice_register_all();
        av_log_set_level(AV_LOG_FATAL);
    });
}

// %g drops trailing zeros: 5.0 becomes "5" and 2.5 stays "2.5".
std::string FormatSeconds(double seconds)
{
    char text[32];
    std::snprintf(text, sizeof text, "%g", seconds);
    return text;
}

} // namespace

bool IsLiveUrl(const std::string& url, const std::string& format)
{
    if (!format.empty()) {
        // This may run before a MediaSource exists, so the devices are registered here as well;
        // without that, a device name would not be found.
        const AVInputFormat* input = (RegisterDevicesOnce(), av_find_input_format(format.c_str()));
        // Devices do their own I/O: a camera, a screen, a sound card.
        if (input && (input->flags & AVFMT_NOFILE))
            return true;
    }
    if (url.compare(0, 10, "/dev/video") == 0)
        return true;
    size_t scheme = url.find("://");
    if (scheme == std::string::npos || scheme == 0)
        return false;
    return url.compare(0, scheme, "file") != 0;
}

// Keeps a reference to the flag, not its value: the flag has to outlive this object.
MediaSource::MediaSource(const std::atomic<bool>& interruptedFlag) : interrupted(interruptedFlag)
{
    RegisterDevicesOnce();
}

MediaSource::~MediaSource()
{
    Close();
}

// Takes two clocks: the steady one to measure waits, which clock changes do not disturb, and the
// system one for a time of day.
void MediaSource::NoteData()
{
    lastData = std::chrono::steady_clock::now();
    lastDataUnixMicros = std::chrono::duration_cast<std::chrono::microseconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count();
}

// A demuxer gives out what it holds (the last packet of a stream that
// stopped) when its reads fail, and one read may take the last bytes and
// then wait for the stall: data came when the input's byte count moved,
// which the interrupt callback sees between reads. Devices read without
// one, a packet at a time.
void MediaSource::NoteDataIfRead()
{
    if (format && format->pb) {
        if (format->pb->bytes_read == bytesSeen)
            return;
        bytesSeen = format->pb->bytes_read;
    }
    NoteData();
}

// Works on a closed or half-opened source too, because FFmpeg's free functions accept null and
// reset the pointer. Pointers from Frame() and CodecParameters() are dead afterwards. The corrupt
// and error counters stay, so they add up over several openings.
void MediaSource::Close()
{
    avcodec_free_context(&codec);
    avformat_close_input(&format);
    av_frame_free(&frame);
    av_packet_free(&packet);
    stream = -1;
    draining = false;
    lossReason.clear();
}

int MediaSource::InterruptCallback(void* opaque)
{
    MediaSource* self = static_cast<MediaSource*>(opaque);
    // Called before every read of the input and while a read waits: the
    // data's own arrival.
    self->NoteDataIfRead();
    // A nonzero answer makes FFmpeg give up the read. The interruption is tested before the
    // deadline, so a stop the host asked for does not set timedOut.
    if (self->interrupted.load())
        return 1;
    if (self->deadlineArmed && std::chrono::steady_clock::now() > self->deadline) {
        self->timedOut = true;
        return 1;
    }
    return 0;
}

// Callers arm this before the I/O and look at timedOut after it to word the error, so the flag has
// to be cleared here. The deadline is a fixed point in time: 2.5 seconds is 2500000 microseconds
// from now, however much data arrives meanwhile.
void MediaSource::ArmDeadline(double seconds)
{
    // Files and pipes may take their time; only a live source can stall.
    deadlineArmed = options.live;
    deadline = std::chrono::steady_clock::now() +
               std::chrono::microseconds(static_cast<int64_t>(seconds * 1e6));
    timedOut = false;
}

// A false return leaves the source closed with the reason in error; a failed allocation throws
// instead. The options are copied before ArmDeadline, which reads live from the copy.
bool MediaSource::Open(const MediaOptions& opts, std::string& error)
{
    Close();
    options = opts;
    // Messages below use options.url, so the user sees the "-" that was typed.
    const std::string url = options.url == "-" ? "pipe:0" : options.url;
    const AVInputFormat* input = nullptr;
    if (!options.format.empty()) {
        input = av_find_input_format(options.format.c_str());
        if (!input) {
            error = "--format " + options.format + ": FFmpeg has no such input format or device";
            return false;
        }
    }
    format = avformat_alloc_context();
    if (!format)
        throw std::bad_alloc();
    // Set before avformat_open_input, since that call already connects and reads. The context now
    // holds this object's address, so the object must stay in place while it is open.
    format->interrupt_callback.callback = &MediaSource::InterruptCallback;
    format->interrupt_callback.opaque = this;
    AVDictionary* dict = nullptr;
    for (const auto& kv : options.inputOptions)
        av_dict_set(&dict, kv.first.c_str(), kv.second.c_str(), 0);
    // One deadline for the whole of opening, so that it waits no longer
    // than its message says.
    ArmDeadline(options.openTimeoutSeconds);
    const std::string timeout = FormatSeconds(options.openTimeoutSeconds) + " s";
    // The call leaves the options it did not use in dict, so dict is freed whether opening worked
    // or not.
    int rc = avformat_open_input(&format, url.c_str(), input, &dict);
    av_dict_free(&dict);
    if (rc < 0) {
        // avformat_open_input frees the context on failure.
        error = "cannot open '" + options.url +
                "': " + (timedOut ? "no answer within " + timeout : AvError(rc));
        return false;
    }
    // A live source is read from the moment it is open: the frames that
    // estimating its rate would read first (20 of them) would come out as
    // one burst, late.
    if (options.live)
        format->fps_probe_size = 0;
    rc = avformat_find_stream_info(format, nullptr);
    // timedOut is tested beside rc, so a probe that ran out of time fails even if the call returns
    // success with what it had gathered.
    if (rc < 0 || timedOut) {
        error = "cannot open '" + options.url +
                "': " + (timedOut ? "no video within " + timeout : AvError(rc));
        Close();
        return false;
    }
    const AVCodec* decoder = nullptr;
    stream = av_find_best_stream(format, AVMEDIA_TYPE_VIDEO, -1, -1, &decoder, 0);
    if (stream == AVERROR_STREAM_NOT_FOUND) {
        error = "'" + options.url + "' holds no video stream";
        Close();
        return false;
    }
    // A video stream exists but cannot be decoded. The message takes the last video stream and
    // names its codec if FFmpeg knows the id, else its four-character tag if there is one.
    if (stream < 0 || !decoder) {
        const AVStream* s = nullptr;
        for (unsigned i = 0; i < format->nb_streams; ++i)
            if (format->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_VIDEO)
                s = format->streams[i];
        std::string what = "no video codec FFmpeg knows";
        if (s && s->codecpar->codec_id != AV_CODEC_ID_NONE)
            what =
                std::string("no decoder for its codec ") + avcodec_get_name(s->codecpar->codec_id);
        else if (s && s->codecpar->codec_tag != 0) {
            char tag[AV_FOURCC_MAX_STRING_SIZE] = {};
            av_fourcc_make_string(tag, s->codecpar->codec_tag);
            what = std::string("unsupported video codec '") + tag + "'";
        }
        error = "'" + options.url + "': " + what;
        Close();
        return false;
    }
    AVStream* video = format->streams[stream];
    // Lets the demuxer skip the other streams' data. Next still compares the stream index, as a
    // demuxer may hand such packets out anyway.
    for (unsigned i = 0; i < format->nb_streams; ++i)
        if (int(i) != stream)
            format->streams[i]->discard = AVDISCARD_ALL;
    codec = avcodec_alloc_context3(decoder);
    frame = av_frame_alloc();
    packet = av_packet_alloc();
    if (!codec || !frame || !packet)
        throw std::bad_alloc();
    avcodec_parameters_to_context(codec, video->codecpar);
    codec->thread_count = options.threads;
    // Frame threads hold a frame per thread back: a live source's frames
    // would come late, and in a burst. Slice threads hold none.
    codec->thread_type = options.live ? FF_THREAD_SLICE : FF_THREAD_FRAME | FF_THREAD_SLICE;
    rc = avcodec_open2(codec, decoder, nullptr);
    if (rc < 0) {
        error =
            "'" + options.url + "': cannot open the " + decoder->name + " decoder: " + AvError(rc);
        Close();
        return false;
    }
    if (codec->width <= 0 || codec->height <= 0) {
        error = "'" + options.url + "': the video stream has no frame size";
        Close();
        return false;
    }
    tbNum = video->time_base.num;
    tbDen = video->time_base.den;
    nominalTicks = 0;
    // A frame lasts the inverse of the rate, so numerator and denominator swap places: 30000/1001
    // frames per second gives 1001/30000 s. With no known rate nominalTicks stays 0.
    AVRational rate = av_guess_frame_rate(format, video, nullptr);
    if (rate.num > 0 && rate.den > 0)
        KestTicksFromRational(1, rate.den, rate.num, &nominalTicks);
    haveTime = false;
    // Bytes read while opening are already covered by the NoteData call below; starting from the
    // current count keeps them from passing as new data later.
    bytesSeen = format->pb ? format->pb->bytes_read : -1;
    NoteData();
    // Comes last, so a listener hears of a stream only once its decoder is open, and before the
    // stream's first packet.
    if (packetListener)
        packetListener->OnStreamOpened(*video->codecpar, video->time_base);
    return true;
}

const AVCodecParameters* MediaSource::CodecParameters() const
{
    return format && stream >= 0 ? format->streams[stream]->codecpar : nullptr;
}

// Going back from ticks, half a second becomes 45000 in a time base of 1/90000.
int64_t MediaSource::FramePts() const
{
    if (frame && frame->best_effort_timestamp != AV_NOPTS_VALUE)
        return frame->best_effort_timestamp;
    return av_rescale_q(frameTicks, AVRational{1, int(VP_TICKS_PER_SECOND)}, TimeBase());
}

uint32_t MediaSource::Width() const
{
    return codec ? uint32_t(codec->width) : 0;
}

uint32_t MediaSource::Height() const
{
    return codec ? uint32_t(codec->height) : 0;
}

std::string MediaSource::CodecName() const
{
    return codec && codec->codec ? codec->codec->name : "";
}

std::string MediaSource::PixelFormatName() const
{
    const char* name = codec ? av_get_pix_fmt_name(codec->pix_fmt) : nullptr;
    return name ? name : "";
}

int MediaSource::PixelFormat() const
{
    return codec ? int(codec->pix_fmt) : -1;
}

// With a time base of 1/90000, a stamp of 180000 is 2 s; a following frame without a stamp, at 25
// frames per second, gets 2.04 s. A stamp that cannot be converted counts as missing. Without a
// known rate the step is 1/25 s, and a first frame without a stamp starts at 0. A stamp that jumps
// back is taken as it is.
bool MediaSource::TimeOfFrame()
{
    int64_t pts = frame->best_effort_timestamp;
    int64_t ticks = 0;
    if (pts != AV_NOPTS_VALUE && KestTicksFromRational(pts, tbNum, tbDen, &ticks)) {
        frameTicks = ticks;
    } else if (haveTime) {
        frameTicks += nominalTicks > 0 ? nominalTicks : VP_TICKS_PER_SECOND / 25;
    } else {
        frameTicks = 0;
    }
    haveTime = true;
    return true;
}

// Here kError with error untouched means that the decoder wants another packet, not a failure.
// Each receive releases the previous picture, which is why a frame lasts only until the next call.
MediaSource::Read MediaSource::Receive(std::string& error)
{
    for (;;) {
        int rc = avcodec_receive_frame(codec, frame);
        if (rc == 0) {
            if ((frame->flags & AV_FRAME_FLAG_CORRUPT) || frame->decode_error_flags != 0) {
                // A damaged frame is dropped before TimeOfFrame, so it does not move the time from
                // which a frame without a stamp continues.
                ++decodeErrors;
                continue;
            }
            TimeOfFrame();
            return Read::kFrame;
        }
        if (rc == AVERROR(EAGAIN))
            return Read::kError; // needs input: the caller reads on
        if (rc == AVERROR_EOF)
            return Read::kEnd;
        ++decodeErrors;
        // Invalid data is counted and the loop goes on, so error can hold this text although a
        // good frame follows. Callers have to go by the returned value.
        error = "decoding failed: " + AvError(rc);
        if (rc == AVERROR_INVALIDDATA)
            continue;
        return Read::kLost;
    }
}

MediaSource::Read MediaSource::Next(std::string& error)
{
    if (!format)
        return Read::kEnd;
    for (;;) {
        Read got = Receive(error);
        if (got == Read::kFrame)
            return got;
        // The decoder is empty. For a live source this is the moment to report the loss noted when
        // the read failed, now that its last frames are out.
        if (got == Read::kEnd) {
            if (options.live) {
                error = lossReason.empty() ? "the stream ended" : lossReason;
                return Read::kLost;
            }
            return Read::kEnd;
        }
        if (got == Read::kLost)
            return options.live ? Read::kLost : Read::kError;
        // After the null packet the decoder takes no more input, so there is nothing left to read
        // for.
        if (draining)
            return Read::kEnd;
        // Armed anew for each read, so the time a caller spends on a frame between two calls does
        // not count as a stall.
        ArmDeadline(options.stallSeconds);
        int rc = av_read_frame(format, packet);
        if (rc < 0)
            NoteDataIfRead();
        if (rc == AVERROR(EAGAIN))
            continue;
        if (rc < 0) {
            // Tested before the loss, because an interruption and a timeout both end the read
            // through the callback. An interrupted source ends at once, without draining.
            if (interrupted.load())
                return Read::kEnd;
            if (options.live) {
                // The interrupt callback ends a read that waits too long.
                // What the decoder still holds comes out before the loss.
                lossReason = timedOut || rc == AVERROR_EXIT
                                 ? "no data for " + FormatSeconds(options.stallSeconds) + " s"
                             : rc == AVERROR_EOF ? "the stream ended"
                                                 : AvError(rc);
                draining = true;
                // A null packet tells the decoder to give out what it holds. Those frames leave
                // one per call of Next, so the reason waits in lossReason until they are gone.
                avcodec_send_packet(codec, nullptr);
                continue;
            }
            if (rc != AVERROR_EOF) {
                error = "cannot read '" + options.url + "' on: " + AvError(rc);
                return Read::kError;
            }
            // The end of a file: what the decoder still holds comes out.
            draining = true;
            avcodec_send_packet(codec, nullptr);
            continue;
        }
        NoteDataIfRead();
        // av_read_frame does not release the packet it fills, so each path that goes on reading
        // has to.
        if (packet->stream_index != stream) {
            av_packet_unref(packet);
            continue;
        }
        // A damaged packet reaches neither the listener nor the decoder.
        if (packet->flags & AV_PKT_FLAG_CORRUPT) {
            ++corruptPackets;
            av_packet_unref(packet);
            continue;
        }
        // The packet is released after decoding below; a listener that keeps it needs its own
        // reference.
        if (packetListener)
            packetListener->OnPacket(*packet);
        rc = avcodec_send_packet(codec, packet);
        av_packet_unref(packet);
        if (rc < 0 && rc != AVERROR(EAGAIN))
            ++decodeErrors;
    }
}

} // namespace kest_tool
