/*
 * Turns tick counts and wall-clock times into text, and reads the system clock in the microseconds
 * that FormatWall takes.
 */
#include "time_text.h"

#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <ctime>

#include "KestMotionDetect.h"

namespace kest_tool {

std::string FormatMs(int64_t ticks)
{
    const bool negative = ticks < 0;
    // Negated as unsigned, so that even the lowest int64_t has a magnitude.
    const uint64_t magnitude =
        negative ? 0 - static_cast<uint64_t>(ticks) : static_cast<uint64_t>(ticks);
    const uint64_t fraction = magnitude % VP_TICKS_PER_MS;
    std::string text = (negative ? "-" : "") + std::to_string(magnitude / VP_TICKS_PER_MS);
    if (fraction != 0) {
        char digits[8];
        // Padded to four digits before the zeros at the end go: 12405000 ticks leave 5000, written
        // ".5", while 5 ticks leave "0005", written ".0005".
        std::snprintf(digits, sizeof digits, "%04" PRIu64, fraction);
        std::string f(digits);
        while (!f.empty() && f.back() == '0')
            f.pop_back();
        text += "." + f;
    }
    return text;
}

std::string FormatWall(int64_t unixMicros)
{
    // Whole seconds rounded down, so that a time before 1970 keeps a
    // fraction that counts forward from its second.
    int64_t seconds = unixMicros / 1000000;
    int64_t micros = unixMicros % 1000000;
    // For -1 the division gives 0 s and -1 us, which becomes -1 s and 999999 us:
    // 1969-12-31T23:59:59.999Z.
    if (micros < 0) {
        micros += 1000000;
        seconds -= 1;
    }
    const std::time_t t = std::time_t(seconds);
    std::tm utc = {};
    gmtime_r(&t, &utc);
    char text[96];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", utc.tm_year + 1900,
                  utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec,
                  int(micros / 1000));
    return text;
}

int64_t UnixMicrosNow()
{
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

} // namespace kest_tool
