/*
 * Turns a decoded frame into YUY2 by one of three ways, chosen by its pixel format and stride.
 * Convert asks PathFor for the way, then either points straight into the frame's memory or fills
 * the object's own buffer, sized by Prepare, through a luma copy or libswscale. Buffer and scaler
 * context are kept from frame to frame, so a result holds only until the next Convert, and in the
 * direct case only while the frame's memory lives.
 */
#include "frame_converter.h"

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/pixdesc.h>
#include <libswscale/swscale.h>
}

#include "kest_feed.h"

namespace kest_tool {

FrameConverter::~FrameConverter()
{
    sws_freeContext(sws);
}

FrameConverter::Path FrameConverter::PathFor(int pixelFormat)
{
    const AVPixelFormat format = static_cast<AVPixelFormat>(pixelFormat);
    if (format == AV_PIX_FMT_YUYV422)
        return Path::kDirect;
    const AVPixFmtDescriptor* d = av_pix_fmt_desc_get(format);
    if (!d)
        return Path::kSwscale;
    const uint64_t notPlainLuma = AV_PIX_FMT_FLAG_RGB | AV_PIX_FMT_FLAG_PAL |
                                  AV_PIX_FMT_FLAG_BITSTREAM | AV_PIX_FMT_FLAG_HWACCEL |
                                  AV_PIX_FMT_FLAG_BAYER | AV_PIX_FMT_FLAG_FLOAT;
    // Luma (or grey) as a plane of its own, one byte a sample: the usual
    // camera formats (yuv420p, yuvj420p, nv12, nv21, yuv422p, gray, ...).
    const AVComponentDescriptor& y = d->comp[0];
    // Grey formats are not flagged planar, so a count of one or two components lets them in too.
    if ((d->flags & notPlainLuma) == 0 && d->nb_components >= 1 && y.plane == 0 && y.step == 1 &&
        y.offset == 0 && y.shift == 0 && y.depth == 8 &&
        (d->flags & AV_PIX_FMT_FLAG_PLANAR || d->nb_components <= 2))
        return Path::kLumaCopy;
    return Path::kSwscale;
}

const char* FrameConverter::PathName(Path path)
{
    switch (path) {
    case Path::kLumaCopy:
        return "luma copy";
    case Path::kDirect:
        return "as it is";
    case Path::kSwscale:
        return "libswscale";
    }
    return "";
}

void FrameConverter::Prepare(uint32_t w, uint32_t h)
{
    width = w & ~1u;
    height = h;
    pitch = 2 * width;
    length = uint64_t(pitch) * height;
    // Filled only when the byte count changes; at the same length the buffer keeps what earlier
    // frames wrote.
    if (buffer.size() != length)
        buffer.assign(size_t(length), 128);
    data = buffer.data();
}

bool FrameConverter::Convert(const AVFrame& frame, std::string& error)
{
    path = PathFor(frame.format);
    const uint32_t w = uint32_t(frame.width), h = uint32_t(frame.height);
    // A row must hold 2 bytes for each pixel of the even width, 1280 for a width of 641; a shorter
    // or negative stride goes on to libswscale.
    if (path == Path::kDirect && frame.linesize[0] >= int(2 * (w & ~1u))) {
        width = w & ~1u;
        height = h;
        pitch = uint32_t(frame.linesize[0]);
        length = uint64_t(pitch) * h;
        data = frame.data[0];
        return true;
    }
    Prepare(w, h);
    if (path == Path::kLumaCopy && frame.linesize[0] > 0) {
        (libraryRowsOnly ? KestLumaToYuy2LibraryRows : KestLumaToYuy2)(
            frame.data[0], frame.linesize[0], width, height, buffer.data(), pitch);
        return true;
    }
    // Set again for LastPath, because a format meant for another way also lands here when its
    // stride does not suit.
    path = Path::kSwscale;
    // The flags of ffmpeg's own command line, so that a frame converted here
    // equals the same frame piped from ffmpeg -pix_fmt yuyv422.
    sws = sws_getCachedContext(sws, int(w), int(h), static_cast<AVPixelFormat>(frame.format),
                               int(width), int(height), AV_PIX_FMT_YUYV422, SWS_BICUBIC, nullptr,
                               nullptr, nullptr);
    // The cached call frees an old context that no longer fits, so null here leaves the destructor
    // nothing to free.
    if (!sws) {
        const char* name = av_get_pix_fmt_name(static_cast<AVPixelFormat>(frame.format));
        error = std::string("cannot convert frames of pixel format ") + (name ? name : "?");
        return false;
    }
    uint8_t* out[4] = {buffer.data(), nullptr, nullptr, nullptr};
    int outStride[4] = {int(pitch), 0, 0, 0};
    sws_scale(sws, frame.data, frame.linesize, 0, int(h), out, outStride);
    return true;
}

} // namespace kest_tool
