// kest-motion on real camera footage from Debian's opencv-doc clips
// (scripts/fetch-test-clips puts them in KEST_CLIPS_DIR, by default
// /var/cache/kest-clips). Skipped, with exit code 77, when ffmpeg or the clips
// are missing.
//
// A clip opened directly (FFmpeg's libraries inside the tool, times from the
// stream's time stamps, scanned as fast as the library evaluates) gives
// exactly the events of the same frames with the same times piped in as raw
// YUY2, of a run paced at a multiple of real time, and of a second run.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cmath>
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

std::string Clip(const std::string& name)
{
    return ClipsDir() + "/" + name;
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

const std::string kTool = "'" KEST_MOTION_TOOL "' --no-progress ";

// Every frame the decoder gives, with no frame repeated or dropped to make a
// constant rate, as raw YUY2.
std::string RawFrames(const std::string& clip)
{
    return "ffmpeg -nostdin -v error -i '" + Clip(clip) +
           "' -fps_mode passthrough -f rawvideo -pix_fmt yuyv422 - | ";
}

void ExpectWellFormed(const std::string& out, int32_t region, uint64_t frames)
{
    std::vector<Event> mine = EventsOf(ParseEvents(out), region);
    for (size_t i = 0; i < mine.size(); ++i) {
        SCOPED_TRACE("region " + std::to_string(region) + " event " + std::to_string(i));
        EXPECT_EQ(mine[i].motion, i % 2 == 0);
        EXPECT_LT(mine[i].frame, frames);
        if (i > 0) {
            EXPECT_GT(mine[i].frame, mine[i - 1].frame);
        }
    }
}

void ExpectSameOutput(const ShellResult& a, const ShellResult& b, const char* what)
{
    ASSERT_EQ(b.exitCode, 0) << what << ": " << b.err;
    EXPECT_EQ(a.out, b.out) << what;
}

// A paced run prints callbacks as they arrive: the same lines, in an order
// that may differ where two regions report on one frame.
void ExpectSameLines(const ShellResult& a, const ShellResult& b, const char* what)
{
    ASSERT_EQ(b.exitCode, 0) << what << ": " << b.err;
    EXPECT_EQ(tool_test::SortedLines(a.out), tool_test::SortedLines(b.out)) << what;
}

// vtest.avi: 768x576 at 10 fps (time base 1/10), 795 frames of yuv420p: the
// luma copy. A fixed camera over a footpath with people walking.
TEST(RealClip, FootpathDirectEqualsRawPipeAndRealTime)
{
    const std::string regions =
        "--region id=1,interval=200,hold=2,block=16x16,radius=2,threshold=8 "
        "--region id=2,interval=400,hold=2,block=32x32,radius=2,threshold=8,rect=0:11:7:17 ";
    ShellResult direct = RunPipeline(kTool + regions + "'" + Clip("vtest.avi") + "'");
    ASSERT_EQ(direct.exitCode, 0) << direct.err;
    EXPECT_NE(direct.err.find("yuv420p, luma copy"), std::string::npos) << direct.err;
    EXPECT_NE(direct.out.find("\"frames_fed\":795,\"end_ms\":79400,\"decode_errors\":0"),
              std::string::npos)
        << direct.out;
    for (int32_t region : {1, 2})
        ExpectWellFormed(direct.out, region, 795);
    std::vector<Event> path = EventsOf(ParseEvents(direct.out), 1);
    ASSERT_FALSE(path.empty()) << "people walk through the whole clip";
    EXPECT_TRUE(path.front().motion);
    EXPECT_EQ(path.front().timeMs, 200); // the first frame that has one 200 ms before it
    EXPECT_FALSE(EventsOf(ParseEvents(direct.out), 2).empty()) << "people cross the lawn";

    ExpectSameOutput(direct, RunPipeline(kTool + regions + "'" + Clip("vtest.avi") + "'"),
                     "a second run");
    ExpectSameOutput(direct,
                     RunPipeline(RawFrames("vtest.avi") + kTool + "--raw --size 768x576 --fps 10 " +
                                 regions + "-"),
                     "raw pipe");
    ExpectSameLines(direct,
                    RunPipeline(RawFrames("vtest.avi") + kTool +
                                "--raw --size 768x576 --fps 10 --speed 4 " + regions + "-"),
                    "raw pipe at 4 x real time");
}

// tree.avi: 320x240 cinepak (rgb24: through libswscale), 68 frames at
// irregular times (time base 66667/1000000 s, steps of 0.33 to 0.73 s).
TEST(RealClip, IrregularTimesDirectEqualsRawPipeWithTheSameTimes)
{
    TempDir dir;
    const std::string times = dir.File("times");
    ShellResult probe = RunPipeline("ffprobe -v error -select_streams v -show_entries "
                                    "frame=best_effort_timestamp_time -of csv=p=0 '" +
                                    Clip("tree.avi") + "' > '" + times + "'");
    ASSERT_EQ(probe.exitCode, 0) << probe.err;
    for (const std::string& regions :
         {std::string("--region id=1,interval=400,hold=2,radius=2,threshold=8 "),
          std::string("--region id=1,interval=400,hold=2,block=48x48,radius=8,threshold=20 ")}) {
        SCOPED_TRACE(regions);
        ShellResult direct = RunPipeline(kTool + regions + "'" + Clip("tree.avi") + "'");
        ASSERT_EQ(direct.exitCode, 0) << direct.err;
        EXPECT_NE(direct.err.find("rgb24, libswscale"), std::string::npos) << direct.err;
        EXPECT_NE(direct.out.find("\"frames_fed\":68,\"end_ms\":29533.481,"), std::string::npos)
            << direct.out;
        ExpectWellFormed(direct.out, 1, 68);
        std::vector<Event> events = ParseEvents(direct.out);
        ASSERT_FALSE(events.empty()) << "leaves and the hand move";
        for (const Event& e : events) {
            // Every time is a whole number of the stream's 66667-us steps.
            double steps = e.timeMs / 66.667;
            EXPECT_NEAR(steps, std::round(steps), 1e-6) << e.timeMs;
        }
        ExpectSameOutput(direct, RunPipeline(kTool + regions + "'" + Clip("tree.avi") + "'"),
                         "a second run");
        ExpectSameOutput(direct,
                         RunPipeline(RawFrames("tree.avi") + kTool +
                                     "--raw --size 320x240 --times '" + times + "' " + regions +
                                     "-"),
                         "raw pipe");
        ExpectSameLines(direct,
                        RunPipeline(RawFrames("tree.avi") + kTool +
                                    "--raw --size 320x240 --speed 4 --times '" + times + "' " +
                                    regions + "-"),
                        "raw pipe at 4 x real time");
    }
}

} // namespace

int main(int argc, char** argv)
{
    const int kSkip = 77;
    if (std::system("ffmpeg -version >/dev/null 2>&1 && ffprobe -version >/dev/null 2>&1") != 0) {
        std::printf("SKIPPED: ffmpeg is not installed (scripts/fetch-test-clips installs it)\n");
        return kSkip;
    }
    for (const char* clip : {"vtest.avi", "tree.avi"}) {
        if (!FileExists(Clip(clip))) {
            std::printf("SKIPPED: %s is missing (run scripts/fetch-test-clips)\n",
                        Clip(clip).c_str());
            return kSkip;
        }
    }
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
