// The queues between detection and the actions: a full queue drops its
// oldest and counts it, posting never waits for a sink however slow it is,
// a stop drains for its time and then gives up, the actions route each event
// by its filter, and events read the same in JSON and in a command's
// environment.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "actions.h"
#include "bounded_queue.h"
#include "event.h"
#include "log_sink.h"
#include "service_support.h"
#include "sink.h"
#include <thread>

namespace {

using namespace kest_service;
using Clock = std::chrono::steady_clock;

// Pushing 1 to 5 into room for three throws out 1 and then 2. Push still returns true, since its
// result tells whether the queue is open and not whether something was lost.
TEST(BoundedQueue, AFullQueueDropsItsOldestAndCountsIt)
{
    BoundedQueue<int> queue(3);
    for (int i = 1; i <= 5; ++i)
        EXPECT_TRUE(queue.Push(i));
    EXPECT_EQ(queue.Size(), 3u);
    EXPECT_EQ(queue.Dropped(), 2u);
    int item = 0;
    std::vector<int> taken;
    while (queue.TryPop(item))
        taken.push_back(item);
    EXPECT_EQ(taken, (std::vector<int>{3, 4, 5}));
}

// PushFront is for items that were taken and go back, so they are older than those waiting. After
// the first call the queue is 1, 2, 3, 4 with one place left; of -1 and 0 the older -1 is dropped
// and 0 goes in front.
TEST(BoundedQueue, TakenItemsGoBackInFrontInOrder)
{
    BoundedQueue<int> queue(5);
    queue.Push(3);
    queue.Push(4);
    queue.PushFront({1, 2});
    queue.PushFront({-1, 0}); // room for one: the older one goes
    EXPECT_EQ(queue.Dropped(), 1u);
    int item = 0;
    std::vector<int> taken;
    while (queue.TryPop(item))
        taken.push_back(item);
    EXPECT_EQ(taken, (std::vector<int>{0, 1, 2, 3, 4}));
}

TEST(BoundedQueue, ClosedItTakesNothingAndGivesWhatItHeld)
{
    BoundedQueue<int> queue(2);
    queue.Push(7);
    queue.Close();
    EXPECT_FALSE(queue.Push(8));
    int item = 0;
    EXPECT_TRUE(queue.Pop(item));
    EXPECT_EQ(item, 7);
    EXPECT_FALSE(queue.Pop(item)) << "closed and empty: no wait";
    // The deadline is an hour ahead, so a PopUntil that waited on a closed queue would show as a
    // test that hangs.
    EXPECT_FALSE(queue.PopUntil(item, Clock::now() + std::chrono::hours(1)));
}

// A sink whose deliveries wait until the test lets them go.
class GatedSink final : public QueuedSink {
public:
    // The gate starts shut, and the base's worker calls Deliver for one event at a time, so the
    // first event holds the worker and the others stay in the queue, where a test can count them.
    GatedSink(size_t capacity, Log& log) : QueuedSink("gated", capacity, log) {}
    // Stopped here and not left to the base: the worker calls Deliver and uses the mutex and
    // condition variable below, which are gone once this destructor ends. In a test that stopped
    // the sink itself this is a second Stop.
    ~GatedSink() override { Stop(std::chrono::milliseconds(0)); }
    const char* Kind() const override { return "test"; }

