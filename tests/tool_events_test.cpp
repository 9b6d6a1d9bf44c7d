// kest-motion end to end through the shipped library: streams with known
// content, the demo scene, its snapshots and its timeline. A scan as fast as
// possible must give exactly the events of a run paced at real time.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>

#include "tool_picture.h"
#include "tool_run.h"

namespace {

using tool_test::Event;
using tool_test::EventsOf;
using tool_test::ParseEvents;
using tool_test::RunResult;
using tool_test::RunTool;
using tool_test::TempDir;
using tool_test::WriteFile;

const uint32_t kW = 128, kH = 96;

uint8_t Texture(uint32_t x, uint32_t y, uint32_t)
{
    return static_cast<uint8_t>(60 + ((x * 7 + y * 13) % 23) * 5);
}

// A bright 16x16 square moving 4 pixels per frame for frames 25..49.
uint8_t MovingSquare(uint32_t x, uint32_t y, uint32_t n)
{
    if (n >= 25 && n < 50) {
        uint32_t left = (n - 25) * 4;
        if (x >= left && x < left + 16 && y >= 40 && y < 56)
            return 250;
    }
    return Texture(x, y, n);
}

// One block (column 3, row 2) shows other texture for single frames, 30 and
// 60: a speck, not an object.
uint8_t BlinkingBlock(uint32_t x, uint32_t y, uint32_t n)
{
    if ((n == 30 || n == 60) && x / 16 == 3 && y / 16 == 2)
        return static_cast<uint8_t>(255 - Texture(y, x, n));
    return Texture(x, y, n);
}

std::string Stream(uint8_t (*luma)(uint32_t, uint32_t, uint32_t), uint32_t frames)
{
    std::string bytes;
    for (uint32_t n = 0; n < frames; ++n)
        bytes += tool_test::Yuy2Frame(kW, kH, luma, n);
    return bytes;
}

// Every region's events alternate motion, still, motion, ... from motion.
void ExpectAlternating(const std::vector<Event>& events, int32_t region)
{
    std::vector<Event> mine = EventsOf(events, region);
    for (size_t i = 0; i < mine.size(); ++i) {
        EXPECT_EQ(mine[i].motion, i % 2 == 0) << "region " << region << " event " << i;
        if (i > 0) {
            EXPECT_GT(mine[i].frame, mine[i - 1].frame);
        }
    }
}

TEST(ToolEvents, RepeatedFrameGivesNoEvent)
{
    TempDir dir;
    WriteFile(dir.File("in"), Stream(Texture, 60));
    RunResult r = RunTool({"--raw", "--size", "128x96", "--speed", "20", "--region",
                           "id=1,interval=80,hold=1,radius=0,threshold=0", dir.File("in")});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_TRUE(ParseEvents(r.out).empty()) << r.out;
    EXPECT_NE(tool_test::SummaryOf(r.out, 1).find("\"frames_fed\":60,\"events\":0"),
              std::string::npos)
        << r.out;
}

TEST(ToolEvents, MovingSquareGivesMotionThenStillAfterTheHold)
{
    TempDir dir;
    WriteFile(dir.File("in"), Stream(MovingSquare, 100));
    RunResult r = RunTool({"--raw", "--size", "128x96", "--fps", "25", "--speed", "2", "--region",
                           "id=4,interval=200,hold=1", "-"},
                          dir.File("in"));
    ASSERT_EQ(r.exitCode, 0) << r.err;
    std::vector<Event> events = ParseEvents(r.out);
    ASSERT_EQ(events.size(), 2u) << r.out;
    EXPECT_TRUE(events[0].motion);
    EXPECT_GE(events[0].frame, 25u);
    EXPECT_LT(events[0].frame, 55u); // the last frame compared with a moving one
    EXPECT_FALSE(events[1].motion);
    EXPECT_GT(events[1].frame, 50u + 25u); // more than the hold after the last motion
    EXPECT_LT(events[1].frame, 100u);
    for (const Event& e : events)
        EXPECT_DOUBLE_EQ(e.timeMs, e.frame * 40.0);
    EXPECT_NE(r.out.find("\"context\":0"), std::string::npos);
}

TEST(ToolEvents, BlocksOutsideTheRectAreIgnored)
{
    TempDir dir;
    WriteFile(dir.File("in"), Stream(MovingSquare, 100));
    // The square moves along rows 40..55: block row 2 and 3 of 16-pixel blocks.
    RunResult r = RunTool({"--raw", "--size", "128x96", "--speed", "2", "--region",
                           "id=1,interval=200,hold=1,rect=0:0:7:1", "--region",
                           "id=2,interval=200,hold=1,rect=0:4:7:5", dir.File("in")});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_TRUE(ParseEvents(r.out).empty()) << r.out;
}

// min-blocks tells a speck from an object; min-duration holds the start back
// until the failing comparisons have lasted that long. On the half-scale
// frame: the mean image would blur the blink's fine texture into a change of
// light.
TEST(ToolEvents, MinimumBlocksAndDuration)
{
    TempDir dir;
    WriteFile(dir.File("square"), Stream(MovingSquare, 100));
    WriteFile(dir.File("blink"), Stream(BlinkingBlock, 100));
    auto run = [&](const char* file, const std::string& region) {
        RunResult r = RunTool({"--raw", "--size", "128x96", "--region",
                               "interval=200,hold=1,mean=off,half-pixel=off,noise-floor=0,"
                               "shake=0,specks=0," +
                                   region,
                               dir.File(file)});
        EXPECT_EQ(r.exitCode, 0) << r.err;
        return ParseEvents(r.out);
    };
    const std::vector<Event> speck = run("blink", "every-block=on");
    ASSERT_EQ(speck.size(), 2u);
    EXPECT_EQ(speck[0].frame, 30u);
    EXPECT_EQ(speck[0].failing, 1u);
    EXPECT_EQ(speck[0].rect, "3:2:3:2");
    EXPECT_TRUE(run("blink", "min-blocks=2").empty());

    const std::vector<Event> square = run("square", "every-block=on");
    ASSERT_EQ(square.size(), 2u);
    EXPECT_GE(square[0].failing, 2u);
    const std::vector<Event> object = run("square", "min-blocks=2");
    ASSERT_EQ(object.size(), 2u);
    EXPECT_EQ(object[0].frame, square[0].frame);
    EXPECT_FALSE(object[0].complete) << "the test stops at the second failing block";
    EXPECT_EQ(object[0].failing, 2u);

    // 25 fps: 400 ms are 10 frames of failing comparisons, the first one
    // included, so the start comes 10 frames later; still comes as before.
    const std::vector<Event> held = run("square", "min-duration=400");
    ASSERT_EQ(held.size(), 2u);
    EXPECT_EQ(held[0].frame, square[0].frame + 10);
    EXPECT_EQ(held[1].frame, square[1].frame);
    EXPECT_TRUE(run("blink", "min-duration=80").empty());
}

// The tool's defaults let the demo's camera shake pass at the frame's
// edges; the contract (--exact) reports it there from the first comparison
// on, and a snapshot's every-block report decides nothing.
TEST(ToolEvents, ExactReportsTheShakeAtTheEdgesWhereTheDefaultsDoNot)
{
    TempDir dir;
    RunResult defaults = RunTool({"--demo", "--region", "id=1"});
    RunResult exact = RunTool({"--demo", "--exact", "--region", "id=1"});
    RunResult drawn =
        RunTool({"--demo", "--exact", "--snapshots", dir.File("shots"), "--region", "id=1"});
    ASSERT_EQ(defaults.exitCode, 0) << defaults.err;
    ASSERT_EQ(exact.exitCode, 0) << exact.err;
    ASSERT_EQ(drawn.exitCode, 0) << drawn.err;
    std::vector<Event> calm = ParseEvents(defaults.out);
    ASSERT_FALSE(calm.empty());
    EXPECT_GE(calm[0].frame, 3u * 25) << "the object enters at 3 s";
    std::vector<Event> shaken = ParseEvents(exact.out);
    ASSERT_EQ(shaken.size(), 1u) << exact.out;
    EXPECT_EQ(shaken[0].timeMs, 200);
    unsigned c0, r0, c1, r1;
    ASSERT_EQ(std::sscanf(shaken[0].rect.c_str(), "%u:%u:%u:%u", &c0, &r0, &c1, &r1), 4);
    EXPECT_TRUE(c0 == 0 || c1 == 39 || r0 == 0 || r1 == 21) << "an edge block: " << shaken[0].rect;
    std::vector<Event> again = ParseEvents(drawn.out);
    ASSERT_EQ(again.size(), shaken.size());
    EXPECT_EQ(again[0].frame, shaken[0].frame);
    EXPECT_TRUE(again[0].complete);
    EXPECT_GT(again[0].failing, shaken[0].failing);
}

std::vector<std::string> PngFiles(const std::string& folder)
{
    std::vector<std::string> names;
    if (DIR* d = ::opendir(folder.c_str())) {
        while (dirent* e = ::readdir(d)) {
            std::string n = e->d_name;
            if (n.size() > 4 && n.compare(n.size() - 4, 4, ".png") == 0)
                names.push_back(n);
        }
        ::closedir(d);
    }
    return names;
}

using tool_test::Picture;
using tool_test::ReadPng;

class DemoRun : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        dir = new TempDir;
        result = new RunResult(RunTool({"--demo", "--snapshots", dir->File("shots"), "--timeline",
                                        dir->File("timeline.png")}));
    }
    static void TearDownTestSuite()
    {
        delete result;
        delete dir;
    }
    static TempDir* dir;
    static RunResult* result;
};
TempDir* DemoRun::dir = nullptr;
RunResult* DemoRun::result = nullptr;

