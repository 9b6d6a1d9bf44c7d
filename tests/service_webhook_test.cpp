// Webhooks against a real HTTP server on 127.0.0.1 (Python's http.server,
// started by the test): each event a JSON POST with its token; a failing or
// slow server is retried and then given up on, counted; a refusal is not
// retried; a full queue drops its oldest; a stop ends a request in flight;
// logs never show the token or the URL's query.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "service_support.h"
#include "webhook_sink.h"

namespace {

using namespace kest_service;
using service_test::LogLines;
using service_test::Process;

// Drives WebhookSink against a local server process and compares what the server printed with what
// the sink counted and logged. The fixture starts a new server for each test, learns its port from
// its output and builds configs that point at it. A test then constructs a sink and calls Start,
// Post and Stop in that order; the final counts are read after Stop. Requests come back as JSON
// lines that Answered takes in order, so a later call goes on from where the last one ended.
class Webhooks : public ::testing::Test {
protected:
    void SetUp() override
    {
        server =
            std::make_unique<Process>(std::vector<std::string>{KEST_PYTHON, KEST_WEBHOOK_SERVER});
        std::string line;
        // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs with the
        // port still at -1.
        ASSERT_TRUE(server->WaitForLine("port ", 20, &line)) << server->log;
        // The prefix is five characters long, so "port 8123" gives 8123.
        port = std::stoi(line.substr(5));
    }

    std::string Url(const std::string& path) const
    {
        return "http://127.0.0.1:" + std::to_string(port) + path;
    }

    WebhookConfig Hook(const std::string& path, uint32_t retries = 0, double timeout = 10)
    {
        WebhookConfig c;
        c.name = "hook";
        c.url = Url(path);
        c.retries = retries;
        c.timeoutSeconds = timeout;
        // A short pause between attempts keeps the tests that use up their retries quick.
        c.retryDelaySeconds = 0.05;
        return c;
    }

    // The next `n` answered requests, in order (bounded wait).
    std::vector<Json> Answered(size_t n, double seconds = 30)
    {
        std::vector<Json> requests;
        std::string line;
        // The limit applies to each wait, not to the whole call, so three requests may take up to
        // 90 seconds. A timeout returns fewer than n, which is why callers check the size.
        while (requests.size() < n && server->WaitForLine("\"status\"", seconds, &line))
            requests.push_back(Json::parse(line));
        return requests;
    }

    std::unique_ptr<Process> server;
    int port = -1;
};

Event Motion(EventKind kind, uint64_t frame)
{
    Event e;
    e.kind = kind;
    e.camera = "porch";
    e.region = "door";
    e.regionId = 1;
    e.frame = frame;
    // Ticks follow from the frame (frame 30 gives 30000000) and the wall time is constant, so
    // equal arguments build equal events.
    e.timeTicks = int64_t(frame) * 1000000;
    e.wallMicros = 1798230000000000;
    return e;
}

TEST_F(Webhooks, EachEventIsAJsonPostWithTheToken)
{
    LogLines log;
    WebhookConfig config = Hook("/ok");
    config.token = Secret("t0ken-value");
    WebhookSink sink(config, log.log);
    sink.Start();
    Event clip = Motion(EventKind::kClip, 0);
    clip.clip.path = "/clips/porch-1.mp4";
    const Event events[] = {Motion(EventKind::kStart, 10), Motion(EventKind::kEnd, 30), clip};
    for (const Event& e : events)
        sink.Post(e);
    // Waiting for the answers before the stop means that delivery does not depend on the time Stop
    // allows.
    std::vector<Json> requests = Answered(3);
    ASSERT_EQ(requests.size(), 3u) << server->log;
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(requests[i]["path"], "/ok");
        // The body is a string inside the server's own JSON line, hence the second parse.
        // Comparing parsed values keeps key order and spacing out of the check.
        EXPECT_EQ(Json::parse(requests[i]["body"].get<std::string>()), EventJson(events[i]));
        EXPECT_EQ(requests[i]["headers"]["Content-Type"], "application/json");
        EXPECT_EQ(requests[i]["headers"]["Authorization"], "Bearer t0ken-value");
        // rfind with position 0 returns 0 only for a string that starts with the prefix, so
        // whatever follows the slash may change freely.
        EXPECT_EQ(requests[i]["headers"]["User-Agent"].get<std::string>().rfind("kest-motion/", 0),
                  0u);
    }
    sink.Stop(std::chrono::seconds(10));
    SinkCounters c = sink.Counters();
    EXPECT_EQ(c.posted, 3u);
    EXPECT_EQ(c.delivered, 3u);
    EXPECT_EQ(c.failed + c.dropped + c.retries, 0u);
}

TEST_F(Webhooks, AFlakyServerIsRetriedUntilItAnswers)
{
    LogLines log;
    // Two failures against three allowed retries: the third request succeeds and one retry stays
    // unused.
    WebhookSink sink(Hook("/flaky/2", 3), log.log);
    sink.Start();
    sink.Post(Motion(EventKind::kStart, 1));
    std::vector<Json> requests = Answered(3);
    ASSERT_EQ(requests.size(), 3u) << server->log;
    EXPECT_EQ(requests[0]["status"], 500);
    EXPECT_EQ(requests[1]["status"], 500);
    EXPECT_EQ(requests[2]["status"], 200);
    EXPECT_EQ(requests[0]["body"], requests[2]["body"]) << "the same event each time";
    sink.Stop(std::chrono::seconds(10));
    SinkCounters c = sink.Counters();
    EXPECT_EQ(c.delivered, 1u);
    EXPECT_EQ(c.retries, 2u);
    EXPECT_EQ(c.failed, 0u);
    EXPECT_EQ(log.Count("webhook attempt failed"), 2u) << log.All();
    EXPECT_EQ(log.Count("webhook delivered after retries"), 1u) << log.All();
}

