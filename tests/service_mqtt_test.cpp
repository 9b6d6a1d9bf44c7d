// MQTT against a real Mosquitto broker on 127.0.0.1, started by the test with
// a password file: Home Assistant's discovery, retained ON/OFF and the JSON
// events, the availability and its last will when the client is killed,
// reconnection after the broker restarts with the states sent again, TLS, a
// refused password, and brokers that accept no connection, which never hold
// up the events posted (the full queue drops its oldest, counted).
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <string>
#include <vector>

#include "mqtt_sink.h"
#include "service_support.h"

namespace {

using namespace kest_service;
using service_test::Broker;
using service_test::LogLines;
using service_test::Process;
using service_test::Subscriber;
using service_test::TempDir;
using service_test::WaitUntil;

// Gives each test its own copy of the settings, which it may change before making a sink. The
// reconnect delays, 0.05 to 0.2 s, are kept short so that a test that stops and starts the broker
// spends little of its time limit waiting for the next attempt.
MqttConfig Config(int port)
{
    MqttConfig c;
    c.enabled = true;
    c.port = uint16_t(port);
    c.username = Broker::kUser;
    c.password = Secret(Broker::kPassword);
    c.reconnectMinSeconds = 0.05;
    c.reconnectMaxSeconds = 0.2;
    return c;
}

// Builds a motion event of the porch whose two clocks agree: one frame is 1000000 ticks and 100000
// microseconds, both 100 ms at the 10000 ticks to a millisecond that the event's JSON shows. Frame
// 10 is thus one second after the base time on either clock.
Event Motion(EventKind kind, const std::string& region, uint64_t frame)
{
    Event e;
    e.kind = kind;
    e.camera = "porch";
    e.region = region;
    e.regionId = region == "door" ? 1 : 2;
    e.frame = frame;
    e.timeTicks = int64_t(frame) * 1000000;
    e.wallMicros = 1798230000000000 + int64_t(frame) * 100000;
    return e;
}

Event Camera(EventKind kind)
{
    Event e;
    e.kind = kind;
    e.camera = "porch";
    return e;
}

const std::vector<MqttCamera> kCameras = {{"porch", {{"door"}, {"path"}}}};

// What a client subscribing now is given: the retained message of a topic.
std::string Retained(int port, const std::string& topic)
{
    // A broker sets the retained flag on what it sends because of a new subscription, and clears
    // it on messages passed to a subscriber already there. Each call therefore needs a fresh
    // client; a watcher already connected could not tell the two apart.
    Subscriber fresh(port, topic);
    Subscriber::Message m;
    if (!fresh.WaitFor(topic, "", 10, &m) || !m.retained)
        return "(none)";
    return m.payload;
}

// A new fixture, and with it a new directory and broker, is made for each test, so no retained
// message passes from one test to the next.
class Mqtt : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!service_test::HaveProgram("mosquitto"))
            GTEST_SKIP() << "mosquitto is not installed";
        broker = std::make_unique<Broker>(dir.path);
        ASSERT_TRUE(broker->Start()) << broker->Log();
    }

    // Declared before the broker so that it is destroyed after it: the broker is given this
    // directory's path and must be gone before the directory's object is.
    TempDir dir;
    std::unique_ptr<Broker> broker;
};