// Region 1 watches the whole frame, edges included: the object's entry and
// its leaving are two motion intervals; shake, noise and the light steps give
// none.
TEST_F(DemoRun, WholeFrameRegionSeesEntryAndLeaving)
{
    ASSERT_EQ(result->exitCode, 0) << result->err;
    std::vector<Event> events = EventsOf(ParseEvents(result->out), 1);
    ASSERT_EQ(events.size(), 4u) << result->out;
    ExpectAlternating(events, 1);
    const double fps = 25;
    EXPECT_GE(events[0].frame, 3.0 * fps); // enters from 3 s
    EXPECT_LT(events[0].frame, 6.0 * fps);
    EXPECT_GT(events[1].frame, 8.2 * fps); // stops at 6 s; 2 s hold after 6.2 s
    EXPECT_LT(events[1].frame, 10.0 * fps);
    EXPECT_GE(events[2].frame, 10.0 * fps); // leaves from 10 s to 13 s
    EXPECT_LT(events[2].frame, 13.2 * fps);
    EXPECT_GT(events[3].frame, 14.8 * fps); // gone from the tested blocks by 12.9 s
}

// Region 2 covers only the right third, which the object crosses on leaving.
TEST_F(DemoRun, RectRegionSeesOnlyTheLeaving)
{
    ASSERT_EQ(result->exitCode, 0) << result->err;
    std::vector<Event> events = EventsOf(ParseEvents(result->out), 2);
    ASSERT_EQ(events.size(), 2u) << result->out;
    ExpectAlternating(events, 2);
    EXPECT_GT(events[0].frame, 10.0 * 25);
    EXPECT_LT(events[0].frame, 13.4 * 25);
}

