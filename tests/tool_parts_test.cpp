// Parts of kest-motion that the binary tests see only indirectly: the
// mapping between frame indices and times, the millisecond text, and the
// map file reader.
#include <gtest/gtest.h>

#include "event_log.h"
#include "frame_clock.h"
#include "region_map.h"

namespace {

using kest_tool::FrameClock;

TEST(ToolFrameClock, EveryTimeMapsBackToItsFrame)
{
    for (double fps : {0.5, 10.0, 15.0, 25.0, 29.97, 59.94, 1000.0}) {
        FrameClock clock(fps);
        for (uint64_t i = 0; i < 200000; i += (i < 1000 ? 1 : 997)) {
            int64_t t = clock.TimeOf(i);
            ASSERT_EQ(clock.IndexOf(t), i) << fps << " fps, frame " << i;
            ASSERT_EQ(clock.IndexOf(clock.TimeOf(i + 1) - 1), i) << fps << " fps, frame " << i;
        }
        EXPECT_EQ(clock.IndexOf(-1), 0u);
    }
}

TEST(ToolFrameClock, TimesAreHundredNanosecondTicks)
{
    EXPECT_EQ(FrameClock(10).TimeOf(1), 1000000);
    EXPECT_EQ(FrameClock(25).TimeOf(25), 10000000);
    EXPECT_EQ(FrameClock(15).TimeOf(1), 666667); // rounded to the nearest tick
}

TEST(ToolFormatMs, IsExactAndShort)
{
    struct {
        int64_t ticks;
        const char* text;
    } cases[] = {
        {0, "0"},
        {10000, "1"},
        {12345, "1.2345"},
        {6666667, "666.6667"},
        {15000, "1.5"},
        {-5, "-0.0005"},
        {INT64_MIN, "-922337203685477.5808"},
        {INT64_MAX, "922337203685477.5807"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(kest_tool::FormatMs(c.ticks), c.text) << c.ticks;
}

TEST(ToolMapText, EntriesDefaultsAndComments)
{
    kest_tool::RegionOptions region;
    region.threshold = 9;
    kest_tool::BlockGrid grid;
    grid.columns = 3;
    grid.rows = 2;
    std::vector<uint16_t> map;
    std::string error;
    ASSERT_TRUE(kest_tool::ParseMapText("# comment\n\n 0/0  39/20 - # tail\n5 2/3 -\n", region,
                                        grid, map, error))
        << error;
    std::vector<uint16_t> expected = {0x0000, 0x1427, 0x00FF, 0x0905, 0x0302, 0x00FF};
    EXPECT_EQ(map, expected);
}

TEST(ToolMapText, RefusesWhatIsNotAnEntry)
{
    kest_tool::RegionOptions region;
    kest_tool::BlockGrid grid;
    grid.columns = 1;
    grid.rows = 1;
    for (const char* text : {"40", "1/21", "-1", "1/", "/2", "1/2/3", "x", "1000", "", "1\n1\n"}) {
        std::vector<uint16_t> map;
        std::string error;
        EXPECT_FALSE(kest_tool::ParseMapText(text, region, grid, map, error)) << "'" << text << "'";
        EXPECT_FALSE(error.empty());
    }
}

} // namespace