    void Open()
    {
        std::lock_guard<std::mutex> lock(mutex);
        open = true;
        wake.notify_all();
    }
    // Waits (bounded) until `n` deliveries have begun.
    bool WaitStarted(size_t n)
    {
        std::unique_lock<std::mutex> lock(mutex);
        return wake.wait_for(lock, std::chrono::seconds(20), [&] { return started.size() >= n; });
    }
    std::vector<uint64_t> Frames()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return delivered;
    }
    bool failNext = false;

private:
    Outcome Deliver(const Event& event) override
    {
        // The lock is held for the whole delivery but for the waits, during which a test can open
        // the gate. The waits are cut into 5 ms because nothing here wakes the condition variable
        // when Cancelled turns true.
        std::unique_lock<std::mutex> lock(mutex);
        // Noted before the wait, so that WaitStarted can see that the worker has taken the event
        // out of the queue.
        started.push_back(event.frame);
        wake.notify_all();
        // Waits for the gate, as a slow peer would, or for the stop's end.
        while (!open && !Cancelled())
            wake.wait_for(lock, std::chrono::milliseconds(5));
        if (!open)
            return Outcome::kCancelled;
        delivered.push_back(event.frame);
        return Outcome::kDelivered;
    }

    std::mutex mutex;
    std::condition_variable wake;
    bool open = false;
    std::vector<uint64_t> started, delivered;
};

Event MotionEvent(uint64_t frame, EventKind kind = EventKind::kStart,
                  const std::string& camera = "porch", const std::string& region = "door")
{
    Event e;
    e.kind = kind;
    e.camera = camera;
    e.region = region;
    e.regionId = 1;
    e.frame = frame;
    e.timeTicks = int64_t(frame) * 1000000;
    e.wallMicros = 1798230000000000 + int64_t(frame) * 100000;
    return e;
}

TEST(QueuedSink, PostingNeverWaitsForASlowSink)
{
    Log log(stderr, LogLevel::kError);
    GatedSink sink(4, log);
    sink.Start();
    sink.Post(MotionEvent(0));
    // The wait makes the counts exact. Frame 0 is then with the worker and no longer in the queue,
    // so of the next hundred four stay and 100 - 4 = 96 are dropped; were it still queued, it
    // would be dropped as well.
    ASSERT_TRUE(sink.WaitStarted(1)) << "the worker holds the first event";
    // The worker is held: every post returns at once, and the queue keeps
    // the newest four.
    for (uint64_t frame = 1; frame <= 100; ++frame)
        sink.Post(MotionEvent(frame));
    SinkCounters held = sink.Counters();
    EXPECT_EQ(held.posted, 101u);
    EXPECT_EQ(held.dropped, 96u);
    EXPECT_EQ(held.delivered, 0u);
    sink.Open();
    // The gate must be open first, or the stop would spend its 20 s and drop what is left. The
    // drain hands over frame 0 and the four kept, and 5 + 96 accounts for the 101 posted.
    sink.Stop(std::chrono::seconds(20));
    EXPECT_EQ(sink.Frames(), (std::vector<uint64_t>{0, 97, 98, 99, 100}));
    SinkCounters done = sink.Counters();
    EXPECT_EQ(done.delivered, 5u);
    EXPECT_EQ(done.dropped, 96u);
}

TEST(QueuedSink, AStopDrainsForItsTimeThenDropsTheRest)
{
    Log log(stderr, LogLevel::kError);
    GatedSink sink(8, log);
    sink.Start();
    for (uint64_t frame = 0; frame < 5; ++frame)
        sink.Post(MotionEvent(frame));
    // The queue of eight has room for all five, so nothing is dropped before the stop. One event
    // is then in delivery and four wait: the cancelled one and the four behind it make the five
    // counted.
    ASSERT_TRUE(sink.WaitStarted(1));
    // Never opened: the stop's drain time ends the delivery that waits,
    // and what was queued behind it is dropped.
    sink.Stop(std::chrono::milliseconds(50));
    SinkCounters c = sink.Counters();
    EXPECT_EQ(c.delivered, 0u);
    EXPECT_EQ(c.dropped, 5u);
    sink.Post(MotionEvent(9));
    EXPECT_EQ(sink.Counters().posted, 5u) << "a stopped sink takes nothing";
}

