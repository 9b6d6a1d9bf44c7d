/*
 * Builds each log line as one JSON object and writes it to a stream or hands it to a function,
 * with one mutex over the level and the output.
 */
#include "log.h"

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
    // Enabled takes and releases the mutex itself, so it must be called before the lock below.
    if (!Enabled(level))
        return;
    Json line = {{"time", kest_tool::FormatWall(kest_tool::UnixMicrosNow())},
                 {"level", LogLevelName(level)},
                 {"msg", message}};
    if (fields.is_object())
        for (auto it = fields.begin(); it != fields.end(); ++it)
            line[it.key()] = it.value();
    // Text that is not UTF-8 (a file name, a peer's answer) is replaced, not
    // a reason to lose the line.
    std::string text = line.dump(-1, ' ', false, Json::error_handler_t::replace);
    // The sink function runs under this lock, so it must not call back into this Log.
    std::lock_guard<std::mutex> lock(mutex);
    if (sink) {
        sink(text);
        return;
    }
    text += '\n';
    std::fwrite(text.data(), 1, text.size(), out);
    std::fflush(out);
}

} // namespace kest_service
