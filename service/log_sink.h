// The service's log line for each motion start and end. A callback of the
// library must return promptly, and a write to standard error may wait (a
// journal that is slow to read it): the lines go through a bounded queue of
// their own, like every other action, and a full one drops its oldest.
#ifndef KEST_SERVICE_LOG_SINK_H
#define KEST_SERVICE_LOG_SINK_H

#include "config.h"
#include "sink.h"

namespace kest_service {

class LogSink final : public QueuedSink {
public:
    explicit LogSink(Log& log, size_t capacity = 1024);
    ~LogSink() override;
    const char* Kind() const override { return "log"; }

    // What it takes: motion starts and ends (clips and cameras are logged
    // where they happen).
    static ActionFilter Filter();

protected:
    Outcome Deliver(const Event& event) override;
};

} // namespace kest_service

#endif