// A sink that only records what it is given.
class RecordingSink final : public Sink {
public:
    RecordingSink(const char* kind, std::string name) : kind(kind), name(std::move(name)) {}
    const char* Kind() const override { return kind; }
    const std::string& Name() const override { return name; }
    void Start() override {}
    // Runs in the thread that posts and takes no lock, so events may be read once that thread is
    // done.
    void Post(const Event& event) override { events.push_back(event); }
    void Stop(std::chrono::milliseconds) override {}
    SinkCounters Counters() const override { return {}; }
    std::vector<Event> events;

private:
    const char* kind;
    std::string name;
};

TEST(Actions, EachEventGoesToTheSinksWhoseFilterTakesIt)
{
    Log log(stderr, LogLevel::kError);
    Actions actions(log);
    auto add = [&](const char* kind, const char* name, ActionFilter filter) {
        auto sink = std::make_unique<RecordingSink>(kind, name);
        // Taken before the move, which leaves sink null. Actions owns the object from then on, and
        // the pointer is good while it keeps it.
        RecordingSink* raw = sink.get();
        actions.Add(std::move(sink), filter);
        return raw;
    };
    // Given to the sink of kind mqtt, which all the same is expected to get all five events: for
    // that kind the filter does not decide.
    ActionFilter nothing;
    nothing.onStart = nothing.onEnd = false;
    ActionFilter porchStarts;
    porchStarts.cameras = {"porch"};
    porchStarts.onEnd = false;
    // Starts and ends are on unless turned off, clips are not. The region list applies to motion,
    // so the garden's clip, which has no region, passes: frames 1, 2 and 4.
    ActionFilter doorsAndClips;
    doorsAndClips.regions = {"door"};
    doorsAndClips.onClip = true;
    ActionFilter cameras;
    cameras.onStart = cameras.onEnd = false;
    cameras.onCamera = true;
    RecordingSink* mqtt = add("mqtt", "mqtt", nothing);
    RecordingSink* porch = add("webhook", "porch", porchStarts);
    RecordingSink* doors = add("command", "doors", doorsAndClips);
    RecordingSink* health = add("webhook", "health", cameras);

    Event clip = MotionEvent(4, EventKind::kClip, "garden", "");
    Event down = MotionEvent(5, EventKind::kCameraDown, "porch", "");
    const Event events[] = {MotionEvent(1, EventKind::kStart, "porch", "door"),
                            MotionEvent(2, EventKind::kEnd, "porch", "door"),
                            MotionEvent(3, EventKind::kStart, "garden", "lawn"), clip, down};
    for (const Event& e : events)
        actions.Post(e);
    auto frames = [](const RecordingSink* s) {
        std::vector<uint64_t> f;
        for (const Event& e : s->events)
            f.push_back(e.frame);
        return f;
    };
    EXPECT_EQ(frames(mqtt), (std::vector<uint64_t>{1, 2, 3, 4, 5})) << "MQTT takes everything";
    EXPECT_EQ(frames(porch), (std::vector<uint64_t>{1}));
    EXPECT_EQ(frames(doors), (std::vector<uint64_t>{1, 2, 4})) << "clips are of no region";
    EXPECT_EQ(frames(health), (std::vector<uint64_t>{5}));
    EXPECT_NE(mqtt->events[0].posted, Clock::time_point()) << "stamped when posted";
}

