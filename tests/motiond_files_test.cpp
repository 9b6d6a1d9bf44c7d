// kest-motiond end to end on files: two cameras reading the H.264 version of
// vtest.avi (a footpath seen from above, people walking through), with a
// real Mosquitto broker, a webhook receiver and a command, all on 127.0.0.1.
// Every motion start and end reaches MQTT (Home Assistant's discovery, the
// retained ON/OFF, the JSON event), the webhook and the command; every clip
// plays, holds the source's own frames in a run (not encoded again), starts
// at or before start - pre, ends at or after end + post, names the motion's
// frame exactly and has its snapshot beside it; the camera with a size cap
// deletes its oldest clips and stays under it; SIGTERM ends the service
// cleanly. Skipped (77) without ffmpeg (libx264) or the clip.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <map>
#include <set>

#include "motiond_support.h"

namespace {

using namespace motiond_test;

const double kPre = 2;
const double kPost = 1;
const uint64_t kCap = 2ull << 20;

class MotiondFiles : public ::testing::Test {
protected:
    void SetUp() override
    {
        footage = Footage();
        if (footage.empty())
            GTEST_SKIP() << "ffmpeg with libx264 or vtest.avi is missing";
        broker = std::make_unique<Broker>(dir.path);
        ASSERT_TRUE(broker->Start()) << broker->Log();
        ASSERT_GT(hooks.port, 0);
    }

    std::string Config() const
    {
        return "[clips]\ndir = " + Quoted(dir.File("clips")) + "\npre = 2\npost = 1\n" +
               "[retention]\nmin_free = \"1M\"\n" + MqttTable(*broker, dir.path) +
               "[[webhook]]\nname = \"hook\"\nurl = " + Quoted(hooks.Url("/ok")) +
               "\nevents = [\"start\", \"end\", \"clip\"]\nqueue = 1000\n"
               "[[command]]\nname = \"note\"\nargv = [" +
               Quoted(RecordingCommand(dir.path)) + ", " + Quoted(dir.File("commands")) +
               "]\nqueue = 1000\n"
               "[[camera]]\nname = \"lawn\"\nfile = " +
               Quoted(footage) +
               "\nregion = [ { name = \"corner\", spec = \"rect=32:24:47:35,hold=1\" },\n"
               "           { name = \"left\", spec = \"rect=0:12:15:23,hold=1\" } ]\n"
               "[[camera]]\nname = \"capped\"\nfile = " +
               Quoted(footage) +
               "\nregion = [ \"rect=32:24:47:35,hold=1\" ]\nretention = { max_size = \"2M\" }\n";
    }

