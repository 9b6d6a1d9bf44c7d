// A decoded frame as a JPEG or PNG file, with libavcodec's own encoders
// (swscale brings it to their pixel format): the snapshot beside a clip.
#ifndef KEST_SERVICE_STILL_IMAGE_H
#define KEST_SERVICE_STILL_IMAGE_H

#include <string>

#include "config.h"

struct AVFrame;

namespace kest_service {

// Encodes the frame; empty with error on failure.
std::string EncodeStill(const AVFrame* frame, SnapshotFormat format, std::string& error);

// ".jpg" or ".png".
const char* StillExtension(SnapshotFormat format);

} // namespace kest_service

#endif
