// kest-motion on a stream whose frame size changes within it: H.264 with
// B-frames (so that frames of the old size still come out of the decoder
// after it has read the new size) going 320x240 -> 640x480 -> 320x240, made
// by ffmpeg from three synthetic parts. The tool starts the library again at
// every new size, fits the regions to it (a region that no longer fits is
// left out for that size, the others go on), and loses no frame. Skipped,
// with exit code 77, when ffmpeg or its libx264 encoder is missing.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#include "tool_picture.h"
#include "tool_run.h"

namespace {

using tool_test::Event;
using tool_test::EventsOf;
using tool_test::ParseEvents;
using tool_test::Picture;
using tool_test::ReadPng;
using tool_test::RunResult;
using tool_test::RunTool;
using tool_test::TempDir;

// Each part: 3 s at 10 fps of flat grey, with a white box over a quarter of
// the picture from 1.5 s (its frame 15) on.
const int kPartFrames = 30;

bool MakeClip(const TempDir& dir, std::string& clip, std::string& log)
{
    const char* parts[][2] = {{"a", "320x240"}, {"b", "640x480"}, {"c", "320x240"}};
    std::string list;
    for (const auto& part : parts) {
        const std::string file = dir.File(std::string(part[0]) + ".ts");
        const std::string command =
            "ffmpeg -nostdin -v error -y -f lavfi -i 'color=c=gray:s=" + std::string(part[1]) +
            ":r=10:d=3,drawbox=x=iw/4:y=ih/4:w=iw/4:h=ih/4:color=white:t=fill:enable=gte(t\\,1.5)' "
            "-c:v libx264 -bf 3 -g 30 -pix_fmt yuv420p -f mpegts '" +
            file + "' 2>>'" + dir.File("ffmpeg.log") + "'";
        if (std::system(command.c_str()) != 0) {
            log = tool_test::ReadFile(dir.File("ffmpeg.log"));
            return false;
        }
        list += "file '" + file + "'\n";
    }
    tool_test::WriteFile(dir.File("parts.txt"), list);
    clip = dir.File("sizes.ts");
    const std::string concat = "ffmpeg -nostdin -v error -y -f concat -safe 0 -i '" +
                               dir.File("parts.txt") + "' -c copy '" + clip + "' 2>>'" +
                               dir.File("ffmpeg.log") + "'";
    if (std::system(concat.c_str()) != 0) {
        log = tool_test::ReadFile(dir.File("ffmpeg.log"));
        return false;
    }
    return true;
}

struct Expected {
    bool motion;
    uint64_t frame;
};

void ExpectEvents(const std::vector<Event>& all, int32_t region,
                  const std::vector<Expected>& expected, const std::string& out)
{
    std::vector<Event> events = EventsOf(all, region);
    ASSERT_EQ(events.size(), expected.size()) << "region " << region << "\n" << out;
    for (size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(events[i].motion, expected[i].motion) << "region " << region << " event " << i;
        EXPECT_EQ(events[i].frame, expected[i].frame) << "region " << region << " event " << i;
    }
}

std::string LineWith(const std::string& out, const std::string& text)
{
    size_t at = out.find(text);
    if (at == std::string::npos)
        return "";
    size_t start = out.rfind('\n', at);
    start = start == std::string::npos ? 0 : start + 1;
    return out.substr(start, out.find('\n', at) - start);
}

// Region 1 watches every size; region 2's map describes the 20x15 grid of
// the small size only, so it is left out at 640x480; region 3, with a hold
// of 2 s, is still in motion when the size changes, and ends there.
TEST(ToolSizeChange, EverySizeIsWatchedAndNoFrameIsLost)
{
    TempDir dir;
    std::string clip, log;
    ASSERT_TRUE(MakeClip(dir, clip, log)) << log;
    std::string map;
    for (int r = 0; r < 15; ++r) {
        for (int c = 0; c < 20; ++c)
            map += c == 0 ? "2/8" : " 2/8";
        map += "\n";
    }
    tool_test::WriteFile(dir.File("small.map"), map);
    RunResult r = RunTool({"--no-progress", "--snapshots", dir.File("shots"), "--region",
                           "id=1,hold=1", "--region", "id=2,hold=1,map=" + dir.File("small.map"),
                           "--region", "id=3,hold=2", clip});
    ASSERT_EQ(r.exitCode, 0) << r.err << r.out;
    const std::vector<Event> all = ParseEvents(r.out);
    // The box appears at frame 15 of every part; with a hold of 1 s still
    // comes 1.1 s after the last frame that differed from 200 ms before.
    ExpectEvents(
        all, 1, {{true, 15}, {false, 27}, {true, 45}, {false, 57}, {true, 75}, {false, 87}}, r.out);
    ExpectEvents(all, 2, {{true, 15}, {false, 27}, {true, 75}, {false, 87}}, r.out);
    ExpectEvents(all, 3, {{true, 15}, {false, 30}, {true, 45}, {false, 60}, {true, 75}}, r.out);
    const std::string ended = LineWith(r.out, "\"region\":3,\"state\":\"still\",\"frame\":30,");
    EXPECT_NE(ended.find("\"reason\":\"frame size changed\""), std::string::npos) << r.out;

    EXPECT_NE(r.err.find("frame 30 at 3000 ms: the frame size changed from 320x240 to 640x480"),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("frame 60 at 6000 ms: the frame size changed from 640x480 to 320x240"),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("--region id=2 is not watched at 640x480: map=" + dir.File("small.map") +
                         ": line 1: 20 entries, the grid has 40 block columns"),
              std::string::npos)
        << r.err;

    const std::string input = LineWith(r.out, "{\"summary\":{\"input\":");
    EXPECT_NE(input.find("\"frames_fed\":" + std::to_string(3 * kPartFrames) + ","),
              std::string::npos)
        << input;
    EXPECT_NE(input.find("\"size_changes\":2,\"sizes\":[{\"frame\":0,\"size\":\"320x240\"},{"
                         "\"frame\":30,\"size\":"
                         "\"640x480\"},{\"frame\":60,\"size\":\"320x240\"}]"),
              std::string::npos)
        << input;
    EXPECT_NE(LineWith(r.out, "{\"summary\":{\"region\":2,").find("\"frames_not_watched\":30"),
              std::string::npos)
        << r.out;
    EXPECT_EQ(LineWith(r.out, "{\"summary\":{\"region\":1,").find("not_watched"), std::string::npos)
        << r.out;
    // Each motion start's snapshot is of its own frame's size: the
    // half-scale frame at twice its size, under the caption, above the
    // legend (at least 360 wide).
    for (const auto& shot : {std::make_pair("region1-frame000015.png", 360u),
                             std::make_pair("region1-frame000045.png", 640u),
                             std::make_pair("region3-frame000075.png", 360u)}) {
        Picture p;
        ASSERT_TRUE(ReadPng(dir.File("shots") + "/" + shot.first, p)) << shot.first;
        EXPECT_EQ(p.width, shot.second) << shot.first;
        EXPECT_EQ(p.height, (shot.second == 640u ? 480u : 240u) + 28 + 24) << shot.first;
    }
}

} // namespace

int main(int argc, char** argv)
{
    const int kSkip = 77;
    if (std::system("ffmpeg -hide_banner -encoders 2>/dev/null | grep -q libx264") != 0) {
        std::printf("SKIPPED: ffmpeg with libx264 is not installed\n");
        return kSkip;
    }
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
