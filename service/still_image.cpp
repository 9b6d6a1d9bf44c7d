/*
 * Turns one decoded frame into the bytes of a PNG or JPEG file. EncodeStill opens an encoder at
 * the frame's own size, has swscale convert the pixels into a picture of the encoder's format,
 * then sends that picture and a flush to get one packet back. Each call creates and frees its own
 * contexts, so calls share no state here. An early return gives an empty string and leaves the
 * reason in error.
 */
#include "still_image.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/error.h>
#include <libavutil/frame.h>
#include <libavutil/imgutils.h>
#include <libswscale/swscale.h>
}

#include <memory>

namespace kest_service {
namespace {

struct CodecContextFree {
    void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};
struct FrameFree {
    void operator()(AVFrame* f) const { av_frame_free(&f); }
};
struct PacketFree {
    void operator()(AVPacket* p) const { av_packet_free(&p); }
};
struct ScaleFree {
    void operator()(SwsContext* s) const { sws_freeContext(s); }
};

std::string AvError(int rc)
{
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(rc, text, sizeof text);
    return text;
}

} // namespace

const char* StillExtension(SnapshotFormat format)
{
    return format == SnapshotFormat::kPng ? ".png" : ".jpg";
}

std::string EncodeStill(const AVFrame* frame, SnapshotFormat format, std::string& error)
{
    bool png = format == SnapshotFormat::kPng;
    const AVCodec* codec = avcodec_find_encoder(png ? AV_CODEC_ID_PNG : AV_CODEC_ID_MJPEG);
    if (!codec || !frame || frame->width <= 0 || frame->height <= 0) {
        error = codec ? "no frame" : "no encoder";
        return {};
    }
    // Full-range 4:2:0 is what JPEG viewers expect of a JPEG.
    AVPixelFormat target = png ? AV_PIX_FMT_RGB24 : AV_PIX_FMT_YUV420P;
    std::unique_ptr<AVCodecContext, CodecContextFree> context(avcodec_alloc_context3(codec));
    std::unique_ptr<AVFrame, FrameFree> picture(av_frame_alloc());
    std::unique_ptr<AVPacket, PacketFree> packet(av_packet_alloc());
    if (!context || !picture || !packet) {
        error = "no memory";
        return {};
    }
    context->width = frame->width;
    context->height = frame->height;
    context->pix_fmt = target;
    // An encoder does not open without a time base, though a single picture has no timing of its
    // own.
    context->time_base = {1, 25};
    context->color_range = AVCOL_RANGE_JPEG;
    // PNG is lossless and needs no quality. For JPEG the flag asks for a fixed quantiser instead
    // of a bit rate, and global_quality is in lambda units, hence the factor: this is quantiser 3.
    if (!png) {
        context->flags |= AV_CODEC_FLAG_QSCALE;
        context->global_quality = FF_QP2LAMBDA * 3;
    }
    int rc = avcodec_open2(context.get(), codec, nullptr);
    if (rc < 0) {
        error = "encoder: " + AvError(rc);
        return {};
    }
    picture->format = target;
    picture->color_range = AVCOL_RANGE_JPEG;
    picture->width = frame->width;
    picture->height = frame->height;
    // The buffer is sized from the format, width and height, so they must be set before this call.
    if ((rc = av_frame_get_buffer(picture.get(), 0)) < 0) {
        error = AvError(rc);
        return {};
    }
    std::unique_ptr<SwsContext, ScaleFree> scale(
        sws_getContext(frame->width, frame->height, AVPixelFormat(frame->format), frame->width,
                       frame->height, target, SWS_BICUBIC, nullptr, nullptr, nullptr));
    if (!scale) {
        error = "no conversion from the frame's pixel format";
        return {};
    }
    const int* coefficients = sws_getCoefficients(SWS_CS_DEFAULT);
    // An input not marked as full range, an unspecified one included, is read as limited: its luma
    // 16 to 235 is stretched to 0 to 255. The last three arguments leave brightness, contrast and
    // saturation unchanged (1 << 16 is 1.0 in fixed point).
    bool fullRangeIn = frame->color_range == AVCOL_RANGE_JPEG;
    sws_setColorspaceDetails(scale.get(), coefficients, fullRangeIn ? 1 : 0, coefficients, 1, 0,
                             1 << 16, 1 << 16);
    sws_scale(scale.get(), frame->data, frame->linesize, 0, frame->height, picture->data,
              picture->linesize);
    picture->pts = 0;
    // The null frame says that no more pictures follow, so the encoder must release a packet it
    // might hold back. The chain ends at the first failure, whose code is then in rc.
    if ((rc = avcodec_send_frame(context.get(), picture.get())) < 0 ||
        (rc = avcodec_send_frame(context.get(), nullptr)) < 0 ||
        (rc = avcodec_receive_packet(context.get(), packet.get())) < 0) {
        error = "encoding: " + AvError(rc);
        return {};
    }
    return std::string(reinterpret_cast<const char*>(packet->data), size_t(packet->size));
}

} // namespace kest_service
