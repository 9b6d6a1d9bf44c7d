// Text files read a line at a time within limits, so that a file that is not
// what it should be (a device such as /dev/zero, a huge file, a file without
// line ends) is refused at the first line past them instead of read whole.
#ifndef KEST_TOOL_TEXT_LINES_H
#define KEST_TOOL_TEXT_LINES_H

#include <cstddef>
#include <functional>
#include <string>

namespace kest_tool {

struct TextLimits {
    size_t lineBytes; // the longest line, without its end
    size_t lines;     // the most lines, blank and comment lines included
};

// Takes a line (numbered from 1, without "\n" or "\r\n"); false, with error
// set, to stop the reading there.
using TextLineTaker =
    std::function<bool(size_t number, const std::string& line, std::string& error)>;

// Hands every line of the file at path to take, in order. False, with error
// set, when the file cannot be read, when a line or the number of lines goes
// past the limits (nothing after that is read), or when take says so.
bool ReadTextLines(const std::string& path, const TextLimits& limits, const TextLineTaker& take,
                   std::string& error);

// The same for text already in memory.
bool SplitTextLines(const std::string& text, const TextLimits& limits, const TextLineTaker& take,
                    std::string& error);

} // namespace kest_tool

#endif
