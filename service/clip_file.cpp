/*
 * Writes the already encoded packets of one video stream into an MP4 or Matroska file. Open sets
 * up the muxer and writes the header, Add shifts, rescales and writes one packet at a time, and
 * Finish writes the trailer and frees the context. The context pointer doubles as the open state:
 * Open resets it to null when it fails, Finish when it is done, and Add, Tag, Bytes and Finish
 * test it first. Add takes the clip's origin from its first packet and refuses decoding times that
 * do not rise.
 */
#include "clip_file.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/error.h>
}

#include <algorithm>

#include "stream_time.h"
#include <memory>

namespace kest_service {
namespace {

std::string AvError(int rc)
{
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(rc, text, sizeof text);
    return text;
}

struct PacketFree {
    void operator()(AVPacket* p) const { av_packet_free(&p); }
};

} // namespace

// After an explicit Finish the context is null, so this second call returns at once and writes no
// second trailer.
ClipFile::~ClipFile()
{
    std::string ignored;
    Finish(ignored);
}

bool ClipFile::Open(const std::string& path, ClipFormat format, const AVCodecParameters* parameters,
                    AVRational timeBase, const Tags& tags, std::string& error)
{
    mp4 = format == ClipFormat::kMp4;
    int rc =
        avformat_alloc_output_context2(&context, nullptr, mp4 ? "mp4" : "matroska", path.c_str());
    if (rc < 0 || !context) {
        error = "no muxer: " + AvError(rc);
        context = nullptr;
        return false;
    }
    AVStream* stream = avformat_new_stream(context, nullptr);
    if (!stream || (rc = avcodec_parameters_copy(stream->codecpar, parameters)) < 0) {
        error = "no stream: " + AvError(rc);
        avformat_free_context(context);
        context = nullptr;
        return false;
    }
    // The input container's tag (an AVI fourcc) may mean nothing here: the
    // muxer chooses its own for the codec.
    stream->codecpar->codec_tag = 0;
    // Only a proposal: avformat_write_header may set another time base on the stream. That is why
    // the input's is kept apart and Add rescales between the two.
    stream->time_base = timeBase;
    inputBase = timeBase;
    for (const auto& [key, value] : tags)
        av_dict_set(&context->metadata, key.c_str(), value.c_str(), 0);
    rc = avio_open(&context->pb, path.c_str(), AVIO_FLAG_WRITE);
    if (rc < 0) {
        error = "cannot create '" + path + "': " + AvError(rc);
        avformat_free_context(context);
        context = nullptr;
        return false;
    }
    AVDictionary* options = nullptr;
    // MP4 keeps tags of any name only when asked to.
    if (mp4)
        av_dict_set(&options, "movflags", "+use_metadata_tags", 0);
    rc = avformat_write_header(context, &options);
    // The muxer takes out the options it knows; what is left has to be freed whether the header
    // was written or not.
    av_dict_free(&options);
    if (rc < 0) {
        error = "cannot start the clip: " + AvError(rc);
        // avformat_free_context does not close the output opened by avio_open, so it is closed
        // first.
        avio_closep(&context->pb);
        avformat_free_context(context);
        context = nullptr;
        return false;
    }
    packets = 0;
    return true;
}

ClipFile::Added ClipFile::Add(const AVPacket* packet, std::string& error)
{
    if (!context) {
        error = "not open";
        return Added::kFailed;
    }
    // The times are changed below. The caller's packet keeps its own, so that it can still be used
    // in its stream's time line.
    std::unique_ptr<AVPacket, PacketFree> copy(av_packet_clone(packet));
    if (!copy) {
        error = "no memory";
        return Added::kFailed;
    }
    // Either time stands in for the other; a packet with neither is turned away.
    if (copy->dts == AV_NOPTS_VALUE)
        copy->dts = copy->pts;
    if (copy->pts == AV_NOPTS_VALUE)
        copy->pts = copy->dts;
    if (copy->dts == AV_NOPTS_VALUE)
        return Added::kOutOfOrder;
    int64_t end = TimePlus(copy->pts, std::max<int64_t>(copy->duration, 0));
    if (packets == 0) {
        // The first frame is shown at 0; the container keeps what comes
        // before it in decoding order (a negative decoding time).
        origin = copy->pts;
        firstPts = copy->pts;
        endPts = end;
    } else if (copy->dts <= lastDts) {
        return Added::kOutOfOrder;
    }
    lastDts = copy->dts;
    // Reordered pictures can end earlier than one already written, hence the maximum.
    endPts = std::max(endPts, end);
    // A first packet with pts 9000 and dts 6000 goes out at 0 and -3000; a later pts of 12000
    // becomes 3000.
    copy->pts = TimeMinus(copy->pts, origin);
    copy->dts = TimeMinus(copy->dts, origin);
    copy->stream_index = 0;
    copy->pos = -1;
    av_packet_rescale_ts(copy.get(), inputBase, context->streams[0]->time_base);
    int rc = av_write_frame(context, copy.get());
    if (rc < 0) {
        error = "cannot write the clip: " + AvError(rc);
        return Added::kFailed;
    }
    ++packets;
    return Added::kWritten;
}

void ClipFile::Tag(const std::string& key, const std::string& value)
{
    if (context)
        av_dict_set(&context->metadata, key.c_str(), value.c_str(), 0);
}

uint64_t ClipFile::Bytes() const
{
    if (!context || !context->pb)
        return 0;
    int64_t position = avio_tell(context->pb);
    return position > 0 ? uint64_t(position) : 0;
}

bool ClipFile::Finish(std::string& error)
{
    if (!context)
        return true;
    // The trailer goes through the output, so it comes before the close; a clip without packets
    // gets none.
    int rc = packets > 0 ? av_write_trailer(context) : 0;
    int closed = avio_closep(&context->pb);
    avformat_free_context(context);
    context = nullptr;
    // Closing flushes buffered bytes and can fail by itself; the trailer's error is reported
    // first.
    if (rc < 0 || closed < 0) {
        error = "cannot finish the clip: " + AvError(rc < 0 ? rc : closed);
        return false;
    }
    return true;
}

} // namespace kest_service
