/*
 * Turns a YUY2 frame into a greyscale JPEG in two steps: TakeLuma copies the luma into a
 * GreyPicture, at full or half scale by the frame's width, and JpegEncoder compresses that
 * picture. The two share nothing but the GreyPicture, so encoding no longer needs the frame's
 * memory.
 */
#include "jpeg_picture.h"

#include <turbojpeg.h>

namespace kest_web {

void PictureSizeOf(uint32_t frameWidth, uint32_t frameHeight, uint32_t& width, uint32_t& height)
{
    // The width alone decides, and both sides follow it: 1280x720 stays whole, 1920x1080 becomes
    // 960x540. An odd last column or row is lost in the division.
    const bool half = !PictureReadsEveryRow(frameWidth);
    width = half ? frameWidth / 2 : frameWidth;
    height = half ? frameHeight / 2 : frameHeight;
}

bool PictureReadsEveryRow(uint32_t frameWidth)
{
    return frameWidth <= kFullPictureWidth;
}

void TakeLuma(const uint8_t* yuy2, uint32_t pitch, uint32_t frameWidth, uint32_t frameHeight,
              GreyPicture& picture)
{
    PictureSizeOf(frameWidth, frameHeight, picture.width, picture.height);
    const uint32_t step = picture.width == frameWidth ? 1 : 2; // pixels and rows
    picture.samples.resize(size_t(picture.width) * picture.height);
    for (uint32_t y = 0; y < picture.height; ++y) {
        const uint8_t* row = yuy2 + size_t(y) * step * pitch;
        uint8_t* out = picture.samples.data() + size_t(y) * picture.width;
        // YUY2 has two bytes a pixel, luma first: at half scale x = 3 reads byte 12, the luma of
        // pixel 6.
        for (uint32_t x = 0; x < picture.width; ++x)
            out[x] = row[size_t(x) * step * 2];
    }
}

JpegEncoder::JpegEncoder() : handle(tjInitCompress()) {}

JpegEncoder::~JpegEncoder()
{
    if (handle)
        tjDestroy(static_cast<tjhandle>(handle));
}

bool JpegEncoder::Encode(const GreyPicture& picture, std::string& jpeg, std::string& error)
{
    if (!handle) {
        error = "libjpeg-turbo could not start an encoder";
        return false;
    }
    // The size must match exactly, as the encoder reads width x height bytes unchecked.
    if (picture.width == 0 || picture.height == 0 ||
        picture.samples.size() != size_t(picture.width) * picture.height) {
        error = "no picture to encode";
        return false;
    }
    // Null makes tjCompress2 allocate the buffer, so both ways out below free it.
    unsigned char* out = nullptr;
    unsigned long size = 0;
    tjhandle encoder = static_cast<tjhandle>(handle);
    const int result = tjCompress2(encoder, picture.samples.data(), int(picture.width),
                                   int(picture.width), int(picture.height), TJPF_GRAY, &out, &size,
                                   TJSAMP_GRAY, kPictureQuality, TJFLAG_FASTDCT);
    if (result != 0) {
        error = std::string("libjpeg-turbo: ") + tjGetErrorStr2(encoder);
        tjFree(out);
        return false;
    }
    jpeg.assign(reinterpret_cast<const char*>(out), size);
    tjFree(out);
    return true;
}

} // namespace kest_web