// Follows one sink from its first connection to a clean stop. The watcher sees messages as they
// pass, in order, while Retained asks what the broker kept; the test needs both, since a state is
// kept and an event is not.
TEST_F(Mqtt, DiscoveryStatesAndEventsReachTheBroker)
{
    Subscriber watcher(broker->port);
    ASSERT_TRUE(watcher.WaitSubscribed(10));
    LogLines log;
    MqttSink sink(Config(broker->port), kCameras, log.log);
    sink.Start();
    ASSERT_TRUE(watcher.WaitFor("kestmotion/availability", "online", 20)) << log.All();

    for (const char* region : {"door", "path"}) {
        Subscriber::Message config;
        ASSERT_TRUE(watcher.WaitFor(sink.DiscoveryTopic("porch", region), "", 10, &config));
        EXPECT_EQ(Json::parse(config.payload), sink.DiscoveryPayload("porch", region));
    }
    EXPECT_EQ(sink.DiscoveryTopic("porch", "door"),
              "homeassistant/binary_sensor/kestmotion_porch/door/config");
    Json door = sink.DiscoveryPayload("porch", "door");
    EXPECT_EQ(door["state_topic"], "kestmotion/porch/door/motion");
    EXPECT_EQ(door["device_class"], "motion");
    EXPECT_EQ(door["availability"][1]["topic"], "kestmotion/porch/availability");

    // Before any event a region is still.
    EXPECT_TRUE(WaitUntil(
        [&] { return Retained(broker->port, "kestmotion/porch/door/motion") == "OFF"; }, 10));

    Event start = Motion(EventKind::kStart, "door", 10);
    start.hasBlocks = true;
    start.blocks = {432, 5, 1, 2, 3, 4, false};
    const Event events[] = {Camera(EventKind::kCameraUp), start,
                            Motion(EventKind::kEnd, "door", 30),
                            Motion(EventKind::kStart, "path", 40)};
    for (const Event& e : events)
        sink.Post(e);
    ASSERT_TRUE(WaitUntil([&] { return sink.Counters().delivered == 4; }, 20)) << log.All();

    // "OFF" from the start (unless the first event came before it), then
    // the door's motion.
    std::vector<std::string> doorStates;
    for (const Subscriber::Message& m : watcher.On("kestmotion/porch/door/motion"))
        doorStates.push_back(m.payload);
    if (doorStates.size() == 3 && doorStates[0] == "OFF")
        doorStates.erase(doorStates.begin());
    EXPECT_EQ(doorStates, (std::vector<std::string>{"ON", "OFF"}));
    std::vector<Subscriber::Message> doorEvents = watcher.On("kestmotion/porch/door/event");
    ASSERT_EQ(doorEvents.size(), 2u);
    EXPECT_EQ(Json::parse(doorEvents[0].payload), EventJson(start));
    EXPECT_EQ(Json::parse(doorEvents[0].payload)["blocks"]["failing"], 5);

    // What a client that comes later is told.
    EXPECT_EQ(Retained(broker->port, "kestmotion/porch/door/motion"), "OFF");
    EXPECT_EQ(Retained(broker->port, "kestmotion/porch/path/motion"), "ON");
    EXPECT_EQ(Retained(broker->port, "kestmotion/porch/availability"), "online");
    EXPECT_EQ(Retained(broker->port, "kestmotion/availability"), "online");
    EXPECT_NE(Retained(broker->port, sink.DiscoveryTopic("porch", "path")), "(none)");
    {
        // The broker sends what it retained at once on a subscription: with
        // the state, an event would have come too.
        Subscriber fresh(broker->port, "kestmotion/porch/door/#");
        ASSERT_TRUE(fresh.WaitFor("kestmotion/porch/door/motion", "OFF", 10));
        EXPECT_TRUE(fresh.On("kestmotion/porch/door/event").empty()) << "events are not retained";
    }

    // Home Assistant announcing itself is sent the configurations again.
    size_t before = watcher.On(sink.DiscoveryTopic("porch", "door")).size();
    watcher.Publish("homeassistant/status", "online");
    EXPECT_TRUE(WaitUntil(
        [&] { return watcher.On(sink.DiscoveryTopic("porch", "door")).size() > before; }, 10));

    // A clean stop says "offline" itself; the will is for a lost client.
    sink.Stop(std::chrono::seconds(5));
    EXPECT_TRUE(watcher.WaitFor("kestmotion/availability", "offline", 10));
    EXPECT_EQ(sink.Counters().dropped, 0u);
    EXPECT_EQ(log.All().find("w0rd"), std::string::npos) << "the password is never logged";
}