// A reload: sinks whose settings did not change go on (their counts with
// them), changed and new ones start anew, those gone stop; a sink added by
// the host stays. Events posted meanwhile all reach the sinks that stay.
TEST(Actions, AReloadStartsAnewOnlyWhatChanged)
{
    Log log(stderr, LogLevel::kError);
    // EXPECT and not ASSERT, because a GoogleTest ASSERT returns without a value and would not
    // compile in a lambda that returns a config.
    auto parse = [](const std::string& commands) {
        ServiceConfig config;
        std::string error;
        EXPECT_TRUE(
            ParseConfig("[[camera]]\nname = \"porch\"\nurl = \"udp://127.0.0.1:1\"\n" + commands,
                        "t.toml", config, error))
            << error;
        return config;
    };
    // Each command takes clips alone, so the motion events posted during the reload leave its
    // count where it was.
    auto command = [](const char* name, const char* program) {
        return std::string("[[command]]\nname = \"") + name + "\"\nargv = [\"" + program +
               "\"]\nevents = [\"clip\"]\n";
    };
    Actions actions(log);
    auto recording = std::make_unique<RecordingSink>("log", "log");
    RecordingSink* kept = recording.get();
    actions.Add(std::move(recording), ActionFilter());
    actions.Configure(parse(command("c1", "/bin/true") + command("c2", "/bin/true") +
                            command("c4", "/bin/true")));
    actions.Start();
    // One clip before the reload gives each command a count of 1, by which a sink that stayed can
    // be told from one made anew with 0.
    actions.Post(MotionEvent(1, EventKind::kClip, "porch", ""));
    auto posted = [&] {
        std::map<std::string, uint64_t> counts;
        for (const Actions::SinkReport& r : actions.Report())
            counts[r.name] = r.counters.posted;
        return counts;
    };
    EXPECT_EQ(posted(),
              (std::map<std::string, uint64_t>{{"log", 0}, {"c1", 1}, {"c2", 1}, {"c4", 1}}))
        << "the host's own sink counts nothing here";

    std::atomic<bool> done{false};
    std::atomic<uint64_t> sent{0};
    std::thread poster([&] {
        while (!done.load()) {
            actions.Post(MotionEvent(2));
            sent.fetch_add(1);
        }
    });
    // c1 is the same in both configurations and goes on. c2 runs another program, so the old one
    // stops and a new one starts; c3 starts and c4 stops: two started, two stopped.
    Actions::Changes changes =
        actions.Reconfigure(parse(command("c1", "/bin/true") + command("c2", "/bin/false") +
                                  command("c3", "/bin/true")),
                            {}, std::chrono::seconds(5));
    ASSERT_TRUE(service_test::WaitUntil([&] { return sent.load() > 100; }, 30));
    done = true;
    poster.join();
    EXPECT_EQ(changes.started, 2u) << "c2 changed, c3 new";
    EXPECT_EQ(changes.stopped, 2u) << "c2 as it was, c4 gone";
    const std::map<std::string, uint64_t> after = posted();
    EXPECT_EQ(after.size(), 4u);
    EXPECT_EQ(after.at("c1"), 1u) << "the same sink, its count kept";
    EXPECT_EQ(after.at("c2"), 0u) << "a new sink";
    EXPECT_EQ(after.at("c3"), 0u);
    EXPECT_EQ(after.count("c4"), 0u);
    // The clip posted first is not among them, since the default filter leaves clips out; each
    // motion event counted in sent must be there once.
    EXPECT_EQ(kept->events.size(), sent.load()) << "nothing lost while the sinks changed";
    actions.Stop(std::chrono::seconds(5));
}

// The log line of each motion event, written by a sink of its own so that a
// callback never waits for standard error.
TEST(LogSink, EachMotionEventIsOneLogLineWithItsData)
{
    service_test::LogLines lines;
    Actions actions(lines.log);
    actions.Add(std::make_unique<LogSink>(lines.log), LogSink::Filter());
    actions.Start();
    actions.Post(MotionEvent(3));
    actions.Post(MotionEvent(4, EventKind::kClip, "porch", ""));
    actions.Post(MotionEvent(5, EventKind::kEnd));
    ASSERT_TRUE(service_test::WaitUntil([&] { return lines.Count("motion") == 2; }, 10))
        << lines.All();
    actions.Stop(std::chrono::seconds(1));
    const std::vector<Json> motion = lines.With("motion");
    EXPECT_EQ(motion[0]["event"], "start");
    EXPECT_EQ(motion[0]["camera"], "porch");
    EXPECT_EQ(motion[0]["region"], "door");
    EXPECT_EQ(motion[0]["frame"], 3);
    EXPECT_EQ(motion[1]["event"], "end");
    EXPECT_EQ(motion[1]["time_ms"], 500);
    // Counted again after the stop, when a late line for the clip would have shown.
    EXPECT_EQ(lines.Count("motion"), 2u) << "clips are logged where they are made";
}