TEST_F(DemoRun, TimelineShowsEveryRegion)
{
    ASSERT_EQ(result->exitCode, 0) << result->err;
    Picture p;
    ASSERT_TRUE(ReadPng(dir->File("timeline.png"), p));
    EXPECT_EQ(p.width, 1000u);
    // Each region's motion bars in its own colour: orange, then blue.
    size_t orange = 0, blue = 0;
    for (size_t i = 0; i + 2 < p.rgb.size(); i += 3) {
        int r = p.rgb[i], g = p.rgb[i + 1], b = p.rgb[i + 2];
        orange += r > 200 && g > 100 && g < 180 && b < 40;
        blue += r < 40 && g > 150 && b > 200;
    }
    EXPECT_GT(orange, 2000u);
    EXPECT_GT(blue, 1000u);
}

TEST(ToolEvents, FastScanEqualsARealTimeRunAndItself)
{
    TempDir dir;
    WriteFile(dir.File("in"), Stream(MovingSquare, 100));
    std::vector<std::string> args = {"--raw",
                                     "--size",
                                     "128x96",
                                     "--region",
                                     "id=4,interval=200,hold=1",
                                     "--region",
                                     "id=5,interval=80,hold=1,block=32x32",
                                     dir.File("in")};
    RunResult fast = RunTool(args);
    RunResult again = RunTool(args);
    args.insert(args.begin(), {"--speed", "1"});
    RunResult paced = RunTool(args);
    ASSERT_EQ(fast.exitCode, 0) << fast.err;
    ASSERT_EQ(paced.exitCode, 0) << paced.err;
    EXPECT_EQ(ParseEvents(fast.out).size(), 4u) << fast.out;
    EXPECT_EQ(tool_test::SortedLines(fast.out), tool_test::SortedLines(paced.out));
    EXPECT_EQ(fast.out, again.out);
}

