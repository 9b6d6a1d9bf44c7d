// kest-motion refuses bad options and bad input with a message and an exit
// code, never a crash.
#include <gtest/gtest.h>

#include "tool_run.h"

namespace {

using tool_test::RunResult;
using tool_test::RunTool;
using tool_test::TempDir;
using tool_test::WriteFile;

const int kUsage = 2;
const int kFailure = 1;

// 32x32 frames: 2048 bytes each; with 16x16 blocks a grid of 2x2.
const std::string kSize = "32x32";
const size_t kFrameBytes = 32 * 32 * 2;

struct Case {
    const char* name;
    std::vector<std::string> args; // "@dir" is replaced by the test's folder
    const char* stdinName;         // a file in the folder, or nullptr
    int exitCode;
    const char* message; // expected part of standard error
};

class ToolBadInput : public ::testing::TestWithParam<Case> {
protected:
    void SetUp() override
    {
        WriteFile(dir.File("two-frames"), std::string(2 * kFrameBytes, '\x10'));
        WriteFile(dir.File("truncated"), std::string(2 * kFrameBytes + 100, '\x10'));
        WriteFile(dir.File("empty"), "");
        WriteFile(dir.File("map-short-row"), "2/8 2/8\n2/8\n");
        WriteFile(dir.File("map-bad-entry"), "2/8 x\n2/8 2/8\n");
        WriteFile(dir.File("map-threshold"), "2/8 2/21\n2/8 2/8\n");
        WriteFile(dir.File("map-extra-row"), "2 2\n2 2\n2 2\n");
        ::mkdir(dir.File("folder").c_str(), 0755);
    }
    std::vector<std::string> Expand(const std::vector<std::string>& args) const
    {
        std::vector<std::string> out;
        for (std::string a : args) {
            size_t at = a.find("@dir");
            if (at != std::string::npos)
                a.replace(at, 4, dir.path);
            out.push_back(a);
        }
        return out;
    }
    TempDir dir;
};

TEST_P(ToolBadInput, IsRefusedWithMessage)
{
    const Case& c = GetParam();
    std::string input = c.stdinName ? dir.File(c.stdinName) : "/dev/null";
    RunResult r = RunTool(Expand(c.args), input);
    EXPECT_EQ(r.exitCode, c.exitCode) << r.err;
    std::string message = c.message; // messages name the folder, written @DIR here
    size_t at = message.find("@DIR");
    if (at != std::string::npos)
        message.replace(at, 4, dir.path);
    EXPECT_NE(r.err.find(message), std::string::npos) << "stderr: " << r.err;
    EXPECT_EQ(r.out.find("\"state\""), std::string::npos) << r.out;
}

const std::string F = "@dir/two-frames";

INSTANTIATE_TEST_SUITE_P(
    Cases, ToolBadInput,
    ::testing::Values(
        Case{"NoInput", {"--size", kSize}, nullptr, kUsage, "no input"},
        Case{"UnknownOption", {"--frobnicate", F}, nullptr, kUsage, "--frobnicate: unknown option"},
        Case{"MissingSize", {F}, nullptr, kUsage, "--size: required"},
        Case{"SizeNotPair", {"--size", "32", F}, nullptr, kUsage, "--size: 32"},
        Case{"SizeZero", {"--size", "0x32", F}, nullptr, kUsage, "--size: 0x32"},
        Case{"SizeHuge", {"--size", "40000x32", F}, nullptr, kUsage, "--size: 40000x32"},
        Case{"SizeOddWidth", {"--size", "33x32", F}, nullptr, kUsage, "--size: YUY2"},
        Case{"SizeValueMissing", {F, "--size"}, nullptr, kUsage, "--size: missing value"},
        Case{
            "PitchTooSmall", {"--size", kSize, "--pitch", "60", F}, nullptr, kUsage, "--pitch: 60"},
        Case{"PitchNotNumber",
             {"--size", kSize, "--pitch=wide", F},
             nullptr,
             kUsage,
             "--pitch: wide"},
        Case{"FpsZero", {"--size", kSize, "--fps", "0", F}, nullptr, kUsage, "--fps: 0"},
        Case{"FpsNaN", {"--size", kSize, "--fps", "nan", F}, nullptr, kUsage, "--fps: nan"},
        Case{
            "SpeedNegative", {"--size", kSize, "--speed", "-1", F}, nullptr, kUsage, "--speed: -1"},
        Case{"RegionUnknownKey",
             {"--size", kSize, "--region", "id=1,colour=red", F},
             nullptr,
             kUsage,
             "--region: unknown key 'colour'"},
        Case{"RegionNotKeyValue",
             {"--size", kSize, "--region", "id=1,hold", F},
             nullptr,
             kUsage,
             "--region: 'hold': expected key=value"},
        Case{"RegionEmpty", {"--size", kSize, "--region=", F}, nullptr, kUsage, "--region: empty"},
        Case{"RegionId",
             {"--size", kSize, "--region", "id=x", F},
             nullptr,
             kUsage,
             "--region: id=x"},
        Case{"RegionInterval",
             {"--size", kSize, "--region", "interval=1001", F},
             nullptr,
             kUsage,
             "--region: interval=1001"},
        Case{"RegionHoldZero",
             {"--size", kSize, "--region", "hold=0", F},
             nullptr,
             kUsage,
             "--region: hold=0"},
        Case{"RegionHoldHigh",
             {"--size", kSize, "--region", "hold=31", F},
             nullptr,
             kUsage,
             "--region: hold=31"},
        Case{"RegionBlockNot16",
             {"--size", kSize, "--region", "block=20x16", F},
             nullptr,
             kUsage,
             "--region: block=20x16"},
        Case{"RegionRadius",
             {"--size", kSize, "--region", "radius=40", F},
             nullptr,
             kUsage,
             "--region: radius=40"},
        Case{"RegionThreshold",
             {"--size", kSize, "--region", "threshold=21", F},
             nullptr,
             kUsage,
             "--region: threshold=21"},
        Case{"RegionRectSyntax",
             {"--size", kSize, "--region", "rect=0:0:1", F},
             nullptr,
             kUsage,
             "--region: rect=0:0:1"},
        Case{"RegionRectReversed",
             {"--size", kSize, "--region", "rect=1:0:0:1", F},
             nullptr,
             kUsage,
             "--region: rect=1:0:0:1"},
        Case{"RegionRectOutside",
             {"--size", kSize, "--region", "rect=0:0:2:1", F},
             nullptr,
             kUsage,
             "--region id=1: rect reaches past the grid of 2x2 blocks"},
        Case{"RegionBlockTooBig",
             {"--size", kSize, "--region", "block=48x16", F},
             nullptr,
             kUsage,
             "--region id=1: block 48x16 leaves no whole block"},
        Case{"RegionFour",
             {"--size", kSize, "--region", "id=1", "--region", "id=2", "--region", "id=3",
              "--region", "id=4", F},
             nullptr,
             kUsage,
             "--region: at most three regions"},
        Case{"RegionSameId",
             {"--size", kSize, "--region", "id=5", "--region", "id=5", F},
             nullptr,
             kUsage,
             "--region: id=5 is given twice"},
        Case{"MapMissing",
             {"--size", kSize, "--region", "map=@dir/nothing", F},
             nullptr,
             kUsage,
             "--region id=1: map=@DIR/nothing: cannot open"},
        Case{"MapShortRow",
             {"--size", kSize, "--region", "map=@dir/map-short-row", F},
             nullptr,
             kUsage,
             "line 2: 1 entries, the grid has 2 block columns"},
        Case{"MapBadEntry",
             {"--size", kSize, "--region", "map=@dir/map-bad-entry", F},
             nullptr,
             kUsage,
             "line 1: 'x': expected R/T"},
        Case{"MapThreshold",
             {"--size", kSize, "--region", "map=@dir/map-threshold", F},
             nullptr,
             kUsage,
             "line 1: '2/21'"},
        Case{"MapExtraRow",
             {"--size", kSize, "--region", "map=@dir/map-extra-row", F},
             nullptr,
             kUsage,
             "line 3: more than 2 block rows"},
        Case{"DemoWithInput", {"--demo", F}, nullptr, kUsage, "--demo: takes no input"},
        Case{"DemoWithSize", {"--demo", "--size", kSize}, nullptr, kUsage, "--size: the demo"},
        Case{"TwoInputs", {"--size", kSize, F, F}, nullptr, kUsage, "only one input"},
        Case{"MissingFile",
             {"--size", kSize, "@dir/absent"},
             nullptr,
             kFailure,
             "cannot open '@DIR/absent': No such file"},
        Case{"Directory", {"--size", kSize, "@dir/folder"}, nullptr, kFailure, "it is a directory"},
        Case{"FileTruncated",
             {"--size", kSize, "@dir/truncated"},
             nullptr,
             kFailure,
             "holds 4196 bytes, not a whole number of 2048-byte frames"},
        Case{"FileWrongSize",
             {"--size", "64x64", F},
             nullptr,
             kFailure,
             "holds 4096 bytes, not a whole number of 8192-byte frames"},
        Case{"FileWrongPitch",
             {"--size", kSize, "--pitch", "96", F},
             nullptr,
             kFailure,
             "not a whole number of 3072-byte frames"},
        Case{"FileEmpty", {"--size", kSize, "@dir/empty"}, nullptr, kFailure, "holds 0 bytes"},
        Case{"StdinTruncated",
             {"--size", kSize, "--speed", "0", "-"},
             "truncated",
             kFailure,
             "standard input ends inside frame 2: 100 of 2048 bytes"},
        Case{"StdinEmpty",
             {"--size", kSize, "-"},
             "empty",
             kFailure,
             "standard input holds no frame"}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

TEST(ToolRuns, HelpPrintsUsage)
{
    RunResult r = RunTool({"--help"});
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_NE(r.out.find("usage: kest-motion"), std::string::npos);
    EXPECT_NE(r.out.find("--region"), std::string::npos);
}

TEST(ToolRuns, GoodStreamGivesSummaryPerRegion)
{
    TempDir dir;
    WriteFile(dir.File("frames"), std::string(3 * kFrameBytes, '\x40'));
    WriteFile(dir.File("map"), "# radius/threshold per block\n2/8 -\n1 0/0\n");
    RunResult r =
        RunTool({"--size", kSize, "--speed", "0", "--region", "id=7,map=" + dir.File("map"),
                 "--region", "id=-3,rect=1:1:1:1,interval=0", "-"},
                dir.File("frames"));
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NE(tool_test::SummaryOf(r.out, 7).find("\"frames_fed\":3"), std::string::npos) << r.out;
    EXPECT_NE(tool_test::SummaryOf(r.out, -3).find("\"frames_fed\":3"), std::string::npos) << r.out;
}

TEST(ToolRuns, StdinTruncatedStillSummarisesTheWholeFrames)
{
    TempDir dir;
    WriteFile(dir.File("frames"), std::string(2 * kFrameBytes + 5, '\x40'));
    RunResult r = RunTool({"--size", kSize, "--speed", "0", "-"}, dir.File("frames"));
    EXPECT_EQ(r.exitCode, kFailure);
    EXPECT_NE(tool_test::SummaryOf(r.out, 1).find("\"frames_fed\":2"), std::string::npos) << r.out;
}

} // namespace
