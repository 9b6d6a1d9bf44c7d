// One clip as it is written: a camera's packets remuxed, not re-encoded,
// into MP4 or Matroska with libavformat. Times are the packets' own, moved so
// that the clip's first frame is shown at 0; tags become the container's
// metadata (MP4 writes them with its index at the end, so that tags set up
// to Finish are kept; Matroska writes those given to Open).
#ifndef KEST_SERVICE_CLIP_FILE_H
#define KEST_SERVICE_CLIP_FILE_H

extern "C" {
#include <libavutil/rational.h>
}

#include <cstdint>
#include <map>
#include <string>

#include "config.h"

struct AVCodecParameters;
struct AVFormatContext;
struct AVPacket;

namespace kest_service {

class ClipFile {
public:
    using Tags = std::map<std::string, std::string>;

    ClipFile() = default;
    ~ClipFile(); // Finish, when it was not called
    ClipFile(const ClipFile&) = delete;
    ClipFile& operator=(const ClipFile&) = delete;

    // Creates the file with one video stream of these parameters, whose
    // packets come in timeBase.
    bool Open(const std::string& path, ClipFormat format, const AVCodecParameters* parameters,
              AVRational timeBase, const Tags& tags, std::string& error);
    bool IsOpen() const { return context != nullptr; }

    enum class Added { kWritten, kOutOfOrder, kFailed };
    // One packet; the first written is the clip's origin. A packet whose
    // decoding time does not come after the last one's is not written
    // (kOutOfOrder).
    Added Add(const AVPacket* packet, std::string& error);

    void Tag(const std::string& key, const std::string& value);

    // Writes the index and closes the file.
    bool Finish(std::string& error);

    // What is in the file so far (buffered writes included).
    uint64_t Bytes() const;
    uint64_t Packets() const { return packets; }
    // The first packet's presentation time and the end of the last one (its
    // time plus its duration), in the input's time base.
    int64_t FirstPts() const { return firstPts; }
    int64_t EndPts() const { return endPts; }

private:
    AVFormatContext* context = nullptr;
    AVRational inputBase = {1, 1};
    int64_t origin = 0;
    int64_t lastDts = 0;
    int64_t firstPts = 0;
    int64_t endPts = 0;
    uint64_t packets = 0;
    bool mp4 = true;
};

} // namespace kest_service

#endif
