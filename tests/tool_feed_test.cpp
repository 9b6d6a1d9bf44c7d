// kest_feed: the luma copy (every kernel set against the C twin), the
// half-scale picture (against the library's own reduction) and the
// conversion of stream times to the library's ticks.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <vector>

#include "half_luma.h"
#include "kest_feed.h"

namespace {

std::vector<const KestFeedKernels*> AvailableSets()
{
    std::vector<const KestFeedKernels*> sets;
    for (const char* name : {"c", "sse2"}) {
        if (const KestFeedKernels* k = KestFeedKernelsNamed(name))
            sets.push_back(k);
        else
            std::printf("kernel set %s: not in this build, skipped\n", name);
    }
    return sets;
}

// Every set against C on random and extreme rows of every width up to 80, at
// every offset of an unaligned source and destination: the same bytes, and
// nothing written past 2 x width.
TEST(FeedLumaRow, EverySetMatchesTheCTwin)
{
    std::mt19937 random(7);
    for (const KestFeedKernels* set : AvailableSets()) {
        SCOPED_TRACE(set->name);
        for (uint32_t width = 0; width <= 80; ++width) {
            for (int pattern = 0; pattern < 3; ++pattern) {
                std::vector<uint8_t> luma(width + 17);
                for (uint8_t& v : luma)
                    v = pattern == 0 ? uint8_t(random()) : pattern == 1 ? 0 : 255;
                for (uint32_t offset : {0u, 1u, 7u}) {
                    std::vector<uint8_t> expected(2 * width + 40, 0xA5), got(expected);
                    KestFeedKernelsC().lumaRow(luma.data() + offset, expected.data() + offset,
                                               width);
                    set->lumaRow(luma.data() + offset, got.data() + offset, width);
                    ASSERT_EQ(got, expected) << "width " << width << " offset " << offset;
                    for (uint32_t x = 0; x < width; ++x) {
                        ASSERT_EQ(got[offset + 2 * x], luma[offset + x]);
                        ASSERT_EQ(got[offset + 2 * x + 1], 128);
                    }
                    ASSERT_EQ(got[offset + 2 * width], 0xA5) << "wrote past the row";
                }
            }
        }
    }
}

TEST(FeedLumaToYuy2, HonoursStrideAndPitchAndLeavesRowPaddingAlone)
{
    const uint32_t w = 34, h = 5, stride = 48, pitch = 80;
    std::vector<uint8_t> luma(stride * h);
    for (size_t i = 0; i < luma.size(); ++i)
        luma[i] = uint8_t(i * 31);
    std::vector<uint8_t> yuy2(pitch * h, 0x11);
    KestLumaToYuy2(luma.data(), stride, w, h, yuy2.data(), pitch);
    for (uint32_t y = 0; y < h; ++y) {
        for (uint32_t x = 0; x < w; ++x) {
            ASSERT_EQ(yuy2[y * pitch + 2 * x], luma[y * stride + x]);
            ASSERT_EQ(yuy2[y * pitch + 2 * x + 1], 128);
        }
        for (uint32_t b = 2 * w; b < pitch; ++b)
            ASSERT_EQ(yuy2[y * pitch + b], 0x11);
    }
    // A bottom-up image (negative stride), as some decoders hand out.
    std::vector<uint8_t> flipped(pitch * h);
    KestLumaToYuy2(luma.data() + stride * (h - 1), -ptrdiff_t(stride), w, h, flipped.data(), pitch);
    EXPECT_EQ(flipped[0], luma[stride * (h - 1)]);
}

// Only the rows the library reads: the frame the library's own reduction
// makes of it is the full copy's, whatever the rows it skips hold, and those
// rows are left as they were.
TEST(FeedLumaToYuy2, TheLibraryRowsAloneMakeTheSameHalfScaleFrame)
{
    std::mt19937 random(5);
    for (uint32_t width : {16u, 34u, 80u}) {
        for (uint32_t height : {2u, 5u, 9u}) {
            const uint32_t stride = width + 10, pitch = 2 * width + 4;
            std::vector<uint8_t> luma(size_t(stride) * height);
            for (uint8_t& b : luma)
                b = uint8_t(random());
            std::vector<uint8_t> full(size_t(pitch) * height, 0x11), rows(full.size());
            for (uint8_t& b : rows)
                b = uint8_t(random());
            const std::vector<uint8_t> before = rows;
            KestLumaToYuy2(luma.data(), stride, width, height, full.data(), pitch);
            KestLumaToYuy2LibraryRows(luma.data(), stride, width, height, rows.data(), pitch);
            auto reduced = [&](const std::vector<uint8_t>& yuy2) {
                std::vector<uint8_t> half(size_t(width / 2) * (height / 2) + kHalfLumaPadding, 0);
                ExtractHalfLuma(yuy2.data(), half.data(), pitch, width, height);
                return half;
            };
            EXPECT_EQ(reduced(rows), reduced(full)) << width << "x" << height;
            for (uint32_t y = 0; y < height; ++y) {
                const bool read = y % 2 == 0;
                const uint8_t* got = rows.data() + size_t(y) * pitch;
                const uint8_t* want = (read ? full : before).data() + size_t(y) * pitch;
                EXPECT_TRUE(std::equal(got, got + 2 * width, want))
                    << "row " << y << (read ? " copied" : " left as it was");
            }
        }
    }
}

// The host's half-scale picture is the frame the library's history keeps, by
// the rule of the public header: at widths that are and are not multiples of
// 16 (the last samples of a row read as 0), odd heights and padded rows.
TEST(FeedHalfScale, IsTheFrameTheLibraryCompares)
{
    std::mt19937 random(11);
    for (uint32_t width : {16u, 18u, 30u, 32u, 40u, 72u, 80u}) {
        for (uint32_t height : {2u, 3u, 8u, 9u}) {
            const uint32_t pitch = 2 * width + 6;
            std::vector<uint8_t> yuy2(size_t(pitch) * height);
            for (uint8_t& b : yuy2)
                b = uint8_t(random());
            std::vector<uint8_t> library(size_t(width / 2) * (height / 2) + kHalfLumaPadding, 0);
            ExtractHalfLuma(yuy2.data(), library.data(), pitch, width, height);
            library.resize(size_t(width / 2) * (height / 2));
            EXPECT_EQ(KestHalfScaleFrame(yuy2.data(), pitch, width, height), library)
                << width << "x" << height;
        }
    }
}

TEST(FeedTicks, FromTimeBases)
{
    struct {
        int64_t value, num, den;
        bool ok;
        int64_t ticks;
    } cases[] = {
        {1, 1, 10, true, 1000000},           // vtest.avi: 1/10
        {11, 66667, 1000000, true, 7333370}, // tree.avi: 66667/1000000
        {90000, 1, 90000, true, 10000000},   // MPEG-TS
        {1, 1001, 30000, true, 333667},      // 333666.67 rounds up
        {3, 1001, 30000, true, 1001000},     // exact
        {1, 1, 20000000, true, 1},           // half a tick: away from zero
        {-1, 1, 20000000, true, -1},
        {1, 1, 30000000, true, 0}, // a third of a tick
        {-7, 1, 1000, true, -70000},
        {INT64_MAX, 1, 10000000, true, INT64_MAX},
        {INT64_MAX, 1, 1000, false, 0}, // beyond 64 bits
        {INT64_MIN, 1, 1, false, 0},
        {5, 0, 1, false, 0},
        {5, 1, 0, false, 0},
        {5, -1, 10, false, 0},
    };
    for (const auto& c : cases) {
        int64_t t = 12345;
        EXPECT_EQ(KestTicksFromRational(c.value, c.num, c.den, &t), c.ok)
            << c.value << " x " << c.num << "/" << c.den;
        if (c.ok) {
            EXPECT_EQ(t, c.ticks) << c.value << " x " << c.num << "/" << c.den;
        }
    }
}

TEST(FeedTicks, FromDecimalSeconds)
{
    struct {
        const char* text;
        bool ok;
        int64_t ticks;
    } cases[] = {
        {"0", true, 0},
        {"0.733337", true, 7333370},
        {"12.3456789", true, 123456789},
        {"1.23456785", true, 12345679}, // eighth digit 5: up
        {"1.23456784", true, 12345678},
        {"-0.5", true, -5000000},
        {".5", true, 5000000},
        {"7.", true, 70000000},
        {"922337203685.4775807", true, INT64_MAX},
        {"922337203685.4775808", false, 0},
        {"", false, 0},
        {".", false, 0},
        {"1e3", false, 0},
        {"1.2.3", false, 0},
        {" 1", false, 0},
        {"0x10", false, 0},
    };
    for (const auto& c : cases) {
        int64_t t = 0;
        EXPECT_EQ(KestTicksFromDecimalSeconds(c.text, &t), c.ok) << "'" << c.text << "'";
        if (c.ok) {
            EXPECT_EQ(t, c.ticks) << "'" << c.text << "'";
        }
    }
}

TEST(FeedFrameRate, FractionsAndDecimals)
{
    struct {
        const char* text;
        bool ok;
        int64_t num, den;
    } cases[] = {
        {"25", true, 25, 1},        {"30000/1001", true, 30000, 1001},
        {"29.97", true, 2997, 100}, {"50/2", true, 25, 1},
        {"1000", true, 1000, 1},    {"1001", false, 0, 0},
        {"0", false, 0, 0},         {"0/5", false, 0, 0},
        {"5/0", false, 0, 0},       {"-25", false, 0, 0},
        {"25/", false, 0, 0},       {"/25", false, 0, 0},
        {"nan", false, 0, 0},       {"25fps", false, 0, 0},
        {"0.0001", true, 1, 10000}, {"99999999999", false, 0, 0},
    };
    for (const auto& c : cases) {
        int64_t num = 0, den = 0;
        EXPECT_EQ(KestParseFrameRate(c.text, 1000, &num, &den), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(num, c.num) << c.text;
            EXPECT_EQ(den, c.den) << c.text;
        }
    }
}

TEST(FeedTimeline, StartsAtZeroAndContinuesAcrossARestart)
{
    CKestFeedTimeline timeline(VP_TICKS_PER_SECOND);
    EXPECT_EQ(timeline.Place(14000000), 0); // an MPEG-TS stream starting at 1.4 s
    EXPECT_EQ(timeline.Place(14400000), 400000);
    EXPECT_EQ(timeline.Place(34400000), 20400000); // a 2 s step: a gap
    timeline.Restart(30000000);                    // lost for 3 s, then from its own 0 again
    EXPECT_EQ(timeline.Place(0), 50400000);
    EXPECT_EQ(timeline.Place(400000), 50800000);
    EXPECT_EQ(timeline.Place(400000), 50800000); // a repeated time
    EXPECT_EQ(timeline.Place(0), 50400000);      // and one that goes back
    EXPECT_EQ(timeline.Frames(), 7u);
    EXPECT_EQ(timeline.Gaps(), 2u); // the 2 s step and the outage
    EXPECT_EQ(timeline.Backwards(), 2u);
}

TEST(FeedTimeline, WrapsExplicitly)
{
    CKestFeedTimeline timeline;
    EXPECT_EQ(timeline.Place(INT64_MIN), 0);
    EXPECT_EQ(timeline.Place(INT64_MAX), -1); // a full turn less one tick
    EXPECT_EQ(timeline.Backwards(), 1u);
    timeline.Restart(0); // an outage of no time still moves on by a tick
    EXPECT_EQ(timeline.Place(5), 0);
}

} // namespace
