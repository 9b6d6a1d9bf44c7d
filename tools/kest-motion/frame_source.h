// Raw YUY2 frames from a file or standard input, one frame of pitch x height
// bytes after another.
#ifndef KEST_TOOL_FRAME_SOURCE_H
#define KEST_TOOL_FRAME_SOURCE_H

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace kest_tool {

class FrameSource {
public:
    enum class Read { kFrame, kEnd, kTruncated, kError };

    FrameSource() = default;
    ~FrameSource();
    FrameSource(const FrameSource&) = delete;
    FrameSource& operator=(const FrameSource&) = delete;

    // path "-" reads standard input. A regular file whose length is not a
    // whole number of frames is refused here, before any frame is read.
    bool Open(const std::string& path, uint64_t frameBytes, std::string& error);

    // Fills frame (frameBytes bytes). kTruncated: the input ended inside a
    // frame; error then says how far.
    Read Next(std::vector<uint8_t>& frame, std::string& error);

    // Whole frames in the input, or 0 when unknown (a pipe).
    uint64_t FrameCount() const { return frameCount; }

private:
    std::FILE* file = nullptr;
    bool ownsFile = false;
    std::string name;
    uint64_t frameBytes = 0;
    uint64_t frameCount = 0;
    uint64_t framesRead = 0;
};

} // namespace kest_tool

#endif