TEST(Event, JsonAndEnvironmentCarryTheSameData)
{
    Event start = MotionEvent(12);
    start.timeTicks = 12345678; // 1234.5678 ms
    start.wallMicros = 1798230000123456;
    start.hasBlocks = true;
    start.blocks = {432, 7, 3, 4, 9, 6, true};
    EXPECT_EQ(EventJson(start).dump(),
              "{\"event\":\"start\",\"camera\":\"porch\",\"region\":\"door\",\"region_id\":1,"
              "\"state\":\"motion\",\"frame\":12,\"time_ms\":1234.5678,"
              "\"wall\":\"2026-12-25T20:20:00.123Z\",\"blocks\":{\"total\":432,\"failing\":7,"
              "\"rect\":\"3:4:9:6\",\"complete\":true}}");
    std::vector<std::string> env = EventEnvironment(start);
    for (const char* expected :
         {"KEST_EVENT=start", "KEST_CAMERA=porch", "KEST_REGION=door", "KEST_REGION_ID=1",
          "KEST_STATE=motion", "KEST_FRAME=12", "KEST_TIME_MS=1234.5678",
          "KEST_WALL=2026-12-25T20:20:00.123Z", "KEST_BLOCKS_FAILING=7", "KEST_BLOCKS_TOTAL=432",
          "KEST_BLOCKS_RECT=3:4:9:6"})
        EXPECT_NE(std::find(env.begin(), env.end(), expected), env.end()) << expected;

    Event clip;
    clip.kind = EventKind::kClip;
    clip.camera = "porch";
    // In order: path, snapshot, start and end in microseconds, seconds, bytes, frames, part and
    // reason. The two times are 12500000 microseconds apart, the 12.5 seconds given beside them.
    clip.clip = {"/c/porch-1.mp4", "", 1798230000000000, 1798230012500000, 12.5, 4096, 125, 2,
                 "split"};
    EXPECT_EQ(EventJson(clip).dump(),
              "{\"event\":\"clip\",\"camera\":\"porch\",\"path\":\"/c/porch-1.mp4\","
              "\"snapshot\":null,\"start\":\"2026-12-25T20:20:00.000Z\","
              "\"end\":\"2026-12-25T20:20:12.500Z\",\"seconds\":12.5,\"bytes\":4096,"
              "\"frames\":125,\"part\":2,\"reason\":\"split\"}");
}

TEST(Log, LinesAreJsonWithTheirFields)
{
    std::vector<std::string> lines;
    Log log([&](const std::string& line) { lines.push_back(line); }, LogLevel::kInfo);
    log.Debug("not shown");
    log.Warning("mqtt connection lost", {{"host", "127.0.0.1"}, {"port", 1883}});
    ASSERT_EQ(lines.size(), 1u);
    Json line = Json::parse(lines[0]);
    EXPECT_EQ(line["level"], "warning");
    EXPECT_EQ(line["msg"], "mqtt connection lost");
    EXPECT_EQ(line["port"], 1883);
    EXPECT_EQ(lines[0].find("{\"time\":\""), 0u) << lines[0];
    log.Info("bad text", {{"path", std::string("a\xff") + "b"}});
    // The byte 0xff cannot occur in UTF-8, so the log puts the replacement character U+FFFD, bytes
    // EF BF BD, in its place. The b is a literal of its own because it would otherwise be read as
    // another hex digit of the escape.
    EXPECT_EQ(Json::parse(lines.back())["path"], "a\xef\xbf\xbd"
                                                 "b")
        << "replaced, not lost";
}

} // namespace
