/*
 * Converts source times and rates to the library's 100-ns ticks in 128-bit integers, and places a
 * stream's ticks on a timeline whose first frame is at 0. The converters and the rate parser write
 * their outputs only on success and return false for bad or out-of-range input. The timeline adds
 * one offset to every source time, fixed by the first frame and replaced by the first frame after
 * a Restart.
 */
#include <cstdint>
#include <cstring>

#include "kest_feed.h"

using Wide = __int128;

static Wide Gcd(Wide a, Wide b)
{
    while (b != 0) {
        Wide r = a % b;
        a = b;
        b = r;
    }
    return a;
}

static const Wide kWideMax = ~(Wide(1) << 127);

// Division rounded to the nearest integer, halves away from zero; d > 0.
static Wide DivideRounded(Wide n, Wide d)
{
    // Division truncates toward zero and the remainder takes n's sign: -7 / 2 gives q = -3 and r =
    // -1, twice is 2, and q becomes -4.
    Wide q = n / d;
    Wide r = n % d;
    Wide twice = (r < 0 ? -r : r) * 2;
    if (twice >= d)
        q += n < 0 ? -1 : 1;
    return q;
}

bool KestTicksFromRational(int64_t value, int64_t num, int64_t den, int64_t* ticks)
{
    if (num <= 0 || den <= 0)
        return false;
    Wide n = Wide(num) * VP_TICKS_PER_SECOND;
    Wide d = den;
    Wide g = Gcd(n, d);
    // Reducing first keeps the product below small. For value 1, num 1001, den 30000, n / d
    // becomes 1001000 / 3, which rounds to 333667 ticks.
    n /= g;
    d /= g;
    Wide magnitude = value < 0 ? -Wide(value) : Wide(value);
    // Tested by division before multiplying, since signed overflow is undefined.
    if (magnitude != 0 && n > kWideMax / magnitude)
        return false;
    Wide t = DivideRounded(Wide(value) * n, d);
    if (t > INT64_MAX || t < INT64_MIN)
        return false;
    *ticks = int64_t(t);
    return true;
}

static bool IsDigit(char c)
{
    return c >= '0' && c <= '9';
}

bool KestTicksFromDecimalSeconds(const char* text, int64_t* ticks)
{
    const char* p = text;
    bool negative = *p == '-';
    if (*p == '-' || *p == '+')
        ++p;
    Wide whole = 0;
    int wholeDigits = 0;
    for (; IsDigit(*p); ++p, ++wholeDigits) {
        whole = whole * 10 + (*p - '0');
        // Checked at every digit, so long input cannot overflow the accumulator.
        if (whole > INT64_MAX)
            return false;
    }
    Wide fraction = 0;
    int fractionDigits = 0;
    bool roundUp = false;
    if (*p == '.') {
        ++p;
        for (; IsDigit(*p); ++p, ++fractionDigits) {
            // Seven digits make whole ticks and the eighth alone decides the rounding; later
            // digits are only checked for being digits.
            if (fractionDigits < 7)
                fraction = fraction * 10 + (*p - '0');
            else if (fractionDigits == 7)
                roundUp = *p >= '5';
        }
    }
    // One digit on either side of the point is enough: ".5" and "5." pass, "." does not.
    if (*p != '\0' || (wholeDigits == 0 && fractionDigits == 0))
        return false;
    // Pads to seven places: "1.5" leaves fraction 5, which becomes 5000000.
    for (int i = fractionDigits; i < 7; ++i)
        fraction *= 10;
    Wide t = whole * VP_TICKS_PER_SECOND + fraction + (roundUp ? 1 : 0);
    if (negative)
        t = -t;
    if (t > INT64_MAX || t < INT64_MIN)
        return false;
    *ticks = int64_t(t);
    return true;
}

// Accepts "30", "30000/1001" or "29.97", the last as 2997/100, and returns the fraction in lowest
// terms.
bool KestParseFrameRate(const char* text, uint32_t maxRate, int64_t* num, int64_t* den)
{
    const char* slash = std::strchr(text, '/');
    Wide n = 0, d = 1;
    const char* p = text;
    int digits = 0;
    for (; IsDigit(*p); ++p, ++digits) {
        n = n * 10 + (*p - '0');
        if (n > INT32_MAX)
            return false;
    }
    if (digits == 0)
        return false;
    if (slash) {
        if (p != slash)
            return false;
        d = 0;
        digits = 0;
        for (++p; IsDigit(*p); ++p, ++digits) {
            d = d * 10 + (*p - '0');
            if (d > INT32_MAX)
                return false;
        }
        if (digits == 0)
            return false;
    } else if (*p == '.') {
        digits = 0;
        for (++p; IsDigit(*p); ++p, ++digits) {
            n = n * 10 + (*p - '0');
            d *= 10;
            if (n > INT64_MAX / 10 || d > INT32_MAX)
                return false;
        }
        if (digits == 0)
            return false;
    }
    if (*p != '\0' || n <= 0 || d <= 0 || n > Wide(maxRate) * d)
        return false;
    Wide g = Gcd(n, d);
    *num = int64_t(n / g);
    *den = int64_t(d / g);
    return true;
}

int64_t CKestFeedTimeline::Place(int64_t sourceTicks)
{
    if (!started) {
        // Negated as unsigned because INT64_MIN has no signed negative.
        offset = int64_t(0 - uint64_t(sourceTicks));
        started = true;
    } else if (restartPending) {
        // Puts this frame exactly at restartAt, whatever its source time.
        offset = KestWrappingDiff(restartAt, sourceTicks);
        restartPending = false;
    }
    int64_t t = KestWrappingAdd(sourceTicks, offset);
    if (frames > 0) {
        int64_t step = KestWrappingDiff(t, lastTime);
        // Irregular steps are counted, not corrected.
        if (step <= 0)
            ++backwards;
        else if (step > gapLimit)
            ++gaps;
    }
    lastTime = t;
    ++frames;
    return t;
}

void CKestFeedTimeline::Restart(int64_t outageTicks)
{
    if (!started)
        return;
    restartPending = true;
    // An outage of zero or less still advances one tick. With the last frame at 1000, an outage of
    // 500 places the next at 1500.
    restartAt = KestWrappingAdd(lastTime, outageTicks > 0 ? outageTicks : 1);
}
