/*
 * Writes an RGB image to a file as an 8-bit PNG through libpng, row by row. WritePng owns the file
 * and words the error; Encode reports success or failure.
 */
#include "png_image.h"

#include <cerrno>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <png.h>

namespace kest_tool {
namespace {

// libpng reports errors by longjmp; nothing with a destructor lives in the
// frame that setjmp guards.
bool Encode(std::FILE* file, const RgbImage& image)
{
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    if (!png)
        return false;
    png_infop info = png_create_info_struct(png);
    if (!info) {
        png_destroy_write_struct(&png, nullptr);
        return false;
    }
    // A libpng error in a later call lands here, so both structs are freed on this path too.
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        return false;
    }
    png_init_io(png, file);
    png_set_IHDR(png, info, image.width, image.height, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    for (uint32_t y = 0; y < image.height; ++y) {
        // Rows are packed at 3 bytes a pixel: with a width of 4, row 2 starts at byte 24.
        png_const_bytep row = image.pixels.data() + static_cast<size_t>(y) * image.width * 3;
        png_write_row(png, row);
    }
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    return true;
}

} // namespace

bool WritePng(const std::string& path, const RgbImage& image, std::string& error)
{
    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (!file) {
        error = "cannot write '" + path + "': " + std::strerror(errno);
        return false;
    }
    bool encoded = Encode(file, image);
    // Closing flushes buffered bytes, so a full disk may show up only here.
    bool closed = std::fclose(file) == 0;
    if (!encoded || !closed) {
        error = "cannot write '" + path + "': PNG encoding or write failed";
        return false;
    }
    return true;
}

} // namespace kest_tool
