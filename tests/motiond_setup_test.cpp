// The parts of kest-motiond below its process: a configuration's regions
// parsed by the host layer's parser (mistakes at their place in the file,
// ids numbered, map files beside the configuration), and one camera on a
// file: every frame handed to its processor, its view, its newest picture,
// its processor reached while it runs, and its end, with kest-motion's
// events on the same file.
#include <gtest/gtest.h>

extern "C" {
#include <libavutil/frame.h>
}

#include <atomic>
#include <fstream>
#include <iterator>
#include <sstream>

#include <nlohmann/json.hpp>

#include "camera.h"
#include "camera_setup.h"
#include "service_clip_media.h"
#include "service_support.h"

namespace {

using namespace kest_motiond;
using namespace service_test;

// Writes the text as service.toml in the given folder, then runs the two steps a configuration
// passes: loading, then the parsing of each camera's regions. The parsed configuration stays
// local, so a test that wants more than the cameras has to load the file again.
bool Prepare(const TempDir& dir, const std::string& cameras, std::vector<CameraSetup>& setups,
             std::string& error)
{
    // The name is fixed: the expected messages begin with this path, and a second call in the same
    // folder overwrites the first file.
    const std::string path = dir.File("service.toml");
    WriteFile(path, cameras);
    kest_service::ServiceConfig config;
    // The order matters: when loading fails the regions are never looked at, setups stays as it
    // was passed in, and error tells of the loading.
    return kest_service::LoadConfig(path, config, error) && PrepareCameras(config, setups, error);
}

// Each case holds one mistake and the start of the message it must give. The place is line and
// column, both counted from 1: a region's own mistake points at that region's entry, while one
// about the regions together, such as a repeated id or too many of them, points at the camera's
// table.
TEST(MotiondSetup, RegionMistakesAreReportedAtTheirPlace)
{
    TempDir dir;
    const std::string file = dir.File("service.toml");
    struct Case {
        const char* config;
        std::string message;
    } cases[] = {
        {"[[camera]]\nname = \"c\"\nfile = \"x.mp4\"\nregion = [ \"id=1\",\n   \"rect=1:2\" ]\n",
         file + ":5:4: camera 'c' region 'region2': rect=1:2: expected C0:R0:C1:R1 in blocks"},
        {"[[camera]]\nname = \"c\"\nfile = \"x.mp4\"\nregion = [ { name = \"door\", spec = "
         "\"hold=99\" } ]\n",
         file + ":4:12: camera 'c' region 'door': hold=99: expected seconds from 1 to 30"},
        {"[[camera]]\nname = \"c\"\nfile = \"x.mp4\"\nregion = [ \"id=2\", \"id=2\" ]\n",
         file + ":1:1: camera 'c': id=2 is given twice"},
        {"[[camera]]\nname = \"c\"\nfile = \"x.mp4\"\nregion = [ \"id=1\", \"id=2\", \"id=3\", "
         "\"id=4\" ]\n",
         file + ":1:1: camera 'c': at most 3 regions"},
        {"[[camera]]\nname = \"c\"\nfile = \"x.mp4\"\nregion = [ \"map=missing.txt\" ]\n",
         file + ":4:12: camera 'c' region 'region1': map=" + dir.File("missing.txt") +
             " cannot be read"},
        {"[[camera]]\nname = \"c\"\nfile = \"x.mp4\"\nregion = [ \"radius=2,colour=red\" ]\n",
         file + ":4:12: camera 'c' region 'region1': unknown key 'colour'"},
    };
    // Setups and error are new for each case, so a message left by one case cannot satisfy the
    // next.
    for (const Case& c : cases) {
        std::vector<CameraSetup> setups;
        std::string error;
        EXPECT_FALSE(Prepare(dir, c.config, setups, error)) << c.config;
        // Only the beginning is compared, so the message may go on after the expected text; one
        // that is shorter fails.
        EXPECT_EQ(error.compare(0, c.message.size(), c.message), 0)
            << error << "\nexpected: " << c.message;
    }
}

// The guide's full example is a configuration the service takes as it
// stands, its secrets and certificate put where it names them.
TEST(MotiondSetup, TheGuidesExampleIsAccepted)
{
    std::ifstream guide(std::string(KEST_SOURCE_DIR) + "/docs/service.md");
    const std::string text((std::istreambuf_iterator<char>(guide)),
                           std::istreambuf_iterator<char>());
    const size_t heading = text.find("### A full example");
    ASSERT_NE(heading, std::string::npos);
    const size_t begin = text.find("```toml\n", heading);
    ASSERT_NE(begin, std::string::npos);
    // The opening fence with its newline is 8 characters. The search starts after them, as it
    // would otherwise find the opening fence itself as the end.
    const size_t end = text.find("```", begin + 8);
    ASSERT_NE(end, std::string::npos);
    const std::string example = text.substr(begin + 8, end - begin - 8);

    TempDir dir;
    // Each `<key>_file = "<path>"` gets a file of this folder.
    const std::string key = "_file = \"";
    std::string placed;
    int files = 0;
    size_t from = 0;
    // Copies the example piece by piece, putting a new path in place of each quoted one. From
    // token_file = "old" it takes the text up to and including the opening quote, adds the path of
    // secret1, and goes on from the closing quote. A camera's plain file key has no underscore
    // before it and is left alone.
    for (size_t at; (at = example.find(key, from)) != std::string::npos;) {
        const size_t path = at + key.size(), close = example.find('"', path);
        ASSERT_NE(close, std::string::npos);
        const std::string file = dir.File("secret" + std::to_string(++files));
        WriteFile(file, "not a real secret\n");
        placed += example.substr(from, path - from) + file;
        // The closing quote itself is not skipped: the next piece, or the tail after the loop,
        // begins with it.
        from = close;
    }
    placed += example.substr(from);
    EXPECT_EQ(files, 3) << "the broker's password and CA, the webhook's token";

    std::vector<CameraSetup> setups;
    std::string error;
    ASSERT_TRUE(Prepare(dir, placed, setups, error)) << error << "\n" << placed;
    ASSERT_EQ(setups.size(), 3u);
    EXPECT_EQ(setups[0].regions.size(), 2u);
    EXPECT_EQ(setups[2].regions[0].name, "region1");
    EXPECT_FALSE(setups[2].config.clips.enabled);
    // Prepare gives back only the cameras, so the file it wrote is loaded once more to see the
    // broker, the webhook and the command.
    kest_service::ServiceConfig config;
    ASSERT_TRUE(kest_service::LoadConfig(dir.File("service.toml"), config, error)) << error;
    EXPECT_TRUE(config.mqtt.enabled && config.mqtt.discovery && config.mqtt.tls.enabled);
    EXPECT_EQ(config.webhooks.size(), 1u);
    EXPECT_EQ(config.commands.size(), 1u);
}

TEST(MotiondSetup, RegionsWithoutAnIdAreNumberedByTheirPlace)
{
    TempDir dir;
    // The map must exist before Prepare runs, since a map that cannot be read is refused there.
    WriteFile(dir.File("corner.map"), "- 2/8\n");
    std::vector<CameraSetup> setups;
    std::string error;
    ASSERT_TRUE(Prepare(dir,
                        "[[camera]]\nname = \"a\"\nfile = \"x.mp4\"\n"
                        "region = [ \"id=7\", \"hold=3\", \"map=corner.map\" ]\n"
                        "[[camera]]\nname = \"b\"\nfile = \"y.mp4\"\n",
                        setups, error))
        << error;
    ASSERT_EQ(setups.size(), 2u);
    ASSERT_EQ(setups[0].regions.size(), 3u);
    EXPECT_EQ(setups[0].regions[0].options.id, 7);
    // The number is the place in the list and does not continue from the id before it: after id=7
    // the second region gets 2, not 8.
    EXPECT_EQ(setups[0].regions[1].options.id, 2);
    EXPECT_EQ(setups[0].regions[1].options.holdSeconds, 3u);
    EXPECT_EQ(setups[0].regions[2].options.id, 3);
    EXPECT_EQ(setups[0].regions[2].options.mapPath, dir.File("corner.map"))
        << "beside the configuration";
    EXPECT_EQ(setups[0].regions[1].name, "region2");
    ASSERT_EQ(setups[1].regions.size(), 1u) << "a camera without regions watches one";
    EXPECT_EQ(setups[1].regions[0].name, kest_service::kDefaultRegionName);
    EXPECT_EQ(setups[1].regions[0].options.id, 1);
}

// The frames at which kest-motion's region changes state on a file.
std::vector<uint64_t> ToolChanges(const std::string& file, const std::string& region)
{
    const RunResult run = Run({KEST_MOTION_TOOL, "--region", region, file}, 120);
    // An EXPECT, because gtest's ASSERT macros cannot be used in a function that returns a value.
    EXPECT_EQ(run.status, 0) << run.output;
    std::vector<uint64_t> frames;
    std::istringstream lines(run.output);
    for (std::string line; std::getline(lines, line);)
        if (!line.empty() && line[0] == '{') {
            // Only lines that open with a brace are parsed; the parser would throw on other text.
            const nlohmann::json event = nlohmann::json::parse(line);
            if (event.contains("state"))
                frames.push_back(event["frame"].get<uint64_t>());
        }
    return frames;
}

TEST(MotiondCamera, AFileIsReadToItsEndWithEveryFrameHandedOver)
{
    const std::string footage = H264Source();
    if (footage.empty())
        GTEST_SKIP() << "ffmpeg with libx264 or vtest.avi is missing";
    TempDir dir;
    std::vector<CameraSetup> setups;
    std::string error;
    ASSERT_TRUE(Prepare(dir,
                        "[clips]\ndir = \"" + dir.File("clips") +
                            "\"\nsnapshot = \"png\"\n[retention]\nmin_free = \"1M\"\n"
                            "[[camera]]\nname = \"lawn\"\nfile = \"" +
                            footage + "\"\nregion = [ \"rect=32:24:47:35,hold=1\" ]\n",
                        setups, error))
        << error;
    LogLines log;
    kest_service::ClipStore store(log.log);
    std::mutex mutex;
    std::vector<kest_service::Event> events;
    // The log, the store, the mutex and the events are declared before the camera, so they are
    // destroyed after it and its callback never refers to something gone.
    Camera camera(setups[0], log.log, store, [&](const kest_service::Event& e) {
        std::lock_guard<std::mutex> lock(mutex);
        events.push_back(e);
    });
    EXPECT_EQ(camera.View().state, CameraState::kStarting);
    camera.Start();
    std::atomic<bool> reached{false};
    ASSERT_TRUE(WaitUntil(
        [&] {
            // Tried at each poll once a frame has been counted, until it succeeds; after that the
            // short circuit leaves the processor alone.
            if (camera.View().frames > 0)
                reached = reached || camera.WithProcessor([](CKestBaseVideoProcessor& p) {
                    int32_t configured = 0;
                    p.GetParam(VP_PARAM_MOTION_STATUS, &configured);
                });
            return camera.View().state == CameraState::kEnded;
        },
        120))
        << log.All();
    EXPECT_TRUE(reached.load()) << "the processor is reached while the camera runs";
    EXPECT_FALSE(camera.WithProcessor([](CKestBaseVideoProcessor&) {})) << "none once it ended";
    const CameraView view = camera.View();
    EXPECT_EQ(view.frames, 795u);
    EXPECT_EQ(view.refused, 0u);
    EXPECT_EQ(view.snapshotsMissed, 0u) << "a scan keeps the pictures its callbacks name";
    EXPECT_EQ(view.width, 768u);
    EXPECT_EQ(view.detail, "the input ended");
    ASSERT_EQ(view.regions.size(), 1u);
    EXPECT_TRUE(view.regions[0].watched);
    EXPECT_FALSE(view.regions[0].motion);
    EXPECT_TRUE(view.regions[0].reported);
    AVFrame* latest = camera.LatestPicture();
    ASSERT_NE(latest, nullptr);
    EXPECT_EQ(latest->width, 768);
    av_frame_free(&latest);

    // Held to the end of the test, yet released before the camera is destroyed, because it is
    // declared later.
    std::lock_guard<std::mutex> lock(mutex);
    ASSERT_GE(events.size(), 4u);
    EXPECT_EQ(events.front().kind, kest_service::EventKind::kCameraUp);
    EXPECT_EQ(events.back().kind, kest_service::EventKind::kCameraDown);
    EXPECT_EQ(events.back().detail, "the input ended");
    size_t starts = 0, ends = 0, clips = 0;
    uint64_t lastFrame = 0;
    std::vector<uint64_t> changes;
    for (const kest_service::Event& e : events) {
        if (e.kind == kest_service::EventKind::kStart || e.kind == kest_service::EventKind::kEnd) {
            EXPECT_GE(e.frame, lastFrame) << "in frame order";
            lastFrame = e.frame;
            // Starts and ends go into one list in the order they came, the same form ToolChanges
            // returns, so the last check compares both count and order.
            changes.push_back(e.frame);
            // A tick is 100 ns, so at 10 frames a second one frame lasts 1000000 ticks: frame 25
            // is at 25000000, which is 2.5 s.
            EXPECT_EQ(e.timeTicks, int64_t(e.frame) * 1000000) << "frame n at n / 10 s";
        }
        starts += e.kind == kest_service::EventKind::kStart;
        ends += e.kind == kest_service::EventKind::kEnd;
        clips += e.kind == kest_service::EventKind::kClip;
    }
    EXPECT_EQ(starts, ends) << "every motion ended";
    EXPECT_GE(clips, 1u);
    EXPECT_EQ(clips, camera.View().recorder.clips);
    // The camera converts only the rows its regions read: what it sees is
    // what the tool, which converts every row, sees of the same file.
    EXPECT_EQ(changes, ToolChanges(footage, "rect=32:24:47:35,hold=1"));
}

} // namespace