TEST_F(DemoRun, EveryMotionStartHasASnapshotWithGridAndFailedBlocks)
{
    ASSERT_EQ(result->exitCode, 0) << result->err;
    size_t starts = 0;
    for (const Event& e : ParseEvents(result->out))
        starts += e.motion ? 1 : 0;
    std::vector<std::string> files = PngFiles(dir->File("shots"));
    ASSERT_EQ(files.size(), starts);
    for (const std::string& name : files) {
        Picture p;
        ASSERT_TRUE(ReadPng(dir->File("shots") + "/" + name, p)) << name;
        EXPECT_EQ(p.width, 640u);            // the half-scale frame at twice its size
        EXPECT_EQ(p.height, 360u + 28 + 24); // and the caption and legend bands
        size_t green = 0, red = 0;
        for (size_t i = 0; i + 2 < p.rgb.size(); i += 3) {
            int r = p.rgb[i], g = p.rgb[i + 1], b = p.rgb[i + 2];
            green += g > r + 60 && g > b + 60;
            red += r > g + 60 && r > b + 60;
        }
        EXPECT_GT(green, 1000u) << name << ": grid lines";
        EXPECT_GT(red, 0u) << name << ": blocks without a match";
    }
}

// The red blocks of every snapshot are the failing blocks that its event line
// reports: as many, in the same bounding box, every block evaluated.
TEST_F(DemoRun, SnapshotsShowTheFailingBlocksOfTheirEventLines)
{
    ASSERT_EQ(result->exitCode, 0) << result->err;
    for (const Event& e : ParseEvents(result->out)) {
        if (!e.motion)
            continue;
        char name[64];
        std::snprintf(name, sizeof name, "region%d-frame%06u.png", e.region, unsigned(e.frame));
        SCOPED_TRACE(name);
        Picture p;
        ASSERT_TRUE(ReadPng(dir->File("shots") + "/" + name, p));
        const uint32_t cell = e.region == 1 ? 16 : 32; // the demo's block sizes
        uint32_t red = 0, c0 = UINT32_MAX, r0 = UINT32_MAX, c1 = 0, r1 = 0;
        for (uint32_t r = 0; r < 360 / cell; ++r) {
            for (uint32_t c = 0; c < 640 / cell; ++c) {
                const uint8_t* px = p.At(c * cell + cell / 2, 28 + r * cell + cell / 2);
                if (px[0] > px[1] + 60 && px[0] > px[2] + 60) {
                    ++red;
                    c0 = std::min(c0, c), r0 = std::min(r0, r), c1 = std::max(c1, c),
                    r1 = std::max(r1, r);
                }
            }
        }
        ASSERT_TRUE(e.hasBlocks);
        EXPECT_TRUE(e.complete);
        EXPECT_EQ(red, e.failing);
        EXPECT_EQ(std::to_string(c0) + ":" + std::to_string(r0) + ":" + std::to_string(c1) + ":" +
                      std::to_string(r1),
                  e.rect);
    }
}