    TempDir dir{"kest-motiond"};
    std::string footage;
    std::unique_ptr<Broker> broker;
    WebhookServer hooks;
};

std::vector<std::string> Lines(const std::string& path)
{
    std::vector<std::string> lines;
    std::istringstream in(ReadFile(path));
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

uint64_t FolderBytes(const std::string& folder)
{
    uint64_t bytes = 0;
    for (const auto& entry : std::filesystem::directory_iterator(folder))
        bytes += std::filesystem::file_size(entry.path());
    return bytes;
}

TEST_F(MotiondFiles, EveryEventReachesEveryActionAndEveryClipIsTheCamerasOwn)
{
    Subscriber mqtt(broker->port);
    ASSERT_TRUE(mqtt.WaitSubscribed(20));
    Service service(dir.path, Config());
    json ended;
    for (const char* camera : {"lawn", "capped"})
        ASSERT_TRUE(service.WaitFor("camera ended", 180, &ended, [&](const json& l) {
            return l["camera"] == camera;
        })) << service.Log();
    EXPECT_EQ(ended["detail"], "the input ended");

    const std::vector<json> motions = service.With("motion");
    const std::vector<json> clips = service.With("clip finished");
    std::vector<json> lawnMotions, lawnStarts;
    for (const json& m : motions)
        if (m["camera"] == "lawn") {
            lawnMotions.push_back(m);
            if (m["event"] == "start")
                lawnStarts.push_back(m);
        }
    ASSERT_GE(lawnStarts.size(), 6u) << service.Log();

    // MQTT: discovery of every region, each state retained, each event.
    Subscriber::Message config;
    ASSERT_TRUE(
        mqtt.WaitFor("homeassistant/binary_sensor/kestmotion_lawn/corner/config", "", 20, &config));
    EXPECT_EQ(json::parse(config.payload)["state_topic"], "kestmotion/lawn/corner/motion");
    EXPECT_TRUE(
        mqtt.WaitFor("homeassistant/binary_sensor/kestmotion_capped/region1/config", "", 20));
    for (const char* region : {"corner", "left"}) {
        size_t events = 0, starts = 0;
        for (const json& m : lawnMotions)
            if (m["region"] == region) {
                ++events;
                starts += m["event"] == "start";
            }
        const std::string base = std::string("kestmotion/lawn/") + region;
        ASSERT_TRUE(WaitUntil([&] { return mqtt.On(base + "/event").size() == events; }, 30))
            << region << ": " << mqtt.On(base + "/event").size() << " of " << events;
        const std::vector<Subscriber::Message> states = mqtt.On(base + "/motion");
        size_t on = 0;
        for (const Subscriber::Message& m : states)
            on += m.payload == "ON";
        EXPECT_EQ(on, starts) << region;
        ASSERT_FALSE(states.empty());
        EXPECT_EQ(states.back().payload, "OFF") << "every motion ended with the file";
        const json first = json::parse(mqtt.On(base + "/event").front().payload);
        EXPECT_EQ(first["event"], "start");
        EXPECT_TRUE(first.contains("blocks")) << first.dump();
    }
    EXPECT_TRUE(mqtt.WaitFor("kestmotion/lawn/availability", "offline", 20));

    // The webhook: every motion event and clip of both cameras, as JSON.
    const size_t posts = motions.size() + clips.size();
    std::vector<json> answered = hooks.Answered(posts, 60);
    ASSERT_EQ(answered.size(), posts);
    std::map<std::string, size_t> kinds;
    for (const json& request : answered)
        ++kinds[json::parse(request["body"].get<std::string>())["event"].get<std::string>()];
    EXPECT_EQ(kinds["clip"], clips.size());
    EXPECT_EQ(kinds["start"] + kinds["end"], motions.size());

    // The command: every motion event, in the environment and on its input.
    const std::string commands = dir.File("commands");
    ASSERT_TRUE(WaitUntil([&] { return Lines(commands).size() == motions.size(); }, 60))
        << Lines(commands).size() << " of " << motions.size();
    EXPECT_EQ(Lines(commands + ".json").size(), motions.size());
    const std::vector<std::string> recorded = Lines(commands);
    EXPECT_EQ(std::count(recorded.begin(), recorded.end(), "start lawn corner") +
                  std::count(recorded.begin(), recorded.end(), "start lawn left"),
              long(lawnStarts.size()));

    // The clips of the camera without a cap.
    const json source = Probe(footage);
    const std::vector<std::string> sourceFrames = FrameSums(footage);
    size_t lawnClips = 0;
    for (const json& clip : clips) {
        if (clip["camera"] != "lawn")
            continue;
        ++lawnClips;
        const std::string path = clip["path"];
        SCOPED_TRACE(path);
        const ClipFacts facts = Facts(path);
        ASSERT_FALSE(facts.probe.is_null());
        EXPECT_EQ(facts.frames, clip["frames"].get<long>()) << "it plays, every frame";
        EXPECT_EQ(CodecOf(facts.probe), CodecOf(source));
        EXPECT_GE(FindRun(sourceFrames, FrameSums(path)), 0) << "the source's frames, in a run";
        const double start = facts.sourceStart + facts.motionAt;
        const bool named = std::any_of(lawnStarts.begin(), lawnStarts.end(), [&](const json& s) {
            return std::fabs(s["time_ms"].get<double>() / 1000 - start) < 0.0015;
        });
        EXPECT_TRUE(named) << "the clip's motion starts at a start event's frame: " << start;
        EXPECT_TRUE(facts.motionAt >= kPre - 0.0005 || facts.sourceStart < 0.0005)
            << "starts at or before start - pre (or at the file's first keyframe)";
        if (facts.reason == "end") {
            ASSERT_TRUE(facts.ended);
            EXPECT_GE(facts.duration + 0.0005, facts.motionEndAt + kPost)
                << "ends at or after end + post";
        }
        std::string snapshot = path.substr(0, path.size() - 4) + ".jpg";
        const json still = Probe(snapshot);
        ASSERT_FALSE(still.is_null()) << snapshot;
        EXPECT_EQ(still["streams"][0]["width"], 768);
    }
    EXPECT_GE(lawnClips, 4u);

    // The capped camera: the oldest go first, and the folder stays under its cap.
    std::vector<std::string> finished, deleted;
    for (const json& clip : clips)
        if (clip["camera"] == "capped")
            finished.push_back(clip["path"]);
    for (const json& d : service.With("clip deleted"))
        deleted.push_back(d["path"]);
    ASSERT_FALSE(deleted.empty()) << "the cap must be reached";
    ASSERT_LT(deleted.size(), finished.size());
    EXPECT_TRUE(std::equal(deleted.begin(), deleted.end(), finished.begin())) << "oldest first";
    // What is left is what was finished and not deleted since (a name comes
    // back once its clip is gone: clips are named by their motion's second).
    std::set<std::string> left;
    for (const json& line : service.All()) {
        if (line.value("camera", "") == "capped" && line["msg"] == "clip finished")
            left.insert(line["path"].get<std::string>());
        if (line["msg"] == "clip deleted")
            left.erase(line["path"].get<std::string>());
    }
    for (const auto& entry : std::filesystem::directory_iterator(dir.File("clips/capped"))) {
        if (entry.path().extension() == ".mp4") {
            EXPECT_EQ(left.erase(entry.path().string()), 1u) << entry.path();
        }
    }
    EXPECT_TRUE(left.empty()) << "every clip not deleted is there";
    EXPECT_LE(FolderBytes(dir.File("clips/capped")), kCap);

    EXPECT_EQ(service.Stop(SIGTERM), 0) << service.Log();
    EXPECT_FALSE(service.With("service stopped").empty()) << service.Log();
    EXPECT_TRUE(mqtt.WaitFor("kestmotion/availability", "offline", 20));
    EXPECT_EQ(service.Log().find("w0rd"), std::string::npos) << "no secret in the log";
}

} // namespace
