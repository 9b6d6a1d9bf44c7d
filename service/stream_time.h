// Sums and differences of a stream's time stamps. They are whatever the
// stream says, a hostile one included: they wrap (two's complement) instead of
// overflowing, so that nonsense times make a nonsense clip, never undefined
// behaviour.
#ifndef KEST_SERVICE_STREAM_TIME_H
#define KEST_SERVICE_STREAM_TIME_H

#include <cstdint>

namespace kest_service {

inline int64_t TimePlus(int64_t a, int64_t b)
{
    return int64_t(uint64_t(a) + uint64_t(b));
}

inline int64_t TimeMinus(int64_t a, int64_t b)
{
    return int64_t(uint64_t(a) - uint64_t(b));
}

} // namespace kest_service

#endif
