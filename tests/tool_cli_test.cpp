// kest-motion refuses bad options and bad input with a message and an exit
// code, never a crash.
#include <gtest/gtest.h>

#include "tool_run.h"

namespace {

using tool_test::RunResult;
using tool_test::RunTool;
using tool_test::TempDir;
using tool_test::WriteFile;

// Runs kest-motion with given arguments and input, and checks its exit code and what it prints.
// Two tables of bad runs, one for options and raw input, one for video input, share a pattern: a
// fixture fills a temporary folder with input files, the row's "@dir" becomes that folder, the
// tool runs, and its standard error must contain the row's message. The plain tests at the end
// cover the help, exact frame times, password hashing and the summary of each region, also when
// the input breaks off.
const int kUsage = 2;
// In the tables, 2 goes with a command line that is wrong in itself, a bad region map included. 1
// goes with a well-formed command whose files, folders or input turn out bad, and with listening
// beyond loopback without a secret.
const int kFailure = 1;

// 32x32 frames: 2048 bytes each; with 16x16 blocks a grid of 2x2.
const std::string kSize = "32x32";
// YUY2 takes two bytes a pixel, so a row is 32 * 2 = 64 bytes: --pitch 60 is refused as too small,
// while --pitch 96 makes a frame 96 * 32 = 3072 bytes, which does not divide the 4096 bytes of
// two-frames.
const size_t kFrameBytes = 32 * 32 * 2;

// One bad run and what must come of it. A row should have a single fault, because the message
// checked is that of the fault the tool reports.
struct Case {
    // Becomes the last part of the test's name, so it must be unique in the table and hold nothing
    // but letters, digits and underscores, as GoogleTest demands.
    const char* name;
    std::vector<std::string> args; // "@dir" is replaced by the test's folder
    // With nullptr the tool reads /dev/null, so a run that turns to standard input by mistake
    // meets its end at once and does not hang.
    const char* stdinName;         // a file in the folder, or nullptr
    int exitCode;
    // Matched as a substring, so a row may leave out the parts that do not matter. "@DIR" stands
    // for the folder, and the first one in the message is replaced.
    const char* message; // expected part of standard error
};

// GoogleTest builds a new fixture for each row, so every row has its own folder with the full set
// of files, whether it uses them or not, and rows can run in any order or alone.
class ToolBadInput : public ::testing::TestWithParam<Case> {
protected:
    // A file's content is tied to the numbers in the messages of the rows that name it: changing a
    // length or a line here means changing those rows too.
    void SetUp() override
    {
        // 4096 bytes, two whole frames of 32x32, so a row using that size fails for its option and
        // not for the file. Read as 64x64 the same file is half a frame of 8192 bytes, which
        // FileWrongSize relies on.
        WriteFile(dir.File("two-frames"), std::string(2 * kFrameBytes, '\x10'));
        // 2 * 2048 + 100 = 4196 bytes. As a file it is refused by its length. As standard input
        // the length is not known ahead, so the tool gets through frames 0 and 1 and reports 100
        // of 2048 bytes in frame 2.
        WriteFile(dir.File("truncated"), std::string(2 * kFrameBytes + 100, '\x10'));
        // Serves three rows: a raw file of 0 bytes, a standard input without a frame, and an empty
        // secret for --hash-password.
        WriteFile(dir.File("empty"), "");
        // One time for an input of two frames, which TimesTooFew needs; the comment line must not
        // count as a time. The same file is the one that holds no argon2id hash in
        // HttpSecretFileHoldsNoHash.
        WriteFile(dir.File("times"), "# seconds\n0\n");
        WriteFile(dir.File("bad-times"), "0\n0.1s\n");
        WriteFile(dir.File("map-short-row"), "2/8 2/8\n2/8\n");
        // The bad entry comes second on its line: the message has to quote the entry, 'x', and not
        // the whole line.
        WriteFile(dir.File("map-bad-entry"), "2/8 x\n2/8 2/8\n");
        // The radius is good and the threshold is not: 21 is refused in a map just as threshold=21
        // is in the region's own key.
        WriteFile(dir.File("map-threshold"), "2/8 2/21\n2/8 2/8\n");
        WriteFile(dir.File("map-extra-row"), "2 2\n2 2\n2 2\n");
        // More lines than a map of the largest frame has, comments or not.
        std::string comments;
        // 5000 comments and the two rows make 5002 lines, above the limit of 4096 that the message
        // names. Fewer than 4095 comments would leave the file within it.
        for (int i = 0; i < 5000; ++i)
            comments += "# nothing\n";
        // The map comes first and is complete, so nothing but the number of lines can be the
        // reason for refusing the file.
        WriteFile(dir.File("map-endless-comments"), "2 2\n2 2\n" + comments);
        ::mkdir(dir.File("folder").c_str(), 0755);
        ::mkdir(dir.File("folder.svg").c_str(), 0755);
    }
    // Made with the fixture, before SetUp writes into it, and kept until the fixture goes, after
    // the test body has run the tool.
    TempDir dir;
};

// Checks three things for each row: the exit code, the message, and that no state was reported.
// The checks do not stop at the first failure, so one run shows all that differs.
TEST_P(ToolBadInput, IsRefusedWithMessage)
{
    const Case& c = GetParam();
    // The row's name is completed to a path in the folder here, since it is written without
    // "@dir".
    std::string input = c.stdinName ? dir.File(c.stdinName) : "/dev/null";
    // Puts the folder in place of "@dir" in the arguments; the "@DIR" of the message is replaced
    // separately below.
    RunResult r = RunTool(tool_test::InFolder(c.args, dir.path), input);
    // The tool's standard error goes with a failure, as it usually tells which other fault was met
    // first.
    EXPECT_EQ(r.exitCode, c.exitCode) << r.err;
    std::string message = c.message; // messages name the folder, written @DIR here
    // Many messages have no "@DIR", and then the replacing must be left out: std::string::replace
    // throws when given npos as its position. The 4 in it is the length of "@DIR".
    size_t at = message.find("@DIR");
    if (at != std::string::npos)
        message.replace(at, 4, dir.path);
    EXPECT_NE(r.err.find(message), std::string::npos) << "stderr: " << r.err;
    // A refused run must not have reported any region's state. This holds for StdinTruncated too,
    // where two whole frames, filled with the same byte, come before the break.
    EXPECT_EQ(r.out.find("\"state\""), std::string::npos) << r.out;
}

// The sound input for rows whose fault lies in the options. It is written with "@dir" because the
// table is built before any test has made its folder.
const std::string F = "@dir/two-frames";

// The fault often follows from the 2x2 grid of a 32x32 frame. Blocks are numbered 0 to 1, so
// rect=0:0:2:1 reaches past it; rect=0:0:1:0 covers two blocks, so min-blocks=3 cannot be met; a
// block of 48x16 is wider than the picture. min-blocks=4294967296 is 2^32, which would wrap to 0
// in 32 bits. /dev/zero has no line ends and no end, so those rows finish because the reader
// limits a line's length. Where no id is given, the message says id=1. The lambda after the rows
// names each test.
INSTANTIATE_TEST_SUITE_P(
    Cases, ToolBadInput,
    ::testing::Values(
        Case{"NoInput", {"--raw", "--size", kSize}, nullptr, kUsage, "no input"},
        Case{"UnknownOption", {"--frobnicate", F}, nullptr, kUsage, "--frobnicate: unknown option"},
        Case{"SizeWithoutRaw", {"--size", kSize, F}, nullptr, kUsage, "--size: for raw input only"},
        Case{"FpsWithoutRaw", {"--fps", "10", F}, nullptr, kUsage, "--fps: for raw input only"},
        Case{"FpsFractionZero",
             {"--raw", "--size", kSize, "--fps", "30000/0", F},
             nullptr,
             kUsage,
             "--fps: 30000/0"},
        Case{"TimesAndFps",
             {"--raw", "--size", kSize, "--fps", "10", "--times", "@dir/times", F},
             nullptr,
             kUsage,
             "--times: gives every frame's time; give no --fps"},
        Case{"ClockWallForAFile",
             {"--clock", "wall", F},
             nullptr,
             kUsage,
             "--clock wall: for live sources only"},
        Case{"ClockUnknown",
             {"--clock", "sun", "udp://127.0.0.1:9"},
             nullptr,
             kUsage,
             "--clock: sun: expected media or wall"},
        Case{"SpeedForALiveSource",
             {"--speed", "2", "udp://127.0.0.1:9"},
             nullptr,
             kUsage,
             "--speed: a live source is fed as its frames arrive"},
        Case{"RetriesRange", {"--retries", "1001", F}, nullptr, kUsage, "--retries: 1001"},
        Case{"StallRange", {"--stall", "0", F}, nullptr, kUsage, "--stall: 0"},
        Case{"RawWithVideoOption",
             {"--raw", "--size", kSize, "--threads", "2", F},
             nullptr,
             kUsage,
             "--raw: --format, --input-option, --threads"},
        Case{"InputOptionNotKeyValue",
             {"--input-option", "framerate", F},
             nullptr,
             kUsage,
             "--input-option: 'framerate': expected KEY=VALUE"},
        Case{"PreviewNotPng", {"--preview", "x.jpg", F}, nullptr, kUsage, "--preview: x.jpg"},
        Case{"TimelineFolderMissing",
             {"--timeline", "@dir/nothing/timeline.png", F},
             nullptr,
             kFailure,
             "--timeline: cannot write in '@DIR/nothing': No such file or directory"},
        Case{"TimelineFolderIsAFile",
             {"--timeline", "@dir/two-frames/timeline.png", F},
             nullptr,
             kFailure,
             "--timeline: cannot write in '@DIR/two-frames': Not a directory"},
        Case{"TimelineIsAFolder",
             {"--timeline", "@dir/folder.svg", F},
             nullptr,
             kFailure,
             "--timeline: '@DIR/folder.svg' is a folder"},
        Case{"TimelineNotPngOrSvg",
             {"--timeline", "x.pdf", F},
             nullptr,
             kUsage,
             "--timeline: x.pdf"},
        Case{"MissingSize", {"--raw", F}, nullptr, kUsage, "--size: required with --raw"},
        Case{"SizeNotPair", {"--raw", "--size", "32", F}, nullptr, kUsage, "--size: 32"},
        Case{"SizeZero", {"--raw", "--size", "0x32", F}, nullptr, kUsage, "--size: 0x32"},
        Case{"SizeHuge", {"--raw", "--size", "40000x32", F}, nullptr, kUsage, "--size: 40000x32"},
        Case{"SizeOddWidth", {"--raw", "--size", "33x32", F}, nullptr, kUsage, "--size: YUY2"},
        Case{"SizeValueMissing", {"--raw", F, "--size"}, nullptr, kUsage, "--size: missing value"},
        Case{"PitchTooSmall",
             {"--raw", "--size", kSize, "--pitch", "60", F},
             nullptr,
             kUsage,
             "--pitch: 60"},
        Case{"PitchNotNumber",
             {"--raw", "--size", kSize, "--pitch=wide", F},
             nullptr,
             kUsage,
             "--pitch: wide"},
        Case{"FpsZero", {"--raw", "--size", kSize, "--fps", "0", F}, nullptr, kUsage, "--fps: 0"},
        Case{
            "FpsNaN", {"--raw", "--size", kSize, "--fps", "nan", F}, nullptr, kUsage, "--fps: nan"},
        Case{"SpeedNegative",
             {"--raw", "--size", kSize, "--speed", "-1", F},
             nullptr,
             kUsage,
             "--speed: -1"},
        Case{"RegionUnknownKey",
             {"--raw", "--size", kSize, "--region", "id=1,colour=red", F},
             nullptr,
             kUsage,
             "--region: unknown key 'colour'"},
        Case{"RegionNotKeyValue",
             {"--raw", "--size", kSize, "--region", "id=1,hold", F},
             nullptr,
             kUsage,
             "--region: 'hold': expected key=value"},
        Case{"RegionEmpty",
             {"--raw", "--size", kSize, "--region=", F},
             nullptr,
             kUsage,
             "--region: empty"},
        Case{"RegionId",
             {"--raw", "--size", kSize, "--region", "id=x", F},
             nullptr,
             kUsage,
             "--region: id=x"},
        Case{"RegionInterval",
             {"--raw", "--size", kSize, "--region", "interval=1001", F},
             nullptr,
             kUsage,
             "--region: interval=1001"},
        Case{"RegionHoldZero",
             {"--raw", "--size", kSize, "--region", "hold=0", F},
             nullptr,
             kUsage,
             "--region: hold=0"},
        Case{"RegionHoldHigh",
             {"--raw", "--size", kSize, "--region", "hold=31", F},
             nullptr,
             kUsage,
             "--region: hold=31"},
        Case{"RegionBlockNot16",
             {"--raw", "--size", kSize, "--region", "block=20x16", F},
             nullptr,
             kUsage,
             "--region: block=20x16"},
        Case{"RegionRadius",
             {"--raw", "--size", kSize, "--region", "radius=40", F},
             nullptr,
             kUsage,
             "--region: radius=40"},
        Case{"RegionThreshold",
             {"--raw", "--size", kSize, "--region", "threshold=21", F},
             nullptr,
             kUsage,
             "--region: threshold=21"},
        Case{"RegionRectSyntax",
             {"--raw", "--size", kSize, "--region", "rect=0:0:1", F},
             nullptr,
             kUsage,
             "--region: rect=0:0:1"},
        Case{"RegionRectReversed",
             {"--raw", "--size", kSize, "--region", "rect=1:0:0:1", F},
             nullptr,
             kUsage,
             "--region: rect=1:0:0:1"},
        Case{"RegionRectOutside",
             {"--raw", "--size", kSize, "--region", "rect=0:0:2:1", F},
             nullptr,
             kUsage,
             "--region id=1: rect reaches past the grid of 2x2 blocks"},
        Case{"RegionBlockTooBig",
             {"--raw", "--size", kSize, "--region", "block=48x16", F},
             nullptr,
             kUsage,
             "--region id=1: block 48x16 leaves no whole block"},
        Case{"RegionEdgeNotSwitch",
             {"--raw", "--size", kSize, "--region", "edge=yes", F},
             nullptr,
             kUsage,
             "--region: edge=yes: expected on or off"},
        Case{"RegionLightNotSwitch",
             {"--raw", "--size", kSize, "--region", "light=1", F},
             nullptr,
             kUsage,
             "--region: light=1: expected on or off"},
        Case{"RegionEveryBlockNotSwitch",
             {"--raw", "--size", kSize, "--region", "every-block=", F},
             nullptr,
             kUsage,
             "--region: every-block=: expected on or off"},
        Case{"RegionMinBlocksZero",
             {"--raw", "--size", kSize, "--region", "min-blocks=0", F},
             nullptr,
             kUsage,
             "--region: min-blocks=0: expected a number of blocks from 1"},
        Case{"RegionMinBlocksHuge",
             {"--raw", "--size", kSize, "--region", "min-blocks=4294967296", F},
             nullptr,
             kUsage,
             "--region: min-blocks=4294967296"},
        Case{"RegionMinBlocksAboveTested",
             {"--raw", "--size", kSize, "--region", "rect=0:0:1:0,min-blocks=3", F},
             nullptr,
             kUsage,
             "--region id=1: min-blocks=3 is more than the 2 blocks the region tests"},
        Case{"RegionMinDuration",
             {"--raw", "--size", kSize, "--region", "min-duration=60001", F},
             nullptr,
             kUsage,
             "--region: min-duration=60001: expected milliseconds from 0 to 60000"},
        Case{"ExactWithADecidingKey",
             {"--raw", "--size", kSize, "--exact", "--region", "id=4,hold=3,light=on", F},
             nullptr,
             kUsage,
             "--exact: every region decides by the library's contract; --region id=4 gives "
             "light=on"},
        Case{"SnapshotsWithoutEveryBlock",
             {"--raw", "--size", kSize, "--snapshots", "@dir/shots", "--region", "every-block=off",
              F},
             nullptr,
             kUsage,
             "--snapshots: draws every failing block; --region id=1 gives every-block=off"},
        Case{"PreviewWithoutEveryBlock",
             {"--raw", "--size", kSize, "--preview", "@dir/p.png", "--region",
              "id=2,every-block=off", F},
             nullptr,
             kUsage,
             "--preview: draws every failing block; --region id=2 gives every-block=off"},
        Case{"HttpWithoutEveryBlock",
             {"--raw", "--size", kSize, "--http", "127.0.0.1:0", "--region", "every-block=off", F},
             nullptr,
             kUsage,
             "--http: draws every failing block; --region id=1 gives every-block=off"},
        Case{"HttpNoPort",
             {"--raw", "--size", kSize, "--http", "localhost", F},
             nullptr,
             kUsage,
             "--http: 'localhost': expected [ADDRESS:]PORT"},
        Case{"HttpPortTooLarge",
             {"--raw", "--size", kSize, "--http", "127.0.0.1:65536", F},
             nullptr,
             kUsage,
             "--http: '127.0.0.1:65536': the port must be a number from 0 to 65535"},
        Case{"HttpBareIpv6",
             {"--raw", "--size", kSize, "--http", "::1:8080", F},
             nullptr,
             kUsage,
             "an IPv6 address goes in brackets"},
        Case{"HttpWithPreview",
             {"--raw", "--size", kSize, "--http", "127.0.0.1:0", "--preview", "@dir/p.png", F},
             nullptr,
             kUsage,
             "--http: --preview draws the first frame and exits"},
        Case{"HttpSaveWithoutHttp",
             {"--raw", "--size", kSize, "--http-save", "@dir", F},
             nullptr,
             kUsage,
             "--http-save: for the web page only (with --http)"},
        Case{"HttpSecretWithoutHttp",
             {"--raw", "--size", kSize, "--http-secret-hash", "@dir/times", F},
             nullptr,
             kUsage,
             "--http-secret-hash: for the web page only (with --http)"},
        Case{"HttpBeyondLoopbackWithoutSecret",
             {"--raw", "--size", kSize, "--http", "0.0.0.0:0", F},
             nullptr,
             kFailure,
             "--http: listening on 0.0.0.0 needs a password or token"},
        Case{"HttpSecretFileHoldsNoHash",
             {"--raw", "--size", kSize, "--http", "0.0.0.0:0", "--http-secret-hash", "@dir/times",
              F},
             nullptr,
             kFailure,
             "--http-secret-hash: '@DIR/times' holds no argon2id hash"},
        Case{"HttpSecretFileMissing",
             {"--raw", "--size", kSize, "--http", "127.0.0.1:0", "--http-secret-hash",
              "@dir/nothing", F},
             nullptr,
             kFailure,
             "--http-secret-hash: cannot read a hash from '@DIR/nothing'"},
        Case{"HashPasswordTakesNothingElse",
             {"--hash-password", F},
             nullptr,
             kUsage,
             "--hash-password: reads the secret from standard input and takes nothing else"},
        Case{"HashPasswordOfNothing",
             {"--hash-password"},
             "empty",
             kUsage,
             "--hash-password: the secret read is empty"},
        Case{"RegionFour",
             {"--raw", "--size", kSize, "--region", "id=1", "--region", "id=2", "--region", "id=3",
              "--region", "id=4", F},
             nullptr,
             kUsage,
             "--region: at most 3 regions"},
        Case{"RegionSameId",
             {"--raw", "--size", kSize, "--region", "id=5", "--region", "id=5", F},
             nullptr,
             kUsage,
             "--region: id=5 is given twice"},
        Case{"MapMissing",
             {"--raw", "--size", kSize, "--region", "map=@dir/nothing", F},
             nullptr,
             kUsage,
             "--region id=1: map=@DIR/nothing: cannot open"},
        Case{"MapShortRow",
             {"--raw", "--size", kSize, "--region", "map=@dir/map-short-row", F},
             nullptr,
             kUsage,
             "line 2: 1 entries, the grid has 2 block columns"},
        Case{"MapBadEntry",
             {"--raw", "--size", kSize, "--region", "map=@dir/map-bad-entry", F},
             nullptr,
             kUsage,
             "line 1: 'x': expected R/T"},
        Case{"MapThreshold",
             {"--raw", "--size", kSize, "--region", "map=@dir/map-threshold", F},
             nullptr,
             kUsage,
             "line 1: '2/21'"},
        Case{"MapExtraRow",
             {"--raw", "--size", kSize, "--region", "map=@dir/map-extra-row", F},
             nullptr,
             kUsage,
             "line 3: more than 2 block rows"},
        Case{"MapEndlessLine",
             {"--raw", "--size", kSize, "--region", "id=3,map=/dev/zero", F},
             nullptr,
             kUsage,
             "--region id=3: map=/dev/zero: line 1 is longer than 16384 bytes"},
        Case{"MapEndlessLines",
             {"--raw", "--size", kSize, "--region", "map=@dir/map-endless-comments", F},
             nullptr,
             kUsage,
             "--region id=1: map=@DIR/map-endless-comments: more than 4096 lines"},
        Case{"MapFolder",
             {"--raw", "--size", kSize, "--region", "map=@dir/folder", F},
             nullptr,
             kUsage,
             "--region id=1: map=@DIR/folder: cannot read: Is a directory"},
        Case{"DemoWithInput", {"--demo", F}, nullptr, kUsage, "--demo: takes no input"},
        Case{"DemoWithSize", {"--demo", "--size", kSize}, nullptr, kUsage, "--size: the demo"},
        Case{"TwoInputs", {"--raw", "--size", kSize, F, F}, nullptr, kUsage, "only one input"},
        Case{"RawMissingFile",
             {"--raw", "--size", kSize, "@dir/absent"},
             nullptr,
             kFailure,
             "cannot open '@DIR/absent': No such file"},
        Case{"RawDirectory",
             {"--raw", "--size", kSize, "@dir/folder"},
             nullptr,
             kFailure,
             "it is a directory"},
        Case{"TimesBadLine",
             {"--raw", "--size", kSize, "--times", "@dir/bad-times", F},
             nullptr,
             kFailure,
             "line 2: '0.1s': expected seconds"},
        Case{"TimesEndlessLine",
             {"--raw", "--size", kSize, "--times", "/dev/zero", F},
             nullptr,
             kFailure,
             "--times: /dev/zero: line 1 is longer than 4096 bytes"},
        Case{"TimesTooFew",
             {"--raw", "--size", kSize, "--times", "@dir/times", F},
             nullptr,
             kFailure,
             "holds 1 times; the input has more frames"},
        Case{"FileTruncated",
             {"--raw", "--size", kSize, "@dir/truncated"},
             nullptr,
             kFailure,
             "holds 4196 bytes, not a whole number of 2048-byte frames"},
        Case{"FileWrongSize",
             {"--raw", "--size", "64x64", F},
             nullptr,
             kFailure,
             "holds 4096 bytes, not a whole number of 8192-byte frames"},
        Case{"FileWrongPitch",
             {"--raw", "--size", kSize, "--pitch", "96", F},
             nullptr,
             kFailure,
             "not a whole number of 3072-byte frames"},
        Case{"FileEmpty",
             {"--raw", "--size", kSize, "@dir/empty"},
             nullptr,
             kFailure,
             "holds 0 bytes"},
        Case{"StdinTruncated",
             {"--raw", "--size", kSize, "--speed", "0", "-"},
             "truncated",
             kFailure,
             "standard input ends inside frame 2: 100 of 2048 bytes"},
        Case{"HeatmapNotPng",
             {"--raw", "--size", kSize, "--heatmap", "@dir/heat.jpg", F},
             nullptr,
             kUsage,
             "--heatmap: @DIR/heat.jpg: expected a file name ending in .png"},
        Case{"HeatmapWithoutEveryBlock",
             {"--raw", "--size", kSize, "--heatmap", "@dir/heat.png", "--region",
              "id=1,every-block=off", F},
             nullptr,
             kUsage,
             "--heatmap: draws every failing block; --region id=1 gives every-block=off"},
        Case{"CalibrateTwoRegions",
             {"calibrate", "--raw", "--size", kSize, "--region", "id=1", "--region", "id=2", F},
             nullptr,
             kUsage,
             "calibrate: measures one region"},
        Case{"CalibrateDemo", {"calibrate", "--demo"}, nullptr, kUsage, "give no --demo"},
        Case{"CalibrateWithPictures",
             {"calibrate", "--raw", "--size", kSize, "--timeline", "@dir/t.png", F},
             nullptr,
             kUsage,
             "calibrate: writes its own picture"},
        Case{"CalibratePictureNotPng",
             {"calibrate", "--raw", "--size", kSize, "--picture", "@dir/p.svg", F},
             nullptr,
             kUsage,
             "--picture: @DIR/p.svg: expected a file name ending in .png"},
        Case{"CalibrateStdin",
             {"calibrate", "--raw", "--size", kSize, "-"},
             "two-frames",
             kUsage,
             "reads its input more than once: give a file, not '-'"},
        Case{"NoiseFloorRange",
             {"--raw", "--size", kSize, "--region", "noise-floor=33", F},
             nullptr,
             kUsage,
             "--region: noise-floor=33: expected levels from 0 to 32"},
        Case{"ShakeRange",
             {"--raw", "--size", kSize, "--region", "shake=9", F},
             nullptr,
             kUsage,
             "--region: shake=9: expected half-scale samples from 0 to 8"},
        Case{"SpecksRange",
             {"--raw", "--size", kSize, "--region", "specks=17", F},
             nullptr,
             kUsage,
             "--region: specks=17: expected sixteenths of the blocks from 0 to 16"},
        Case{"ExactWithAnOutdoorKey",
             {"--raw", "--size", kSize, "--exact", "--region", "mean=on", F},
             nullptr,
             kUsage,
             "--exact: every region decides by the library's contract; --region id=1 gives "
             "mean=on"},
        Case{"StdinEmpty",
             {"--raw", "--size", kSize, "-"},
             "empty",
             kFailure,
             "standard input holds no frame"}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

// Bad video input: every row ends with a message that says what is wrong and
// exit status 1, in bounded time (a URL that does not answer is retried twice).
struct VideoCase {
    // Used as the end of the test's name, under the same limits as in Case: unique in this table,
    // and made of letters, digits and underscores.
    const char* name;
    // No standard input is chosen for these rows: each one names its source, a file, a folder or a
    // URL, in the arguments.
    std::vector<std::string> args;
    // A row with true is skipped when the clip is not there, so that the rest of the table can run
    // on a machine without it.
    bool needsClip; // the fixture is made from vtest.avi
    // There is no exit code beside it, since the test expects kFailure for the whole table.
    const char* message;
};

// Gives the folder that holds the downloaded clips. The result is a std::string of its own and
// does not point into the environment.
std::string ClipsDir()
{
    // A variable that is set but empty counts as not set; otherwise the clip would be looked for
    // in the root folder.
    const char* dir = std::getenv("KEST_CLIPS_DIR");
    return dir && *dir ? dir : "/var/cache/kest-clips";
}

// 0.1 s of 8 kHz mono silence: a valid file with no video in it.
std::string WaveFile()
{
    // WAVE numbers have their lowest byte first, whatever the machine's own order: 8000 is 0x1F40
    // and becomes the bytes 40 1F 00 00.
    auto u32 = [](uint32_t v) {
        return std::string{char(v), char(v >> 8), char(v >> 16), char(v >> 24)};
    };
    // The same order in two bytes: 16 becomes 10 00.
    auto u16 = [](uint16_t v) { return std::string{char(v), char(v >> 8)}; };
    // 800 samples at 8000 a second last 0.1 s, and at two bytes each they take 1600 bytes.
    const uint32_t samples = 800;
    // The first size counts what follows it: 4 bytes of "WAVE", 24 of the format chunk, 8 of the
    // data chunk's head and 1600 of samples, 1636 in all. The format chunk has 16 bytes: PCM (1),
    // one channel, 8000 samples and 16000 bytes a second, 2 bytes a sample, 16 bits. The sizes
    // must agree, because the row needs a file that opens well and fails for want of a video
    // stream.
    return "RIFF" + u32(36 + 2 * samples) + "WAVEfmt " + u32(16) + u16(1) + u16(1) + u32(8000) +
           u32(16000) + u16(2) + u16(16) + "data" + u32(2 * samples) +
           std::string(2 * samples, '\0');
}

// Holds the video files for one row. The files that need no clip are made in any case; those cut
// or altered from vtest.avi exist when haveClip is true.
class ToolBadVideo : public ::testing::TestWithParam<VideoCase> {
protected:
    // The order matters: the files made from nothing come first, because the function returns
    // early without the clip and the rows that do not need it still run.
    void SetUp() override
    {
        // The same 4096 bytes as in the other fixture, here for the row that reads them as raw
        // 64x64 frames of 8192 bytes.
        WriteFile(dir.File("two-frames"), std::string(2 * kFrameBytes, '\x10'));
        // Plain text under a name that says nothing of video: the tool has to find out from the
        // content that it cannot read it.
        WriteFile(dir.File("notes.txt"), "not a video\n");
        // The name promises a video and the content is missing, so the refusal must come from
        // reading the file.
        WriteFile(dir.File("empty.mp4"), "");
        // Unlike the two files above, this one can be opened and read as media, and so reaches the
        // later check for a video stream.
        WriteFile(dir.File("sound.wav"), WaveFile());
        ::mkdir(dir.File("folder").c_str(), 0755);
        // The whole clip is held in memory, since both files made from it below are edited copies.
        std::string clip = tool_test::ReadFile(ClipsDir() + "/vtest.avi");
        // The size decides, so a download that broke off early counts as missing too. The limit
        // lies well above the 3000000 bytes kept for truncated.avi, which makes sure that the cut
        // really removes something.
        haveClip = clip.size() > 4000000;
        // Leaving here is no failure: the test body skips the rows that need the clip and runs the
        // others.
        if (!haveClip)
            return;
        // The first 3 MB of the clip, cut inside a packet.
        WriteFile(dir.File("truncated.avi"), clip.substr(0, 3000000));
        // The clip with its codec's tag replaced by one no decoder knows.
        for (size_t at = clip.find("div3"); at != std::string::npos && at < 20000;
             at = clip.find("div3", at))
            clip.replace(at, 4, "QZQZ");
        // Both tags are four bytes long, so no offset or size in the file changes. The search
        // stops at byte 20000, which leaves later matches, such as chance ones in the picture
        // data, as they are. It can go on from the same place after each change because "QZQZ"
        // does not contain "div3".
        WriteFile(dir.File("unknown-codec.avi"), clip);
    }
    // One folder for each row, as in the other fixture.
    TempDir dir;
    // Stays false until SetUp has seen a clip of sufficient size.
    bool haveClip = false;
};

// The counterpart of IsRefusedWithMessage for video input. It does not look at standard output,
// because a damaged video may be decoded in part before the run fails.
TEST_P(ToolBadVideo, EndsWithAMessage)
{
    const VideoCase& c = GetParam();
    // GTEST_SKIP returns from the test, so the tool is not run on a file that was not made. The
    // message names the folder that was searched and the script that fills it.
    if (c.needsClip && !haveClip)
        GTEST_SKIP() << ClipsDir() << "/vtest.avi is missing (run scripts/fetch-test-clips)";
    RunResult r = RunTool(tool_test::InFolder(c.args, dir.path));
    // A wrong video is a failure of the input and not of the usage, so the code is the same for
    // each row.
    EXPECT_EQ(r.exitCode, kFailure) << r.err;
    std::string message = c.message;
    // As above, a message without "@DIR" must be left as it is.
    size_t at = message.find("@DIR");
    if (at != std::string::npos)
        message.replace(at, 4, dir.path);
    // The check is for part of the text, so whatever else the tool or its decoder prints around
    // the message does no harm.
    EXPECT_NE(r.err.find(message), std::string::npos) << "stderr: " << r.err;
}

// The rows fail at different stages: opening the source, finding a video stream, finding a
// decoder, and decoding. The URL row expects one first attempt and the two retries it asks for,
// hence "2 more attempts"; its short --stall keeps the wait small. In the last row 64 * 64 * 2 =
// 8192 bytes make a frame and the file has 4096.
INSTANTIATE_TEST_SUITE_P(
    Cases, ToolBadVideo,
    ::testing::Values(
        VideoCase{"MissingFile",
                  {"@dir/absent.mp4"},
                  false,
                  "cannot open '@DIR/absent.mp4': No such file or directory"},
        VideoCase{"Directory", {"@dir/folder"}, false, "cannot open '@DIR/folder': Is a directory"},
        VideoCase{"NotVideo",
                  {"@dir/notes.txt"},
                  false,
                  "cannot open '@DIR/notes.txt': Invalid data found when processing input"},
        VideoCase{"EmptyFile", {"@dir/empty.mp4"}, false, "Invalid data found"},
        VideoCase{"NoVideoStream", {"@dir/sound.wav"}, false, "holds no video stream"},
        VideoCase{
            "UnsupportedCodec", {"@dir/unknown-codec.avi"}, true, "unsupported video codec 'QZQZ'"},
        VideoCase{"Truncated",
                  {"--quiet", "@dir/truncated.avi"},
                  true,
                  "could not be decoded: the file is damaged or truncated"},
        VideoCase{"UnreachableUrl",
                  {"--retries", "2", "--stall", "0.5", "tcp://127.0.0.1:1"},
                  false,
                  "cannot open 'tcp://127.0.0.1:1': Connection refused (gave up after 2 more "
                  "attempts)"},
        VideoCase{"RawSizeDoesNotDivide",
                  {"--raw", "--size", "64x64", "@dir/two-frames"},
                  false,
                  "holds 4096 bytes, not a whole number of 8192-byte frames"}),
    [](const ::testing::TestParamInfo<VideoCase>& info) { return std::string(info.param.name); });

// Ties the help to the options: a key that is renamed or dropped from the text fails here by its
// name.
TEST(ToolRuns, HelpPrintsUsage)
{
    RunResult r = RunTool({"--help"});
    // Help that was asked for is a success and goes to standard output, while a refusal writes to
    // standard error and exits with 2.
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_NE(r.out.find("Usage: kest-motion"), std::string::npos);
    EXPECT_NE(r.out.find("kest-motion --raw --size WxH"), std::string::npos);
    EXPECT_NE(r.out.find("--region"), std::string::npos);
    EXPECT_NE(r.out.find("interval=MS"), std::string::npos);
    // Each key is looked for with its form of value, so the help has to tell what the key takes
    // and not just that it exists.
    for (const char* key :
         {"edge=on|off", "light=on|off", "mean=on|off", "half-pixel=on|off", "noise-floor=N",
          "shake=N", "specks=N", "min-blocks=N", "min-duration=MS", "every-block=on|off", "--exact",
          "--heatmap", "kest-motion calibrate"})
        EXPECT_NE(r.out.find(key), std::string::npos) << key;
    // The subcommand has a help of its own, with its own usage line and options.
    RunResult calibrate = RunTool({"calibrate", "--help"});
    EXPECT_EQ(calibrate.exitCode, 0);
    for (const char* key : {"kest-motion calibrate [options] INPUT", "--output", "--picture"})
        EXPECT_NE(calibrate.out.find(key), std::string::npos) << key;
}

// A refusal should point to the help, and do so a single time even when more than one argument is
// wrong.
TEST(ToolRuns, AnErrorNamesTheHelpOnce)
{
    RunResult r = RunTool({"--frobnicate", "x"});
    EXPECT_EQ(r.exitCode, kUsage);
    size_t first = r.err.find("--help");
    // Must stop the test: if nothing was found, first + 1 would wrap from npos to 0, the search
    // below would find nothing either, and the test would pass that check for the wrong reason.
    ASSERT_NE(first, std::string::npos) << r.err;
    // Starting one character further on keeps the first hit from being found again.
    EXPECT_EQ(r.err.find("--help", first + 1), std::string::npos) << r.err;
}

// Feeds the same three frames twice, first with a time given for each, then with a rate given as a
// fraction, and compares the end time in milliseconds.
TEST(ToolRuns, RawTimesAndFractionalRatesGiveExactTimes)
{
    TempDir dir;
    WriteFile(dir.File("frames"), std::string(3 * kFrameBytes, '\x40'));
    // One line for each of the three frames, in seconds. The steps are about 33 ms and then about
    // 1467 ms, so the second one stands out as a gap.
    WriteFile(dir.File("times"), "0\n0.0333667\n1.5\n");
    RunResult r =
        RunTool({"--raw", "--size", kSize, "--times", dir.File("times"), "-"}, dir.File("frames"));
    EXPECT_EQ(r.exitCode, 0) << r.err;
    // The end is the time of the last frame, 1.5 s. The comma belongs to the pattern: without it
    // 1500.2 or 15000 would match as well.
    EXPECT_NE(r.out.find("\"end_ms\":1500,"), std::string::npos) << r.out;
    // One gap exactly: the long step counts and the ordinary first one does not.
    EXPECT_NE(r.out.find("\"time_gaps\":1,"), std::string::npos) << r.out;
    // The times file is left out here, as --times and --fps exclude each other.
    r = RunTool({"--raw", "--size", kSize, "--fps", "30000/1001", "-"}, dir.File("frames"));
    EXPECT_EQ(r.exitCode, 0) << r.err;
    // The third frame comes two intervals after the first: 2 * 1001 / 30000 s = 66.7333 ms. A rate
    // rounded to 30 would give 66.6667, so this shows that the fraction is kept.
    EXPECT_NE(r.out.find("\"end_ms\":66.7333,"), std::string::npos) << r.out;
}

// A --times file takes comments as a map file does: a whole line, or the
// rest of a line after its time.
TEST(ToolRuns, RawTimesTakeTrailingComments)
{
    TempDir dir;
    WriteFile(dir.File("frames"), std::string(3 * kFrameBytes, '\x40'));
    // A comment is tried in each place: on a line of its own, after a space, after a tab, and
    // right behind the number. What remains is three times for three frames.
    WriteFile(dir.File("times"), "# seconds\n0 # first\n0.0333667\t# second\n1.5#last\n");
    RunResult r =
        RunTool({"--raw", "--size", kSize, "--times", dir.File("times"), "-"}, dir.File("frames"));
    EXPECT_EQ(r.exitCode, 0) << r.err;
    // 1500 comes from "1.5#last", so the number must end at the "#" without a space between them.
    EXPECT_NE(r.out.find("\"end_ms\":1500,"), std::string::npos) << r.out;
}

// The hash --http-secret-hash takes: argon2id, salted, never the secret.
TEST(ToolRuns, HashPasswordPrintsAnArgon2idHash)
{
    TempDir dir;
    WriteFile(dir.File("secret"), "correct horse\n");
    // The secret comes through standard input, not as an argument, where a list of processes could
    // show it.
    RunResult first = RunTool({"--hash-password"}, dir.File("secret"));
    RunResult second = RunTool({"--hash-password"}, dir.File("secret"));
    // Stops the test on failure, since the checks below mean nothing without a hash.
    ASSERT_EQ(first.exitCode, 0) << first.err;
    // Position 0: the hash has to open the output, with no prompt or label before it.
    EXPECT_EQ(first.out.find("$argon2id$"), 0u) << first.out;
    EXPECT_EQ(first.out.find("correct horse"), std::string::npos);
    // The same secret gives two different hashes, because each run draws a new salt. A fixed salt
    // would fail here.
    EXPECT_NE(first.out, second.out);
}

// The good counterpart of the region rows above: two regions with different settings, one of them
// with a map, run over one stream and each has a summary.
TEST(ToolRuns, GoodStreamGivesSummaryPerRegion)
{
    TempDir dir;
    WriteFile(dir.File("frames"), std::string(3 * kFrameBytes, '\x40'));
    // The comment does not count as a row, so the other two lines fill the 2x2 grid. They try the
    // forms an entry may take: radius and threshold, a dash, and a number alone.
    WriteFile(dir.File("map"), "# radius/threshold per block\n2/8 -\n1 0/0\n");
    // The second region takes values at the edge of what is allowed: a negative id, a rect of the
    // single last block, 1:1:1:1, and an interval of 0.
    RunResult r =
        RunTool({"--raw", "--size", kSize, "--speed", "0", "--region",
                 "id=7,map=" + dir.File("map"), "--region", "id=-3,rect=1:1:1:1,interval=0", "-"},
                dir.File("frames"));
    EXPECT_EQ(r.exitCode, 0) << r.err;
    // Each region has to count all three frames for itself; they are not shared out between the
    // two.
    EXPECT_NE(tool_test::SummaryOf(r.out, 7).find("\"frames_fed\":3"), std::string::npos) << r.out;
    EXPECT_NE(tool_test::SummaryOf(r.out, -3).find("\"frames_fed\":3"), std::string::npos) << r.out;
}

// Breaking off in the middle of a frame must not cost the user the result of the frames that came
// before.
TEST(ToolRuns, StdinTruncatedStillSummarisesTheWholeFrames)
{
    TempDir dir;
    // 2 * 2048 + 5 = 4101 bytes: two whole frames and the first five bytes of a third.
    WriteFile(dir.File("frames"), std::string(2 * kFrameBytes + 5, '\x40'));
    RunResult r = RunTool({"--raw", "--size", kSize, "--speed", "0", "-"}, dir.File("frames"));
    // The run still counts as failed, so a script can tell it from a complete one although a
    // summary was printed.
    EXPECT_EQ(r.exitCode, kFailure);
    // Without --region there is one region with the id 1. It counts the two whole frames, and the
    // five bytes left over are not fed as a third.
    EXPECT_NE(tool_test::SummaryOf(r.out, 1).find("\"frames_fed\":2"), std::string::npos) << r.out;
}

} // namespace
