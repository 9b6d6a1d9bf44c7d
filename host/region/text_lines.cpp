#include "text_lines.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

namespace kest_tool {
namespace {

using File = std::unique_ptr<std::FILE, decltype(&std::fclose)>;

// Cuts a stream of bytes into lines, within the limits.
class LineCutter {
public:
    LineCutter(const TextLimits& textLimits, const TextLineTaker& lineTaker)
        : limits(textLimits), take(lineTaker)
    {
    }

    // False when the reading stops here (error set). A line may hold one
    // byte past the limit while it can still be the '\r' of a "\r\n".
    bool Add(char c, std::string& error)
    {
        if (c == '\n')
            return Cut(error);
        if (line.size() > limits.lineBytes)
            return TooLong(error);
        line.push_back(c);
        return true;
    }

    // The end of the text: a last line without its end still counts.
    bool End(std::string& error) { return line.empty() || Cut(error); }

private:
    bool Cut(std::string& error)
    {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (line.size() > limits.lineBytes)
            return TooLong(error);
        if (number == limits.lines) {
            error = "more than " + std::to_string(limits.lines) + " lines";
            return false;
        }
        ++number;
        const bool more = take(number, line, error);
        line.clear();
        return more;
    }

    bool TooLong(std::string& error) const
    {
        error = "line " + std::to_string(number + 1) + " is longer than " +
                std::to_string(limits.lineBytes) + " bytes";
        return false;
    }

    const TextLimits& limits;
    const TextLineTaker& take;
    std::string line;
    size_t number = 0;
};

} // namespace

bool ReadTextLines(const std::string& path, const TextLimits& limits, const TextLineTaker& take,
                   std::string& error)
{
    File file(std::fopen(path.c_str(), "rb"), &std::fclose);
    if (!file) {
        error = std::string("cannot open: ") + std::strerror(errno);
        return false;
    }
    LineCutter cutter(limits, take);
    char buffer[16384];
    for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, file.get())) > 0;)
        for (size_t i = 0; i < n; ++i)
            if (!cutter.Add(buffer[i], error))
                return false;
    if (std::ferror(file.get())) {
        error = std::string("cannot read: ") + std::strerror(errno);
        return false;
    }
    return cutter.End(error);
}

bool SplitTextLines(const std::string& text, const TextLimits& limits, const TextLineTaker& take,
                    std::string& error)
{
    LineCutter cutter(limits, take);
    for (char c : text)
        if (!cutter.Add(c, error))
            return false;
    return cutter.End(error);
}

} // namespace kest_tool
