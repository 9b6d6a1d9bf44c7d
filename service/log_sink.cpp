/*
 * Writes each event it is given to the service's log as one info line, with the event's JSON as
 * fields.
 */
#include "log_sink.h"

namespace kest_service {

LogSink::LogSink(Log& log, size_t capacity) : QueuedSink("log", capacity, log) {}

LogSink::~LogSink()
{
    Stop(std::chrono::milliseconds(0));
}

ActionFilter LogSink::Filter()
{
    return ActionFilter();
}

QueuedSink::Outcome LogSink::Deliver(const Event& event)
{
    log.Info("motion", EventJson(event));
    return Outcome::kDelivered;
}

} // namespace kest_service