// ---- Pictures written whole ------------------------------------------------
//
// The pictures go to a small file system of their own: a tmpfs mounted in a
// user and mount namespace (unshare -rm), read-only or of a few hundred KiB,
// whose content is copied out when the tool has ended. Where the system lets
// no user mount one, a full disk is stood in for by a cap on the size of
// every file the tool writes (RLIMIT_FSIZE): a write past it fails as on a
// full disk, part way through a picture; a read-only one by a folder without
// write permission (not for root, who writes anyway: skipped then).

std::vector<std::string> FilesIn(const std::string& folder)
{
    std::vector<std::string> names;
    if (DIR* d = ::opendir(folder.c_str())) {
        while (dirent* e = ::readdir(d)) {
            std::string n = e->d_name;
            if (n != "." && n != "..")
                names.push_back(n);
        }
        ::closedir(d);
    }
    std::sort(names.begin(), names.end());
    return names;
}

// The tool with its arguments ("@fs" for the small file system's folder) on
// a tmpfs of `kib` KiB; what it holds at the end is copied to `copy`.
// Returns false when no tmpfs can be mounted here.
bool RunOnSmallFileSystem(const TempDir& dir, size_t kib, bool readOnly,
                          std::vector<std::string> args, const std::string& copy, RunResult& result)
{
    const std::string mount = dir.File("fs");
    ::mkdir(mount.c_str(), 0755);
    ::mkdir(copy.c_str(), 0755);
    const std::string script =
        "mount -t tmpfs -o size=" + std::to_string(kib) + "k" + (readOnly ? ",ro" : "") +
        " kest-test \"$0\" || exit 97; out=$1; shift; \"$@\"; rc=$?; cp -a \"$0\"/. \"$out\"; "
        "exit $rc";
    std::vector<std::string> argv = {"unshare", "-rm", "sh", "-c",
                                     script,    mount, copy, KEST_MOTION_TOOL};
    for (const std::string& a : tool_test::InFolder(args, dir.path))
        argv.push_back(a.find("@fs") == 0 ? mount + a.substr(3) : a);
    result = tool_test::RunProgram(argv);
    return result.exitCode != 97 && result.exitCode != 127 &&
           result.err.find("unshare:") == std::string::npos;
}

uint64_t SummaryNumber(const std::string& out, const std::string& key)
{
    double value = -1;
    size_t at = out.find("{\"summary\":{\"input\":");
    if (at != std::string::npos)
        tool_test::FindNumber(out.substr(at), key, value);
    return value < 0 ? UINT64_MAX : uint64_t(value);
}