// A reload changes the cameras while the connection stays: the new regions
// are announced with the states they are given, the regions gone are
// withdrawn (an empty retained configuration), the others keep theirs.
TEST_F(Mqtt, NewCamerasAreAnnouncedAndThoseGoneWithdrawn)
{
    Subscriber watcher(broker->port);
    ASSERT_TRUE(watcher.WaitSubscribed(10));
    LogLines log;
    MqttSink sink(Config(broker->port), kCameras, log.log);
    sink.Start();
    // The path's configuration has to be out before the cameras change, or there would be nothing
    // to withdraw and the two messages counted below would not both exist.
    ASSERT_TRUE(watcher.WaitFor(sink.DiscoveryTopic("porch", "path"), "", 20)) << log.All();
    sink.Post(Motion(EventKind::kStart, "door", 1));
    ASSERT_TRUE(watcher.WaitFor("kestmotion/porch/door/motion", "ON", 10));

    MqttCamera yard{"yard", {{"lawn", true}}, true, true};
    // The door is given as still although its motion was started above; the ON expected at the end
    // shows that the state given here counts for new regions and not for one that stays.
    sink.SetCameras({{"porch", {{"door", false}}}, yard});
    ASSERT_TRUE(watcher.WaitFor(sink.DiscoveryTopic("yard", "lawn"), "", 20)) << log.All();
    EXPECT_TRUE(WaitUntil(
        [&] {
            auto path = watcher.On(sink.DiscoveryTopic("porch", "path"));
            // The first message is the configuration and a later one its withdrawal. An empty
            // retained message makes the broker forget what it kept for the topic, so a client
            // that subscribes later no longer hears of the region.
            return path.size() >= 2 && path.back().payload.empty();
        },
        20))
        << "porch's path withdrawn";
    EXPECT_TRUE(WaitUntil(
        [&] { return Retained(broker->port, "kestmotion/yard/lawn/motion") == "ON"; }, 10))
        << "a new region starts from the state it is given";
    // No camera event was posted for the yard, so this can come just from what SetCameras was
    // given.
    EXPECT_EQ(Retained(broker->port, "kestmotion/yard/availability"), "online");
    EXPECT_EQ(Retained(broker->port, "kestmotion/porch/door/motion"), "ON")
        << "a region that stays keeps its state";
    sink.Stop(std::chrono::seconds(5));
}

TEST_F(Mqtt, AKilledClientLeavesItsLastWill)
{
    // A process of its own, because SIGKILL cannot be caught and would take the test with it. The
    // client needs the port and user as arguments and the password in its environment, and exits
    // with 2 if one is missing.
    Process client({KEST_MQTT_CLIENT, std::to_string(broker->port), Broker::kUser},
                   {std::string("KEST_TEST_MQTT_PASSWORD=") + Broker::kPassword});
    ASSERT_TRUE(client.WaitForLine("delivered", 30)) << client.log;
    EXPECT_EQ(Retained(broker->port, "kestmotion/availability"), "online");
    Subscriber watcher(broker->port, "kestmotion/availability");
    ASSERT_TRUE(watcher.WaitFor("kestmotion/availability", "online", 10));

    // The kernel closes the dead client's connection without an MQTT DISCONNECT, which is what
    // makes the broker publish the will. The status expected is 128 + 9 = 137, as a shell reports
    // it.
    EXPECT_EQ(client.Stop(SIGKILL), 128 + SIGKILL);
    EXPECT_TRUE(watcher.WaitFor("kestmotion/availability", "offline", 20))
        << "the broker sends the will";
    EXPECT_EQ(Retained(broker->port, "kestmotion/availability"), "offline") << "and keeps it";
    // The will covers one topic, the service's availability. The door's last state stays as it
    // was, since nobody is left to change it.
    EXPECT_EQ(Retained(broker->port, "kestmotion/porch/door/motion"), "ON");
    EXPECT_EQ(client.log.find("w0rd"), std::string::npos) << client.log;
}

