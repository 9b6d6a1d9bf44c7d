#include "log.h"

#include <chrono>
#include <ctime>

namespace kest_service {

Log::Log(std::FILE* out, LogLevel minimum) : out(out), minimum(minimum) {}

Log::Log(LineSink sink, LogLevel minimum) : sink(std::move(sink)), minimum(minimum) {}

void Log::SetMinimum(LogLevel level)
{
    std::lock_guard<std::mutex> lock(mutex);
    minimum = level;
}

bool Log::Enabled(LogLevel level) const
{
    std::lock_guard<std::mutex> lock(mutex);
    return level >= minimum;
}

void Log::Write(LogLevel level, const std::string& message, const Json& fields)
{
    if (!Enabled(level))
        return;
    Json line = {{"time", FormatWallTime(WallMicrosNow())},
                 {"level", LogLevelName(level)},
                 {"msg", message}};
    if (fields.is_object())
        for (auto it = fields.begin(); it != fields.end(); ++it)
            line[it.key()] = it.value();
    // Text that is not UTF-8 (a file name, a peer's answer) is replaced, not
    // a reason to lose the line.
    std::string text = line.dump(-1, ' ', false, Json::error_handler_t::replace);
    std::lock_guard<std::mutex> lock(mutex);
    if (sink) {
        sink(text);
        return;
    }
    text += '\n';
    std::fwrite(text.data(), 1, text.size(), out);
    std::fflush(out);
}

int64_t WallMicrosNow()
{
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

std::string FormatWallTime(int64_t unixMicros)
{
    int64_t seconds = unixMicros / 1000000;
    int64_t micros = unixMicros % 1000000;
    if (micros < 0) {
        micros += 1000000;
        seconds -= 1;
    }
    std::time_t t = std::time_t(seconds);
    std::tm utc = {};
    gmtime_r(&t, &utc);
    char text[40];
    size_t n = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &utc);
    std::snprintf(text + n, sizeof text - n, ".%03dZ", int(micros / 1000));
    return text;
}

} // namespace kest_service
