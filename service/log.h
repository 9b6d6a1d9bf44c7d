// The service's log: one JSON line per event and state change, on standard
// error (the journal under systemd), each with its time, level and message
// and the fields that say what it is about. Safe to call from any thread;
// lines never interleave. Fields are JSON values, and a Secret has no JSON
// form, so a secret cannot reach the log.
#ifndef KEST_SERVICE_LOG_H
#define KEST_SERVICE_LOG_H

#include <cstdio>
#include <functional>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

#include "config.h"
#include "time_text.h"

namespace kest_service {

using Json = nlohmann::ordered_json;

class Log {
public:
    using LineSink = std::function<void(const std::string& line)>;

    // Lines to a stream (stderr), at least at level minimum.
    explicit Log(std::FILE* out = stderr, LogLevel minimum = LogLevel::kInfo);
    // Lines to a function (tests, or a second destination).
    explicit Log(LineSink sink, LogLevel minimum = LogLevel::kInfo);

    void SetMinimum(LogLevel level);
    bool Enabled(LogLevel level) const;

    // {"time":"...","level":"info","msg":message, fields...}; fields is an
    // object (or null).
    void Write(LogLevel level, const std::string& message, const Json& fields = nullptr);
    void Debug(const std::string& message, const Json& fields = nullptr)
    {
        Write(LogLevel::kDebug, message, fields);
    }
    void Info(const std::string& message, const Json& fields = nullptr)
    {
        Write(LogLevel::kInfo, message, fields);
    }
    void Warning(const std::string& message, const Json& fields = nullptr)
    {
        Write(LogLevel::kWarning, message, fields);
    }
    void Error(const std::string& message, const Json& fields = nullptr)
    {
        Write(LogLevel::kError, message, fields);
    }

private:
    mutable std::mutex mutex;
    std::FILE* out = nullptr;
    LineSink sink;
    LogLevel minimum;
};

} // namespace kest_service

#endif
