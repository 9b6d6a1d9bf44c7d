// An RGB picture and its PNG file (through libpng).
#ifndef KEST_TOOL_PNG_IMAGE_H
#define KEST_TOOL_PNG_IMAGE_H

#include <cstdint>
#include <string>
#include <vector>

namespace kest_tool {

struct RgbImage {
    uint32_t width = 0;
    uint32_t height = 0;
    std::vector<uint8_t> pixels; // R, G, B per pixel, row after row

    void Resize(uint32_t w, uint32_t h)
    {
        width = w;
        height = h;
        pixels.assign(static_cast<size_t>(w) * h * 3, 0);
    }
    uint8_t* At(uint32_t x, uint32_t y)
    {
        return pixels.data() + (static_cast<size_t>(y) * width + x) * 3;
    }
};

bool WritePng(const std::string& path, const RgbImage& image, std::string& error);

} // namespace kest_tool

#endif
