// kest-motiond on live streams on 127.0.0.1: two cameras, each the H.264
// version of vtest.avi served by ffmpeg as MPEG-TS over UDP at its own pace
// (its packets copied), with a real Mosquitto broker. Home Assistant's
// discovery and the retained ON/OFF of each region reach the broker; every
// clip plays, holds the stream's own frames in a run with the source's
// codec parameters, starts at or before start - pre (within what the camera
// had sent) and ends at or after end + post, and every clip names its
// motion's frame by the same stream time; a clip open when SIGTERM comes is
// finished and plays. Skipped without ffmpeg (libx264) or the clip.
#include <gtest/gtest.h>

#include <cmath>

#include "motiond_support.h"

namespace {

using namespace motiond_test;

const double kPre = 2;
const double kPost = 1;

class MotiondLive : public ::testing::Test {
protected:
    void SetUp() override
    {
        footage = Footage();
        if (footage.empty())
            GTEST_SKIP() << "ffmpeg with libx264 or vtest.avi is missing";
        broker = std::make_unique<Broker>(dir.path);
        ASSERT_TRUE(broker->Start()) << broker->Log();
    }

    TempDir dir{"kest-motiond"};
    std::string footage;
    std::unique_ptr<Broker> broker;
};

TEST_F(MotiondLive, ClipsOfLiveCamerasAreTheirOwnPacketsAndAStopFinishesTheOpenOne)
{
    LiveCamera gate(FreeUdpPort(), footage), yard(FreeUdpPort(), footage);
    ASSERT_TRUE(gate.Running() && yard.Running());
    Subscriber mqtt(broker->port);
    ASSERT_TRUE(mqtt.WaitSubscribed(20));
    Service service(dir.path,
                    "[clips]\ndir = " + Quoted(dir.File("clips")) +
                        "\npre = 2\npost = 1\n[retention]\nmin_free = \"1M\"\n" +
                        MqttTable(*broker, dir.path) +
                        "[[camera]]\nname = \"gate\"\nurl = " + Quoted(gate.Url()) +
                        "\nstall = 2\n"
                        "region = [ { name = \"corner\", spec = \"rect=32:24:47:35,hold=1\" },\n"
                        "           { name = \"left\", spec = \"rect=0:12:15:23,hold=1\" } ]\n"
                        "[[camera]]\nname = \"yard\"\nurl = " +
                        Quoted(yard.Url()) +
                        "\nstall = 2\nregion = [ { name = \"all\", spec = \"hold=2\" } ]\n");
    for (const char* camera : {"gate", "yard"})
        ASSERT_TRUE(service.WaitFor("camera up", 60, nullptr, [&](const json& l) {
            return l["camera"] == camera;
        })) << service.Log();
    Subscriber::Message config;
    ASSERT_TRUE(
        mqtt.WaitFor("homeassistant/binary_sensor/kestmotion_gate/corner/config", "", 20, &config));
    EXPECT_EQ(json::parse(config.payload)["device_class"], "motion");
    EXPECT_TRUE(mqtt.WaitFor("homeassistant/binary_sensor/kestmotion_yard/all/config", "", 20));
    EXPECT_TRUE(mqtt.WaitFor("kestmotion/gate/availability", "online", 20));

    // Two clips of gate whose motion ended, while yard's motion goes on.
    auto endedClips = [&] {
        size_t n = 0;
        for (const json& c : service.With("clip finished", "gate"))
            n += c["reason"] == "end";
        return n;
    };
    for (size_t want = 1; want <= 2; ++want)
        ASSERT_TRUE(service.WaitFor("clip finished", 120, nullptr, [&](const json& l) {
            return l["camera"] == "gate" && l["reason"] == "end" && endedClips() >= want;
        })) << service.Log();
    ASSERT_TRUE(mqtt.WaitFor("kestmotion/gate/corner/motion", "ON", 30) ||
                mqtt.WaitFor("kestmotion/gate/left/motion", "ON", 1));
    EXPECT_TRUE(mqtt.WaitFor("kestmotion/gate/corner/motion", "OFF", 30));
    ASSERT_TRUE(service.WaitFor("motion", 30, nullptr, [](const json& l) {
        return l["camera"] == "yard" && l["event"] == "start";
    }));
    ASSERT_TRUE(mqtt.WaitFor("kestmotion/yard/all/motion", "ON", 30));
    ASSERT_TRUE(service.With("clip finished", "yard").empty()) << "yard's motion goes on";

    EXPECT_EQ(service.Stop(SIGTERM), 0) << service.Log();
    EXPECT_TRUE(mqtt.WaitFor("kestmotion/availability", "offline", 20));

    const json source = Probe(footage);
    std::vector<std::string> looped = FrameSums(footage);
    looped.insert(looped.end(), looped.begin(), looped.end());
    // yard's clip, finished by the stop.
    const std::vector<json> yardClips = service.With("clip finished", "yard");
    ASSERT_EQ(yardClips.size(), 1u) << service.Log();
    EXPECT_EQ(yardClips[0]["reason"], "stop");
    const ClipFacts stopped = Facts(yardClips[0]["path"]);
    EXPECT_EQ(stopped.reason, "stop");
    EXPECT_EQ(stopped.frames, yardClips[0]["frames"].get<long>()) << "it plays";
    EXPECT_GT(stopped.frames, 10);
    EXPECT_FALSE(Exists(yardClips[0]["path"].get<std::string>() + ".part"));

    // gate's clips: the stream's own frames, from start - pre to end + post,
    // and every one names its motion by the same stream time.
    std::vector<json> starts;
    for (const json& m : service.With("motion", "gate"))
        if (m["event"] == "start")
            starts.push_back(m);
    double offset = NAN; // stream time at the camera's time 0
    size_t checked = 0;
    for (const json& clip : service.With("clip finished", "gate")) {
        const std::string path = clip["path"];
        SCOPED_TRACE(path);
        const ClipFacts facts = Facts(path);
        ASSERT_FALSE(facts.probe.is_null());
        EXPECT_EQ(facts.frames, clip["frames"].get<long>());
        EXPECT_EQ(CodecOf(facts.probe), CodecOf(source)) << "not encoded again";
        // The motion that opened it: the first clip's is the first start;
        // every other one is a start at the same offset of stream time.
        const double motion = facts.sourceStart + facts.motionAt;
        double startMs = -1;
        for (const json& s : starts) {
            const double at = s["time_ms"].get<double>() / 1000;
            if (std::isnan(offset) || std::fabs(at + offset - motion) < 0.0015) {
                startMs = at * 1000;
                break;
            }
        }
        ASSERT_GE(startMs, 0) << "a start event names the clip's motion frame";
        if (std::isnan(offset))
            offset = motion - startMs / 1000;
        if (clip["reason"] != "end")
            continue;
        ++checked;
        EXPECT_GE(FindRun(looped, FrameSums(path)), 0) << "the stream's frames, in a run";
        EXPECT_GE(facts.duration + 0.0005, facts.motionEndAt + kPost) << "to end + post";
        EXPECT_GE(facts.motionAt + 0.0005, std::min(kPre, startMs / 1000))
            << "from start - pre, as far as the camera had sent";
    }
    EXPECT_GE(checked, 2u);
}

} // namespace