TEST_F(Mqtt, AfterTheBrokerRestartsQueuedEventsAndStatesGoOut)
{
    LogLines log;
    MqttSink sink(Config(broker->port), kCameras, log.log);
    sink.Start();
    // Delivered before the broker stops, so no camera event is queued later. The porch's
    // availability found after the restart must then come from the state the sink remembers.
    sink.Post(Camera(EventKind::kCameraUp));
    ASSERT_TRUE(WaitUntil([&] { return sink.Counters().delivered == 1; }, 20)) << log.All();

    EXPECT_EQ(broker->Stop(), 0);
    // Without this wait the next posts might go out on a connection not yet known to be lost, and
    // they would not test the queue.
    ASSERT_TRUE(log.WaitFor("mqtt connection lost", 20)) << log.All();
    // Posted while there is no broker: queued.
    sink.Post(Motion(EventKind::kStart, "door", 10));
    sink.Post(Motion(EventKind::kEnd, "door", 20));
    sink.Post(Motion(EventKind::kStart, "path", 30));
    EXPECT_EQ(sink.Counters().delivered, 1u);

    // The broker comes back without what it retained (no persistence).
    ASSERT_TRUE(broker->Start()) << broker->Log();
    // One event from before the restart plus the three queued make four.
    ASSERT_TRUE(WaitUntil([&] { return sink.Counters().delivered == 4; }, 30)) << log.All();
    EXPECT_EQ(sink.Connections(), 2u);
    EXPECT_EQ(Retained(broker->port, "kestmotion/availability"), "online");
    EXPECT_EQ(Retained(broker->port, "kestmotion/porch/availability"), "online");
    EXPECT_EQ(Retained(broker->port, "kestmotion/porch/door/motion"), "OFF");
    EXPECT_EQ(Retained(broker->port, "kestmotion/porch/path/motion"), "ON");
    EXPECT_NE(Retained(broker->port, sink.DiscoveryTopic("porch", "door")), "(none)");
    EXPECT_EQ(log.Count("mqtt connected"), 2u) << log.All();
    sink.Stop(std::chrono::seconds(5));
    EXPECT_EQ(sink.Counters().dropped, 0u);
}

TEST_F(Mqtt, StatesCatchUpWithWhatAFullQueueDropped)
{
    // The broker is away while more events come than the queue holds: the
    // door's last "OFF" is among those dropped, and still reaches the broker.
    EXPECT_EQ(broker->Stop(), 0);
    LogLines log;
    MqttConfig config = Config(broker->port);
    // Eight events are posted to a queue of two, so frames 7 and 8 of the path remain and 8 - 2 =
    // 6 are dropped. The door's start and end are the first to go; its OFF can reach the broker
    // because the sink keeps the last state of a region apart from the queue.
    config.queue = 2;
    MqttSink sink(config, kCameras, log.log);
    sink.Start();
    sink.Post(Motion(EventKind::kStart, "door", 1));
    sink.Post(Motion(EventKind::kEnd, "door", 2));
    for (uint64_t frame = 3; frame < 9; ++frame)
        sink.Post(Motion(frame % 2 ? EventKind::kStart : EventKind::kEnd, "path", frame));
    EXPECT_EQ(sink.Counters().dropped, 6u);
    ASSERT_TRUE(broker->Start()) << broker->Log();
    ASSERT_TRUE(WaitUntil([&] { return sink.Counters().delivered == 2; }, 30)) << log.All();
    EXPECT_TRUE(WaitUntil(
        [&] { return Retained(broker->port, "kestmotion/porch/door/motion") == "OFF"; }, 10));
    EXPECT_EQ(Retained(broker->port, "kestmotion/porch/path/motion"), "OFF");
}

