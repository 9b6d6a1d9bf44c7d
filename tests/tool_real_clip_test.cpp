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

// vtest.avi's lower-left lawn, which nobody crosses in the first 300 frames,
// in controlled variants made by ffmpeg's filters from the real footage:
// camera shake (a crop whose offset moves by up to 4 pixels, 2 half-scale
// samples, between compared frames: within the default radius), a dimming of
// the light by 0.12 of the range (about 31 levels) from frame 100 on, and a
// textured object (ffmpeg's testsrc2, 48x48) that enters the lawn at its left
// edge from frame 151 on, 4 pixels a frame. The lawn holds a white sheet at
// the top of the range, which any brightening clips; the light is dimmed
// for that.
//
// With the tool's defaults the shake and the light are no motion, edges
// included, and the object is motion at the frame it enters (in the shaken
// lawn once it is more than the shake brings in); the contract (--exact)
// reports the shake and the light.
TEST(RealClip, ShakeAndLightOnAnEmptyLawnAreNoMotionAnEnteringObjectIs)
{
    const std::string still = "crop=752:560:2:2:exact=1";
    const std::string shaken = "crop=752:560:x='2*mod(n,3)':y='2*mod(n+1,3)':exact=1";
    const std::string dimmed = still + ",eq=brightness=-0.12:enable='gte(n,100)'";
    const std::string object =
        "[b][1:v]overlay=x='-48+4*(n-150)':y=440:eval=frame:enable='gt(n,150)'";
    const std::string lawn = "--region id=1,interval=200,hold=2,rect=0:22:11:34 ";
    auto run = [&](const std::string& background, bool withObject, const std::string& options) {
        std::string graph = "[0:v]" + background + (withObject ? "[b];" + object : "");
        ShellResult r =
            RunPipeline("ffmpeg -nostdin -v error -i '" + Clip("vtest.avi") +
                        "' -f lavfi -i testsrc2=s=48x48:r=10 -filter_complex \"" + graph +
                        "\" -frames:v 300 -f rawvideo -pix_fmt yuyv422 - | " + kTool +
                        "--raw --size 752x560 --fps 10 " + lawn + options + " -");
        EXPECT_EQ(r.exitCode, 0) << r.err;
        EXPECT_NE(r.out.find("\"frames_fed\":300,"), std::string::npos) << r.out;
        return ParseEvents(r.out);
    };
    EXPECT_TRUE(run(still, false, "").empty()) << "the lawn is empty";
    EXPECT_TRUE(run(still, false, "--exact").empty()) << "the lawn is empty";
    EXPECT_TRUE(run(shaken, false, "").empty()) << "shake";
    EXPECT_TRUE(run(dimmed, false, "").empty()) << "light";
    const std::vector<Event> shakenExact = run(shaken, false, "--exact");
    ASSERT_FALSE(shakenExact.empty());
    EXPECT_LT(shakenExact[0].frame, 10u) << "the contract reports the shake at once";
    const std::vector<Event> dimmedExact = run(dimmed, false, "--exact");
    ASSERT_FALSE(dimmedExact.empty());
    EXPECT_EQ(dimmedExact[0].frame, 100u) << "the contract reports the light";

    EXPECT_EQ(run(dimmed, true, "")[0].frame, 151u);
    TempDir dir;
    const std::vector<Event> entering = run(shaken, true, "--snapshots '" + dir.path + "'");
    ASSERT_FALSE(entering.empty());
    EXPECT_TRUE(entering[0].motion);
    // At frame 151 the object is a sliver of 4 pixels at the edge, which the
    // camera's own displacement brings in from outside; at 152 it is motion.
    EXPECT_EQ(entering[0].frame, 152u);
    // Every failing block is where the object came in: the lawn's left edge,
    // rows 27 to 30 (y 440 to 487).
    unsigned c0, r0, c1, r1;
    ASSERT_EQ(std::sscanf(entering[0].rect.c_str(), "%u:%u:%u:%u", &c0, &r0, &c1, &r1), 4);
    EXPECT_EQ(c0, 0u);
    EXPECT_EQ(c1, 0u);
    EXPECT_GE(r0, 27u);
    EXPECT_LE(r1, 30u);
    EXPECT_TRUE(entering[0].complete);
    EXPECT_TRUE(FileExists(dir.File("region1-frame000152.png")));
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
