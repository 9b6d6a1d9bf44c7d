// kest-motion on real camera footage, decoded with ffmpeg from Debian's
// opencv-doc clips (scripts/fetch-test-clips puts them in KEST_CLIPS_DIR,
// by default /var/cache/kest-clips). Skipped, with exit code 77, when ffmpeg
// or the clips are missing.
//
// Only what must hold is checked: each region's events alternate from
// motion, lie within the clip and carry their frame's time; a clip with
// people walking gives motion; a stretch made of one repeated frame gives
// none, and the region then reports still once its hold has passed.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>

#include "tool_run.h"

namespace {

using tool_test::Event;
using tool_test::EventsOf;
using tool_test::ParseEvents;
using tool_test::TempDir;

std::string ClipsDir()
{
    const char* dir = std::getenv("KEST_CLIPS_DIR");
    return dir && *dir ? dir : "/var/cache/kest-clips";
}

bool FileExists(const std::string& path)
{
    struct stat info;
    return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && info.st_size > 0;
}

struct ShellResult {
    int exitCode = -1;
    std::string out;
    std::string err;
};

// Runs a bash pipeline; a failure anywhere in it is the result.
ShellResult RunPipeline(const std::string& pipeline)
{
    TempDir dir;
    std::string script = dir.File("run.sh");
    tool_test::WriteFile(script, "set -o pipefail\n" + pipeline + "\n");
    std::string command =
        "bash '" + script + "' >'" + dir.File("out") + "' 2>'" + dir.File("err") + "'";
    int status = std::system(command.c_str());
    ShellResult r;
    if (status != -1 && WIFEXITED(status))
        r.exitCode = WEXITSTATUS(status);
    r.out = tool_test::ReadFile(dir.File("out"));
    r.err = tool_test::ReadFile(dir.File("err"));
    return r;
}

std::string Decode(const std::string& clip, const std::string& filters)
{
    return "ffmpeg -nostdin -v error -i '" + ClipsDir() + "/" + clip + "' " +
           (filters.empty() ? "" : "-vf '" + filters + "' ") + "-f rawvideo -pix_fmt yuyv422 -";
}

void ExpectWellFormed(const std::vector<Event>& events, int32_t region, uint64_t frames,
                      double msPerFrame)
{
    std::vector<Event> mine = EventsOf(events, region);
    for (size_t i = 0; i < mine.size(); ++i) {
        SCOPED_TRACE("region " + std::to_string(region) + " event " + std::to_string(i));
        EXPECT_EQ(mine[i].motion, i % 2 == 0);
        EXPECT_LT(mine[i].frame, frames);
        EXPECT_NEAR(mine[i].timeMs, mine[i].frame * msPerFrame, 0.001);
        if (i > 0) {
            EXPECT_GT(mine[i].frame, mine[i - 1].frame);
        }
    }
}

// vtest.avi: 768x576 at 10 fps, a fixed camera over a footpath with people
// walking. The excerpt is followed by its last frame, repeated for 4 s.
TEST(RealClip, PedestriansThenARepeatedFrame)
{
    const uint64_t clipFrames = KEST_CLIP_FRAMES;
    const uint64_t stillFrames = 40;
    const uint64_t frames = clipFrames + stillFrames;
    std::string filters = "trim=end_frame=" + std::to_string(clipFrames) +
                          ",tpad=stop=" + std::to_string(stillFrames) + ":stop_mode=clone";
    ShellResult r = RunPipeline(
        Decode("vtest.avi", filters) +
        " | '" KEST_MOTION_TOOL "' --size 768x576 --fps 10 --speed 4 "
        "--region id=1,interval=200,hold=2,block=16x16,radius=2,threshold=8 "
        "--region id=2,interval=400,hold=2,block=32x32,radius=2,threshold=8,rect=0:11:7:17 -");
    ASSERT_EQ(r.exitCode, 0) << r.err;
    std::vector<Event> events = ParseEvents(r.out);
    for (int32_t region : {1, 2}) {
        ExpectWellFormed(events, region, frames, 100.0);
        EXPECT_NE(
            tool_test::SummaryOf(r.out, region).find("\"frames_fed\":" + std::to_string(frames)),
            std::string::npos);
    }
    std::vector<Event> path = EventsOf(events, 1);
    ASSERT_FALSE(path.empty()) << "people walk through the whole clip";
    EXPECT_LT(path.front().frame, clipFrames);
    // Frames from clipFrames - 1 on are one picture: from clipFrames + 1 on,
    // a frame and the one 200 or 400 ms before it are that same picture.
    for (const Event& e : events) {
        if (e.motion) {
            EXPECT_LE(e.frame, clipFrames) << "region " << e.region;
        }
    }
    // 2 s hold after the last motion, then still, within the 4 s of stillness.
    EXPECT_FALSE(path.back().motion) << r.out;
    EXPECT_GT(path.back().frame, clipFrames + 20);
}

// tree.avi: 320x240, leaves moving in the wind behind a window, a hand
// entering at the end; ffmpeg gives it at a constant 15 fps by repeating
// frames where the camera delivered none.
TEST(RealClip, LeavesAndAHand)
{
    ShellResult r = RunPipeline(Decode("tree.avi", "") +
                                " | '" KEST_MOTION_TOOL "' --size 320x240 --fps 15 --speed 4 "
                                "--region id=1,interval=400,hold=2,radius=2,threshold=8 -");
    ASSERT_EQ(r.exitCode, 0) << r.err;
    std::string summary = tool_test::SummaryOf(r.out, 1);
    size_t at = summary.find("\"frames_fed\":");
    ASSERT_NE(at, std::string::npos) << r.out;
    uint64_t frames = std::strtoull(summary.c_str() + at + 13, nullptr, 10);
    EXPECT_GT(frames, 400u);
    std::vector<Event> events = ParseEvents(r.out);
    ExpectWellFormed(events, 1, frames, 1000.0 / 15);
    EXPECT_FALSE(events.empty()) << "leaves and the hand move";
}

} // namespace

int main(int argc, char** argv)
{
    const int kSkip = 77;
    if (std::system("ffmpeg -version >/dev/null 2>&1") != 0) {
        std::printf("SKIPPED: ffmpeg is not installed (scripts/fetch-test-clips installs it)\n");
        return kSkip;
    }
    for (const char* clip : {"vtest.avi", "tree.avi"}) {
        if (!FileExists(ClipsDir() + "/" + clip)) {
            std::printf("SKIPPED: %s/%s is missing (run scripts/fetch-test-clips)\n",
                        ClipsDir().c_str(), clip);
            return kSkip;
        }
    }
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
