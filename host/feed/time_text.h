// Times as a host's output writes them: a tick count as exact milliseconds,
// a wall-clock time in ISO 8601 UTC, and the wall clock now. One form for
// every host's lines (the tool's events, the service's logs, events and clip
// tags), so that the same moment reads the same everywhere.
#ifndef KEST_FEED_TIME_TEXT_H
#define KEST_FEED_TIME_TEXT_H

#include <cstdint>
#include <string>

namespace kest_tool {

// Milliseconds of a tick count, exact: "1240", "1240.5", "-0.0005".
std::string FormatMs(int64_t ticks);

// A wall-clock time (microseconds since 1970, before it too) in ISO 8601 UTC,
// to the millisecond below it: "2026-12-23T20:50:00.123Z".
std::string FormatWall(int64_t unixMicros);

// The wall clock now, in microseconds since 1970.
int64_t UnixMicrosNow();

} // namespace kest_tool

#endif
