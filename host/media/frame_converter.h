// Decoded frames as the YUY2 the library takes. Planar and semi-planar 8-bit
// YUV and grey go through the luma copy of kest_feed (the library reads luma
// only); packed YUY2 is handed over as it is; anything else is converted by
// libswscale.
#ifndef KEST_TOOL_FRAME_CONVERTER_H
#define KEST_TOOL_FRAME_CONVERTER_H

#include <cstdint>
#include <string>
#include <vector>

struct AVFrame;
struct SwsContext;

namespace kest_tool {

class FrameConverter {
public:
    enum class Path { kLumaCopy, kDirect, kSwscale };

    FrameConverter() = default;
    ~FrameConverter();
    FrameConverter(const FrameConverter&) = delete;
    FrameConverter& operator=(const FrameConverter&) = delete;

    // The YUY2 frame of a decoded frame: width rounded down to even. Returns
    // false (error set) when the frame's format cannot be converted.
    bool Convert(const AVFrame& frame, std::string& error);

    // For frames that go to the library alone: the luma copy converts only
    // the rows the library reads (every second one); the others stay grey.
    void SetLibraryRowsOnly(bool on) { libraryRowsOnly = on; }

    const uint8_t* Data() const { return data; }
    uint64_t Length() const { return length; }
    uint32_t Pitch() const { return pitch; }
    uint32_t Width() const { return width; }
    uint32_t Height() const { return height; }
    Path LastPath() const { return path; }

    // Which way a pixel format (an AVPixelFormat) takes.
    static Path PathFor(int pixelFormat);
    static const char* PathName(Path path);

private:
    void Prepare(uint32_t w, uint32_t h);

    std::vector<uint8_t> buffer;
    SwsContext* sws = nullptr;
    const uint8_t* data = nullptr;
    uint64_t length = 0;
    uint32_t pitch = 0;
    uint32_t width = 0;
    uint32_t height = 0;
    Path path = Path::kLumaCopy;
    bool libraryRowsOnly = false;
};

} // namespace kest_tool

#endif