TEST_F(Mqtt, WithQosZeroEachEventCountsOnceItIsSent)
{
    // QoS 0 has no acknowledgement: a message is done as it is written.
    Subscriber watcher(broker->port, "kestmotion/porch/+/event");
    ASSERT_TRUE(watcher.WaitSubscribed(10));
    LogLines log;
    MqttConfig config = Config(broker->port);
    config.qos = 0;
    MqttSink sink(config, kCameras, log.log);
    sink.Start();
    for (uint64_t frame = 0; frame < 6; ++frame)
        sink.Post(Motion(frame % 2 ? EventKind::kEnd : EventKind::kStart, "door", frame));
    EXPECT_TRUE(
        WaitUntil([&] { return watcher.On("kestmotion/porch/door/event").size() == 6; }, 20));
    EXPECT_TRUE(WaitUntil([&] { return sink.Counters().delivered == 6; }, 20)) << log.All();
    sink.Stop(std::chrono::seconds(2));
    EXPECT_EQ(sink.Counters().delivered, 6u);
    EXPECT_EQ(sink.Counters().dropped, 0u);
}

TEST_F(Mqtt, AWrongPasswordIsRefusedAndNeverLogged)
{
    LogLines log;
    MqttConfig config = Config(broker->port);
    config.password = Secret("not-the-password");
    MqttSink sink(config, kCameras, log.log);
    sink.Start();
    sink.Post(Motion(EventKind::kStart, "door", 1));
    // Stop gets no time to drain, so the refusal must be in the log first; a stop sooner might end
    // the sink before its first attempt.
    ASSERT_TRUE(log.WaitFor("mqtt broker not reached", 20)) << log.All();
    sink.Stop(std::chrono::milliseconds(0));
    std::string all = log.All();
    EXPECT_NE(all.find("refused: Connection Refused: not authorised."), std::string::npos) << all;
    EXPECT_EQ(all.find("not-the-password"), std::string::npos) << all;
    EXPECT_EQ(log.Count("mqtt broker not reached"), 1u) << "once for the whole run of failures";
    EXPECT_EQ(sink.Counters().delivered, 0u);
    EXPECT_EQ(sink.Counters().dropped, 1u);
}

// A port where a socket listens but never accepts: the kernel completes the
// connection, and no broker ever answers it.
class SilentListener {
public:
    // Binds to port 0, for which the kernel picks a free one, and reads the number back with
    // getsockname. If a step fails the port stays -1, which the test checks before it goes on.
    SilentListener()
    {
        fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a = {};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd, 64) == 0 &&
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
            port = ntohs(a.sin_port);
    }
    ~SilentListener() { ::close(fd); }
    int fd = -1;
    int port = -1;
};

TEST(MqttUnreachable, ABrokerThatAcceptsNoConnectionNeverHoldsUpTheEvents)
{
    SilentListener silent;
    ASSERT_GT(silent.port, 0);
    struct Case {
        int port;
        const char* error;
    };
    // The first port takes the connection and says nothing, so the sink's own 0.3 s limit has to
    // end the attempt; on the second nobody listens and the kernel refuses at once.
    const Case cases[] = {{silent.port, "no answer within 0.3 s"},
                          {service_test::FreeTcpPort(), "Connection refused"}};
    for (const Case& c : cases) {
        LogLines log;
        MqttConfig config = Config(c.port);
        config.queue = 8;
        config.connectTimeoutSeconds = 0.3;
        MqttSink sink(config, kCameras, log.log);
        sink.Start();
        for (uint64_t frame = 0; frame < 1000; ++frame)
            sink.Post(Motion(frame % 2 ? EventKind::kEnd : EventKind::kStart, "door", frame));
        SinkCounters counters = sink.Counters();
        EXPECT_EQ(counters.posted, 1000u);
        EXPECT_EQ(counters.dropped, 992u) << "the queue keeps the newest eight";
        EXPECT_EQ(counters.delivered, 0u);
        ASSERT_TRUE(log.WaitFor("mqtt broker not reached", 20)) << log.All();
        EXPECT_NE(log.All().find(c.error), std::string::npos) << log.All();
        sink.Stop(std::chrono::milliseconds(0));
        // With no time to drain, the eight still queued are dropped too: 992 + 8 = 1000.
        EXPECT_EQ(sink.Counters().dropped, 1000u);
    }
}