TEST_F(Webhooks, FailingSlowOrMissingServersAreGivenUpOnAndCounted)
{
    struct Case {
        std::string url;
        uint32_t retries;
        double timeout;
        const char* error; // in the log's last line
    };
    // The second case needs an answer slower than its 0.3 second limit, the third a port where
    // nothing listens. Only the first URL has a query, which gives the log check below something
    // to look for.
    const Case cases[] = {
        {Url("/fail?key=query-secret"), 2, 10, "HTTP status 500"},
        {Url("/slow/5"), 1, 0.3, "Timeout was reached"},
        {"http://127.0.0.1:" + std::to_string(service_test::FreeTcpPort()) + "/none", 1, 5,
         "Couldn't connect to server"},
    };
    for (const Case& c : cases) {
        LogLines log;
        WebhookConfig config = Hook("/", c.retries, c.timeout);
        config.url = c.url;
        config.token = Secret("t0ken-value");
        WebhookSink sink(config, log.log);
        sink.Start();
        sink.Post(Motion(EventKind::kStart, 1));
        // The long allowance lets the retries run out, so that the event ends as failed and not as
        // dropped by the stop.
        sink.Stop(std::chrono::seconds(60));
        SinkCounters counters = sink.Counters();
        EXPECT_EQ(counters.failed, 1u) << c.url << "\n" << log.All();
        EXPECT_EQ(counters.delivered, 0u) << c.url;
        EXPECT_EQ(counters.retries, c.retries) << c.url;
        // The last attempt is logged as giving up, not as a failed attempt: 2 retries make 3
        // attempts, 2 of these lines and 1 final line.
        EXPECT_EQ(log.Count("webhook attempt failed"), c.retries) << log.All();
        ASSERT_EQ(log.Count("webhook gave up on an event"), 1u) << log.All();
        std::string all = log.All();
        // Each log record starts with its time, so the last such start marks the last record.
        Json last = Json::parse(all.substr(all.rfind("{\"time\"")));
        EXPECT_EQ(last["error"], c.error) << all;
        EXPECT_EQ(last["attempts"], c.retries + 1) << all;
        EXPECT_EQ(all.find("query-secret"), std::string::npos) << "the query is not logged";
        EXPECT_EQ(all.find("t0ken"), std::string::npos) << "the token is not logged";
    }
    // The failing server saw every attempt.
    EXPECT_EQ(Answered(3).size(), 3u) << server->log;
}

TEST_F(Webhooks, ARefusalIsNotRetried)
{
    LogLines log;
    // Five retries are allowed, so a count of zero shows the sink's own decision and not a limit
    // in the config.
    WebhookSink sink(Hook("/refuse", 5), log.log);
    sink.Start();
    sink.Post(Motion(EventKind::kStart, 1));
    sink.Stop(std::chrono::seconds(30));
    SinkCounters c = sink.Counters();
    EXPECT_EQ(c.failed, 1u);
    EXPECT_EQ(c.retries, 0u);
    EXPECT_EQ(log.Count("webhook refused an event"), 1u) << log.All();
    EXPECT_EQ(Answered(1).size(), 1u);
}

TEST_F(Webhooks, AFullQueueDropsTheOldestWhileTheServerIsSlow)
{
    LogLines log;
    WebhookConfig config = Hook("/slow/0.5");
    config.queue = 2;
    WebhookSink sink(config, log.log);
    sink.Start();
    // Ten posts take far less than the half second one answer needs, so the queue of two
    // overflows.
    for (uint64_t frame = 0; frame < 10; ++frame)
        sink.Post(Motion(EventKind::kStart, frame));
    SinkCounters posted = sink.Counters();
    EXPECT_EQ(posted.posted, 10u);
    EXPECT_GE(posted.dropped, 7u) << "one in flight at most, two queued";
    sink.Stop(std::chrono::seconds(30));
    SinkCounters done = sink.Counters();
    // No event may go missing: 3 delivered go with 7 dropped, or 2 with 8 if the sink took none
    // before the posts ended.
    EXPECT_EQ(done.delivered + done.dropped, 10u);
    std::vector<Json> requests = Answered(done.delivered);
    ASSERT_EQ(requests.size(), done.delivered);
    EXPECT_EQ(Json::parse(requests.back()["body"].get<std::string>())["frame"], 9)
        << "the newest is kept";
}

TEST_F(Webhooks, AStopEndsARequestInFlight)
{
    LogLines log;
    // The answer takes 120 seconds and the timeout is 200, so only the stop can end this request
    // soon.
    WebhookSink sink(Hook("/slow/120", 0, 200), log.log);
    sink.Start();
    sink.Post(Motion(EventKind::kStart, 1));
    // Without this wait the stop could find the event still queued, and the test would not cover a
    // request in flight.
    ASSERT_TRUE(server->WaitForLine("\"arrived\"", 20)) << server->log;
    sink.Stop(std::chrono::milliseconds(0));
    SinkCounters c = sink.Counters();
    EXPECT_EQ(c.delivered, 0u);
    // An event cut off by the stop counts as dropped; failed is kept for deliveries that were
    // given up on or refused.
    EXPECT_EQ(c.dropped, 1u);
    EXPECT_EQ(c.failed, 0u);
}

} // namespace
