/*
 * Cuts a byte stream into frames of one fixed size and tells a clean end between frames from an
 * end inside one. Open must have succeeded before Next is called, since it sets the stream and the
 * frame size that Next relies on. What can be checked up front, for a regular file, is refused in
 * Open; for pipes a wrong size shows only when the data runs out.
 */
#include "frame_source.h"

#include <cerrno>
#include <cstring>
#include <sys/stat.h>

namespace kest_tool {
namespace {

std::string Describe(const std::string& path)
{
    return path == "-" ? "standard input" : "'" + path + "'";
}

} // namespace

FrameSource::~FrameSource()
{
    // Standard input is used but not owned, so it stays open.
    if (ownsFile && file)
        std::fclose(file);
}

bool FrameSource::Open(const std::string& path, uint64_t bytesPerFrame, std::string& error)
{
    name = Describe(path);
    frameBytes = bytesPerFrame;
    if (path == "-") {
        file = stdin;
    } else {
        struct stat info;
        if (::stat(path.c_str(), &info) != 0) {
            error = "cannot open " + name + ": " + std::strerror(errno);
            return false;
        }
        // Opening a directory for reading can succeed and fail only at the first read, so it is
        // refused here with a clearer message.
        if (S_ISDIR(info.st_mode)) {
            error = "cannot read " + name + ": it is a directory";
            return false;
        }
        file = std::fopen(path.c_str(), "rb");
        if (!file) {
            error = "cannot open " + name + ": " + std::strerror(errno);
            return false;
        }
        ownsFile = true;
        // Only a regular file has a length to go by; for others frameCount stays 0, meaning
        // unknown.
        if (S_ISREG(info.st_mode)) {
            uint64_t length = static_cast<uint64_t>(info.st_size);
            // bytesPerFrame must not be 0 here. With 614400-byte frames, 1843200 bytes are 3
            // frames and 1843201 are refused. The test for 0 is needed because an empty file would
            // pass the remainder test.
            if (length % frameBytes != 0 || length == 0) {
                error = name + " holds " + std::to_string(length) +
                        " bytes, not a whole number of " + std::to_string(frameBytes) +
                        "-byte frames: check --size and --pitch (or the file is truncated)";
                return false;
            }
            frameCount = length / frameBytes;
        }
    }
    return true;
}

FrameSource::Read FrameSource::Next(std::vector<uint8_t>& frame, std::string& error)
{
    frame.resize(static_cast<size_t>(frameBytes));
    size_t got = 0;
    while (got < frame.size()) {
        size_t n = std::fread(frame.data() + got, 1, frame.size() - got, file);
        if (n == 0)
            break;
        got += n;
    }
    if (got == frame.size()) {
        ++framesRead;
        return Read::kFrame;
    }
    // Tested before the end cases, or a read that failed on a frame boundary would pass for a
    // normal end.
    if (std::ferror(file)) {
        error = "cannot read " + name + ": " + std::strerror(errno);
        return Read::kError;
    }
    if (got == 0) {
        // An input that ends before its first frame is reported as truncated, so that the caller
        // sees an error and not an empty run.
        if (framesRead > 0)
            return Read::kEnd;
        error = name + " holds no frame: it is empty";
        return Read::kTruncated;
    }
    // Frames count from 0 here: after 3 whole frames, the incomplete one is frame 3.
    error = name + " ends inside frame " + std::to_string(framesRead) + ": " + std::to_string(got) +
            " of " + std::to_string(frameBytes) +
            " bytes (a truncated last frame, or --size / --pitch do not match the stream)";
    return Read::kTruncated;
}

} // namespace kest_tool
