// kest-motiond with three live cameras on 127.0.0.1: one whose port nobody
// sends to (dead from the start), one whose sender is stopped and started
// again mid-run, and one that runs throughout. The dead one is reported down
// and tried again without holding up the others; the restarted one goes
// down and comes back (its availability on MQTT with it); both others keep
// their events and clips before and after, and the one that ran throughout
// never went down. Skipped without ffmpeg (libx264) or the clip.
#include <gtest/gtest.h>

#include "motiond_support.h"

namespace {

using namespace motiond_test;

std::string CameraTable(const std::string& name, const std::string& url)
{
    return "[[camera]]\nname = \"" + name + "\"\nurl = " + Quoted(url) +
           "\nstall = 1\n"
           "region = [ { name = \"corner\", spec = \"rect=32:24:47:35,hold=1\" },\n"
           "           { name = \"left\", spec = \"rect=0:12:15:23,hold=1\" } ]\n";
}

size_t Count(const Service& service, const std::string& message, const std::string& camera)
{
    return service.With(message, camera).size();
}

TEST(MotiondCameras, ACameraThatFailsStopsNoOther)
{
    const std::string footage = Footage();
    if (footage.empty())
        GTEST_SKIP() << "ffmpeg with libx264 or vtest.avi is missing";
    TempDir dir("kest-motiond");
    Broker broker(dir.path);
    ASSERT_TRUE(broker.Start()) << broker.Log();
    Subscriber mqtt(broker.port);
    ASSERT_TRUE(mqtt.WaitSubscribed(20));
    LiveCamera one(FreeUdpPort(), footage), two(FreeUdpPort(), footage);
    const std::string nobody = "udp://127.0.0.1:" + std::to_string(FreeUdpPort());
    Service service(dir.path, "[clips]\ndir = " + Quoted(dir.File("clips")) +
                                  "\npre = 1\npost = 1\n[retention]\nmin_free = \"1M\"\n" +
                                  MqttTable(broker, dir.path) + CameraTable("one", one.Url()) +
                                  CameraTable("two", two.Url()) + CameraTable("dead", nobody));
    auto of = [](const char* camera) {
        return [camera](const json& l) { return l["camera"] == camera; };
    };
    json up;
    ASSERT_TRUE(service.WaitFor("camera up", 60, &up, of("one"))) << service.Log();
    // Many cameras in one process share the library's evaluation threads.
    EXPECT_EQ(up["evaluation"], "pool") << up;
    ASSERT_TRUE(service.WaitFor("camera up", 60, nullptr, of("two"))) << service.Log();
    json down;
    ASSERT_TRUE(service.WaitFor("camera down", 60, &down, of("dead"))) << service.Log();
    EXPECT_NE(down["detail"].get<std::string>().find("cannot open"), std::string::npos) << down;
    EXPECT_TRUE(mqtt.WaitFor("kestmotion/dead/availability", "offline", 20));

    // Both live ones make clips while the dead one is tried again.
    for (const char* camera : {"one", "two"})
        ASSERT_TRUE(service.WaitFor("clip finished", 120, nullptr, of(camera))) << service.Log();

    // two's sender stops: two goes down, and comes back when it starts again.
    EXPECT_EQ(two.Stop(), 255);
    ASSERT_TRUE(service.WaitFor("camera input lost", 30, nullptr, of("two"))) << service.Log();
    EXPECT_TRUE(mqtt.WaitFor("kestmotion/two/availability", "offline", 20));
    const size_t oneMotions = Count(service, "motion", "one");
    const size_t oneClips = Count(service, "clip finished", "one");
    const size_t twoClips = Count(service, "clip finished", "two");
    two.Start();
    ASSERT_TRUE(service.WaitFor("camera input restored", 60, nullptr, of("two"))) << service.Log();
    EXPECT_TRUE(service.WaitFor("camera up", 10, nullptr, [&](const json& l) {
        return l["camera"] == "two" && Count(service, "camera up", "two") == 2;
    })) << service.Log();
    ASSERT_TRUE(WaitUntil(
        [&] {
            return mqtt.On("kestmotion/two/availability").size() >= 3 &&
                   mqtt.On("kestmotion/two/availability").back().payload == "online";
        },
        20));

    // After it, both make events and clips again.
    ASSERT_TRUE(service.WaitFor("clip finished", 120, nullptr, [&](const json& l) {
        return l["camera"] == "two" && Count(service, "clip finished", "two") > twoClips;
    })) << service.Log();
    ASSERT_TRUE(service.WaitFor("clip finished", 120, nullptr, [&](const json& l) {
        return l["camera"] == "one" && Count(service, "clip finished", "one") > oneClips;
    })) << service.Log();
    EXPECT_GT(Count(service, "motion", "one"), oneMotions);

    EXPECT_EQ(Count(service, "camera down", "one"), 0u) << "one ran throughout";
    EXPECT_EQ(Count(service, "camera input lost", "one"), 0u);
    EXPECT_EQ(Count(service, "camera up", "one"), 1u);
    EXPECT_EQ(Count(service, "camera up", "dead"), 0u);
    EXPECT_EQ(Count(service, "motion", "dead"), 0u);
    EXPECT_EQ(service.Stop(SIGTERM), 0) << service.Log();
    for (const json& clip : service.With("clip finished")) {
        const ClipFacts facts = Facts(clip["path"]);
        EXPECT_EQ(facts.frames, clip["frames"].get<long>()) << clip["path"] << " plays";
    }
}

} // namespace
