// The page's picture: the luma of a YUY2 frame (the library reads nothing
// else, and the tool hands it nothing else) as a greyscale JPEG, encoded by
// libjpeg-turbo. Frames wider than kFullPictureWidth are taken at half scale,
// every second sample of every second row, as the library compares them.
#ifndef KEST_WEB_JPEG_PICTURE_H
#define KEST_WEB_JPEG_PICTURE_H

#include <cstdint>
#include <string>
#include <vector>

namespace kest_web {

const uint32_t kFullPictureWidth = 1280;
const int kPictureQuality = 60;

struct GreyPicture {
    uint32_t width = 0;
    uint32_t height = 0;
    std::vector<uint8_t> samples; // width x height, row after row
};

// The size of the picture of a width x height frame.
void PictureSizeOf(uint32_t frameWidth, uint32_t frameHeight, uint32_t& width, uint32_t& height);
// Whether the picture of a frame this wide reads rows the library does not
// (a full-scale picture reads every row; a half-scale one, the library's).
bool PictureReadsEveryRow(uint32_t frameWidth);

// Copies the luma of a YUY2 frame into picture (its buffer reused), at the
// size PictureSizeOf gives.
void TakeLuma(const uint8_t* yuy2, uint32_t pitch, uint32_t frameWidth, uint32_t frameHeight,
              GreyPicture& picture);

class JpegEncoder {
public:
    JpegEncoder();
    ~JpegEncoder();
    JpegEncoder(const JpegEncoder&) = delete;
    JpegEncoder& operator=(const JpegEncoder&) = delete;

    // False, with error, when libjpeg-turbo refused.
    bool Encode(const GreyPicture& picture, std::string& jpeg, std::string& error);

private:
    void* handle;
};

} // namespace kest_web

#endif