// A CA and a server certificate for 127.0.0.1 made with openssl.
bool MakeCertificates(const std::string& dir, const std::string& name)
{
    auto run = [](std::vector<std::string> args) { return service_test::Run(args).status == 0; };
    // A prefix for the file names and not a CA file: "good" leads to good-ca.pem, good-server.pem
    // and the rest, so two sets can share a directory.
    std::string ca = dir + "/" + name;
    // The steps depend on each other, and the first openssl run that fails ends the chain: CA,
    // server request, extension file, then the signature. The client connects to an address and
    // not a name, hence the IP entry in subjectAltName; -nodes leaves the keys without a
    // passphrase, which nobody could type for the broker.
    return run({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj",
                "/CN=kest test " + name, "-keyout", ca + "-ca.key", "-out", ca + "-ca.pem"}) &&
           run({"openssl", "req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=127.0.0.1",
                "-keyout", ca + "-server.key", "-out", ca + "-server.csr"}) &&
           (service_test::WriteFile(ca + "-ext.cnf", "subjectAltName=IP:127.0.0.1\n"), true) &&
           run({"openssl", "x509", "-req", "-in", ca + "-server.csr", "-CA", ca + "-ca.pem",
                "-CAkey", ca + "-ca.key", "-CAcreateserial", "-days", "2", "-extfile",
                ca + "-ext.cnf", "-out", ca + "-server.pem"});
}

TEST(MqttTls, TheBrokersCertificateIsCheckedAgainstTheGivenCa)
{
    if (!service_test::HaveProgram("mosquitto") || !service_test::HaveProgram("openssl"))
        GTEST_SKIP() << "mosquitto or openssl is not installed";
    TempDir dir;
    ASSERT_TRUE(MakeCertificates(dir.path, "good"));
    // A second CA, which did not sign the broker's certificate. As the host, the port and the
    // broker stay the same in both cases, a refusal can be laid to the CA.
    ASSERT_TRUE(MakeCertificates(dir.path, "other"));
    Broker broker(dir.path, {dir.File("good-ca.pem"), dir.File("good-server.pem"),
                             dir.File("good-server.key")});
    ASSERT_TRUE(broker.Start()) << broker.Log();

    struct Case {
        const char* ca;
        bool connects;
    };
    for (Case c : {Case{"good-ca.pem", true}, Case{"other-ca.pem", false}}) {
        LogLines log;
        MqttConfig config = Config(broker.tlsPort);
        config.tls.enabled = true;
        config.tls.caFile = dir.File(c.ca);
        MqttSink sink(config, kCameras, log.log);
        sink.Start();
        sink.Post(Camera(EventKind::kCameraUp));
        if (c.connects) {
            EXPECT_TRUE(WaitUntil([&] { return sink.Counters().delivered == 1; }, 20)) << log.All();
            EXPECT_EQ(Retained(broker.port, "kestmotion/porch/availability"), "online");
            EXPECT_NE(log.All().find("\"msg\":\"mqtt connected\",\"host\":\"127.0.0.1\",\"port\":" +
                                     std::to_string(broker.tlsPort) + ",\"tls\":true"),
                      std::string::npos)
                << log.All();
        } else {
            EXPECT_TRUE(log.WaitFor("mqtt broker not reached", 20)) << log.All();
            EXPECT_EQ(sink.Connections(), 0u);
        }
        sink.Stop(std::chrono::seconds(2));
    }
}

} // namespace
