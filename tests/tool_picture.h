// Reads the PNG files the tool writes, for the tests that look at them.
#ifndef KEST_TESTS_TOOL_PICTURE_H
#define KEST_TESTS_TOOL_PICTURE_H

#include <png.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace tool_test {

struct Picture {
    uint32_t width = 0, height = 0;
    std::vector<uint8_t> rgb; // R, G, B per pixel, row after row

    const uint8_t* At(size_t x, size_t y) const { return &rgb[(y * width + x) * 3]; }
};

inline bool ReadPng(const std::string& path, Picture& picture)
{
    png_image image;
    std::memset(&image, 0, sizeof image);
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&image, path.c_str()))
        return false;
    image.format = PNG_FORMAT_RGB;
    picture.width = image.width;
    picture.height = image.height;
    picture.rgb.resize(PNG_IMAGE_SIZE(image));
    return png_image_finish_read(&image, nullptr, picture.rgb.data(), 0, nullptr) != 0;
}

} // namespace tool_test

#endif
