// kest-motiond reloads its configuration on SIGHUP, with live cameras on
// 127.0.0.1: a camera added starts, one removed stops (its discovery taken
// back from Home Assistant, its availability offline), one whose settings
// changed starts anew, and one that did not change goes on untouched: no
// stop, no start, its frames counted on from before (the same input and
// processor). A configuration with a mistake is refused at its place and
// the running one stays. Skipped without ffmpeg (libx264) or the clip.
#include <gtest/gtest.h>

#include "motiond_support.h"

namespace {

using namespace motiond_test;

std::string CameraTable(const std::string& name, const std::string& url,
                        const std::string& spec = "rect=32:24:47:35,hold=1")
{
    return "[[camera]]\nname = \"" + name + "\"\nurl = " + Quoted(url) +
           "\nstall = 2\nregion = [ { name = \"corner\", spec = \"" + spec + "\" },\n" +
           "           { name = \"left\", spec = \"rect=0:12:15:23,hold=1\" } ]\n";
}

uint64_t LastFrame(const Service& service, const std::string& camera)
{
    uint64_t frame = 0;
    for (const json& m : service.With("motion", camera))
        frame = std::max(frame, m["frame"].get<uint64_t>());
    return frame;
}

TEST(MotiondReload, CamerasAddedRemovedAndChangedWhileAnotherGoesOnUntouched)
{
    const std::string footage = Footage();
    if (footage.empty())
        GTEST_SKIP() << "ffmpeg with libx264 or vtest.avi is missing";
    TempDir dir("kest-motiond");
    Broker broker(dir.path);
    ASSERT_TRUE(broker.Start()) << broker.Log();
    Subscriber mqtt(broker.port);
    ASSERT_TRUE(mqtt.WaitSubscribed(20));
    LiveCamera a(FreeUdpPort(), footage), b(FreeUdpPort(), footage);
    const std::string head = "[clips]\nenabled = false\n" + MqttTable(broker, dir.path);
    Service service(dir.path, head + CameraTable("keep", a.Url()) + CameraTable("old", b.Url()));
    auto of = [](const char* camera) {
        return [camera](const json& l) { return l["camera"] == camera; };
    };
    ASSERT_TRUE(service.WaitFor("camera up", 60, nullptr, of("keep"))) << service.Log();
    ASSERT_TRUE(service.WaitFor("camera up", 60, nullptr, of("old"))) << service.Log();
    // Far enough into keep's stream that starting it again would show.
    ASSERT_TRUE(service.WaitFor("motion", 120, nullptr, [](const json& l) {
        return l["camera"] == "keep" && l["frame"].get<uint64_t>() >= 100;
    })) << service.Log();
    ASSERT_TRUE(mqtt.WaitFor("homeassistant/binary_sensor/kestmotion_old/corner/config", "", 20));

    // old goes, new comes on its stream, keep stays as it was.
    uint64_t before = LastFrame(service, "keep");
    service.Reload(head + CameraTable("keep", a.Url()) + CameraTable("new", b.Url()));
    json reloaded;
    ASSERT_TRUE(service.WaitFor("configuration reloaded", 60, &reloaded)) << service.Log();
    EXPECT_EQ(reloaded["added"], json({"new"}));
    EXPECT_EQ(reloaded["removed"], json({"old"}));
    EXPECT_EQ(reloaded["unchanged"], json({"keep"}));
    EXPECT_EQ(reloaded["restarted"], json::array());
    json stopped;
    ASSERT_TRUE(service.WaitFor("camera stopped", 10, &stopped, of("old")));
    EXPECT_EQ(stopped["detail"], "removed");
    ASSERT_TRUE(service.WaitFor("camera up", 60, nullptr, of("new"))) << service.Log();
    EXPECT_TRUE(mqtt.WaitFor("homeassistant/binary_sensor/kestmotion_new/corner/config", "", 20));
    EXPECT_TRUE(
        mqtt.WaitFor("homeassistant/binary_sensor/kestmotion_old/corner/config", "", 20) &&
        mqtt.On("homeassistant/binary_sensor/kestmotion_old/corner/config").back().payload.empty())
        << "old's sensors withdrawn";
    EXPECT_TRUE(mqtt.WaitFor("kestmotion/old/availability", "offline", 20));
    ASSERT_TRUE(service.WaitFor("motion", 120, nullptr,
                                [&](const json& l) {
                                    return l["camera"] == "keep" &&
                                           l["frame"].get<uint64_t>() > before;
                                }))
        << "keep counts its frames on: " << service.Log();

    // A mistake: refused at its place, and everything goes on.
    service.Reload(head + CameraTable("keep", a.Url()) +
                   CameraTable("new", b.Url(), "rect=32:24:47:35,hold=99"));
    json refused;
    ASSERT_TRUE(service.WaitFor("configuration not reloaded: the running one stays", 60, &refused))
        << service.Log();
    EXPECT_NE(refused["error"].get<std::string>().find("kest-motiond.toml:"), std::string::npos)
        << refused;
    EXPECT_NE(refused["error"].get<std::string>().find("hold=99"), std::string::npos) << refused;

    // new's region changes: new starts anew, keep still goes on.
    before = LastFrame(service, "keep");
    service.Reload(head + CameraTable("keep", a.Url()) +
                   CameraTable("new", b.Url(), "rect=32:24:47:35,hold=2"));
    ASSERT_TRUE(service.WaitFor("configuration reloaded", 60, &reloaded, [](const json& l) {
        return l["restarted"] == json({"new"});
    })) << service.Log();
    EXPECT_EQ(reloaded["unchanged"], json({"keep"}));
    EXPECT_TRUE(service.WaitFor("camera up", 60, nullptr,
                                [&](const json& l) {
                                    return l["camera"] == "new" &&
                                           service.With("camera up", "new").size() == 2;
                                }))
        << "new started anew: " << service.Log();
    ASSERT_TRUE(service.WaitFor("motion", 120, nullptr, [&](const json& l) {
        return l["camera"] == "keep" && l["frame"].get<uint64_t>() > before;
    })) << service.Log();

    // keep never stopped nor started again.
    EXPECT_EQ(service.With("camera starting", "keep").size(), 1u);
    EXPECT_EQ(service.With("camera up", "keep").size(), 1u);
    EXPECT_EQ(service.With("camera stopped", "keep").size(), 0u);
    EXPECT_EQ(service.With("camera down", "keep").size(), 0u);
    EXPECT_EQ(service.Stop(SIGTERM), 0) << service.Log();
}

} // namespace