// A full disk: the pictures that fit are whole PNGs, the others are not
// there at all (no truncated file, no temporary one), and the run fails
// once the scan has ended, with the count in the summary.
TEST(ToolPictures, AFullDiskLeavesOnlyWholePicturesAndFailsTheRun)
{
    TempDir dir;
    const std::string copy = dir.File("copy");
    const std::vector<std::string> args = {"--demo",    "--quiet",    "--snapshots",
                                           "@fs/shots", "--timeline", "@fs/timeline.png"};
    RunResult r;
    std::string shots = copy + "/shots", timeline = copy + "/timeline.png";
    if (!RunOnSmallFileSystem(dir, 256, false, args, copy, r)) {
        std::vector<std::string> direct = {KEST_MOTION_TOOL, "--demo",     "--quiet", "--snapshots",
                                           copy + "/shots",  "--timeline", timeline};
        r = tool_test::RunProgram(direct, "/dev/null", 100000);
    }
    EXPECT_EQ(r.exitCode, 1) << r.err;
    EXPECT_NE(r.err.find("cannot write"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("picture(s) could not be written"), std::string::npos) << r.err;
    // Three motion starts and the timeline.
    const uint64_t written = SummaryNumber(r.out, "pictures_written");
    const uint64_t failed = SummaryNumber(r.out, "pictures_failed");
    EXPECT_GE(failed, 1u) << r.out;
    EXPECT_EQ(written + failed, 4u) << r.out;
    uint64_t whole = 0;
    for (const std::string& name : FilesIn(shots)) {
        Picture p;
        EXPECT_TRUE(name.size() > 4 && name.compare(name.size() - 4, 4, ".png") == 0) << name;
        EXPECT_TRUE(ReadPng(shots + "/" + name, p)) << name << " is not a whole PNG";
        whole += p.width == 640 ? 1 : 0;
    }
    for (const std::string& name : FilesIn(copy)) {
        EXPECT_TRUE(name == "shots" || name == "timeline.png") << name << " left behind";
        if (name == "timeline.png") {
            Picture p;
            EXPECT_TRUE(ReadPng(timeline, p)) << "the timeline is not a whole PNG";
            whole += p.width == 1000 ? 1 : 0;
        }
    }
    EXPECT_EQ(whole, written);
}

// Outputs that cannot be written are found before the input is opened: the
// run stops with a message that names the option, and nothing is decoded.
TEST(ToolPictures, OutputsThatCannotBeWrittenAreRefusedBeforeTheInputIsRead)
{
    struct Case {
        std::vector<std::string> args;
        const char* message;
    } cases[] = {
        {{"--snapshots", "@fs/shots"}, "--snapshots: cannot create '@fs/shots': "},
        {{"--snapshots", "@fs"}, "--snapshots: cannot write in '@fs': "},
        {{"--timeline", "@fs/timeline.svg"}, "--timeline: cannot write in '@fs': "},
        {{"--preview", "@fs/preview.png"}, "--preview: cannot write in '@fs': "},
        {{"--heatmap", "@fs/heat.png"}, "--heatmap: cannot write in '@fs': "},
    };
    for (const Case& c : cases) {
        TempDir dir;
        std::vector<std::string> args = {"--demo"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        RunResult r;
        std::string fs = dir.File("fs");
        if (!RunOnSmallFileSystem(dir, 64, true, args, dir.File("copy"), r)) {
            if (::geteuid() == 0)
                GTEST_SKIP() << "no tmpfs can be mounted, and root writes in any folder";
            ::mkdir(fs.c_str(), 0555);
            for (std::string& a : args)
                if (a.find("@fs") == 0)
                    a = fs + a.substr(3);
            r = RunTool(args);
        }
        std::string message = c.message;
        for (size_t at; (at = message.find("@fs")) != std::string::npos;)
            message.replace(at, 3, fs);
        EXPECT_EQ(r.exitCode, 1) << r.err;
        EXPECT_NE(r.err.find(message), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("kest-motion demo:"), std::string::npos)
            << "the input was opened first: " << r.err;
        EXPECT_EQ(r.out, "") << "frames were fed";
    }
}

// ---- --heatmap and calibrate ----

// The heatmap's panel: the first frame under the caption band, the block of
// 16x16 pixels at (column, row) centred at this pixel.
const uint8_t* BlockCentre(const tool_test::Picture& picture, uint32_t column, uint32_t row)
{
    const uint32_t caption = 28;
    return picture.At(16 * column + 8, caption + 16 * row + 8);
}

bool Reddish(const uint8_t* p)
{
    return p[0] > p[1] + 40 && p[0] > p[2] + 40;
}

bool Grey(const uint8_t* p)
{
    return std::abs(int(p[0]) - int(p[1])) < 8 && std::abs(int(p[1]) - int(p[2])) < 8;
}

// The square crosses block rows 2 and 3 from the left edge to column 6:
// those blocks are red, every other block the frame's own grey.
TEST(ToolPictures, HeatmapShowsWhereTheBlocksFailed)
{
    TempDir dir;
    WriteFile(dir.File("in"), Stream(MovingSquare, 100));
    RunResult r = RunTool({"--raw", "--size", "128x96", "--heatmap", dir.File("heat.png"),
                           "--region", "interval=200,hold=1", dir.File("in")});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NE(r.err.find("heatmap in " + dir.File("heat.png")), std::string::npos) << r.err;
    tool_test::Picture picture;
    ASSERT_TRUE(tool_test::ReadPng(dir.File("heat.png"), picture));
    for (uint32_t column = 0; column < 6; ++column)
        EXPECT_TRUE(Reddish(BlockCentre(picture, column, 3))) << "column " << column;
    for (uint32_t column = 0; column < 8; ++column) {
        EXPECT_TRUE(Grey(BlockCentre(picture, column, 0))) << "column " << column;
        EXPECT_TRUE(Grey(BlockCentre(picture, column, 5))) << "column " << column;
    }
}

// A block whose picture is new every frame (a screen), and one where cells
// of 4 x 4 pixels, some brighter and some darker by 13 levels, light up in
// every odd frame (a sign's lamps): frame n.
uint8_t Busy(uint32_t x, uint32_t y, uint32_t n)
{
    if (x / 16 == 1 && y / 16 == 1)
        return static_cast<uint8_t>((x * 2654435761u ^ y * 40503u ^ n * 2246822519u) >> 24);
    if (x / 16 == 5 && y / 16 == 3 && n % 2 == 1) {
        const bool up = (((x / 4) * 2654435761u ^ (y / 4) * 40503u) >> 7) & 1;
        return static_cast<uint8_t>(Texture(x, y, n) + (up ? 13 : -13));
    }
    return Texture(x, y, n);
}

// calibrate ignores the screen's block and raises the lamps' threshold; with
// its map the same footage is no motion, and the picture shows both.
TEST(ToolPictures, CalibrateRaisesAndIgnoresTheBlocksThatFail)
{
    TempDir dir;
    WriteFile(dir.File("in"), Stream(Busy, 100));
    const std::vector<std::string> input = {
        "--raw", "--size", "128x96", "--region", "interval=200,hold=1", dir.File("in")};
    RunResult before = RunTool(input);
    ASSERT_EQ(before.exitCode, 0) << before.err;
    EXPECT_FALSE(ParseEvents(before.out).empty());
    std::vector<std::string> calibrate = {"calibrate", "--output", dir.File("busy.map")};
    calibrate.insert(calibrate.end(), input.begin(), input.end());
    RunResult r = RunTool(calibrate);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    const std::string map = tool_test::ReadFile(dir.File("busy.map"));
    std::vector<std::vector<std::string>> rows;
    for (size_t at = 0; at < map.size();) {
        const size_t end = map.find('\n', at);
        const std::string line = map.substr(at, end - at);
        at = end + 1;
        if (line.empty() || line[0] == '#')
            continue;
        std::vector<std::string> entries;
        for (size_t p = 0; p < line.size();) {
            const size_t space = line.find(' ', p);
            entries.push_back(line.substr(p, space == std::string::npos ? space : space - p));
            p = space == std::string::npos ? line.size() : space + 1;
        }
        rows.push_back(entries);
    }
    ASSERT_EQ(rows.size(), 6u) << map;
    for (uint32_t row = 0; row < 6; ++row) {
        ASSERT_EQ(rows[row].size(), 8u) << map;
        for (uint32_t column = 0; column < 8; ++column) {
            const std::string& entry = rows[row][column];
            if (row == 1 && column == 1)
                EXPECT_EQ(entry, "-") << map;
            else if (row == 3 && column == 5)
                EXPECT_TRUE(entry == "2/12" || entry == "2/16") << map;
            else
                EXPECT_EQ(entry, "2") << "block " << column << "," << row << "\n" << map;
        }
    }
    EXPECT_NE(map.find("# kest-motion calibrate"), std::string::npos) << map;
    std::vector<std::string> calibrated = input;
    calibrated[4] += ",map=" + dir.File("busy.map");
    RunResult after = RunTool(calibrated);
    ASSERT_EQ(after.exitCode, 0) << after.err;
    EXPECT_TRUE(ParseEvents(after.out).empty()) << after.out;
    tool_test::Picture picture;
    ASSERT_TRUE(tool_test::ReadPng(dir.File("busy.png"), picture));
    const uint8_t* ignored = BlockCentre(picture, 1, 1);
    const uint8_t* raised = BlockCentre(picture, 5, 3);
    EXPECT_TRUE(ignored[2] > ignored[0] + 15 && ignored[2] > ignored[1] + 15) << "dark blue";
    EXPECT_TRUE(raised[0] > raised[2] + 40 && raised[1] > raised[2] + 20) << "yellow";
    EXPECT_TRUE(Grey(BlockCentre(picture, 0, 0)));
}

} // namespace
