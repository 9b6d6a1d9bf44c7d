// Commands run for events: the event reaches the program in its environment
// and on its standard input exactly as it is, shell metacharacters and all,
// and runs nothing else; the service's own environment does not reach it; a
// command past its time limit is stopped with what it started; exit
// statuses and failures are logged and counted.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <fstream>
#include <string>
#include <vector>

#include "command_sink.h"
#include "service_support.h"

namespace {

using namespace kest_service;
using service_test::LogLines;
using service_test::ReadFile;
using service_test::TempDir;
using service_test::WaitUntil;
using service_test::WriteFile;

// A script that records its environment, its standard input and its
// arguments in the folder given as its first argument.
std::string RecorderScript(const TempDir& dir)
{
    std::string path = dir.File("record.sh");
    WriteFile(path, "#!/bin/sh\n"
                    "env > \"$1/env\"\n"
                    "cat > \"$1/stdin\"\n"
                    "printf '%s' \"$KEST_CAMERA\" > \"$1/camera\"\n"
                    "printf '%s\\n' \"$@\" > \"$1/args\"\n");
    ::chmod(path.c_str(), 0755);
    return path;
}

Event StartOf(const std::string& camera, const std::string& region)
{
    Event e;
    e.kind = EventKind::kStart;
    e.camera = camera;
    e.region = region;
    e.regionId = 2;
    e.frame = 41;
    e.timeTicks = 41000000;
    e.wallMicros = 1798230000000000;
    return e;
}

CommandConfig Command(std::vector<std::string> argv, double timeout = 20)
{
    CommandConfig c;
    c.name = "record";
    c.argv = std::move(argv);
    c.timeoutSeconds = timeout;
    return c;
}

TEST(CommandSink, TheEventReachesTheProgramUnchangedAndRunsNothing)
{
    TempDir dir;
    ::setenv("KEST_TEST_SERVICE_SECRET", "do-not-pass", 1);
    // Names the configuration would refuse; the sink passes any data on as
    // it is, so that nothing depends on names being tame.
    const std::string marker = dir.File("pwned");
    const std::string camera =
        "$(touch " + marker + ");`touch " + marker + "` | & ; < > \"q\" 'q' \\ * ? ~ #\n!x";
    const std::string region = "door\" && touch " + marker + " #";
    LogLines log;
    CommandConfig config = Command({RecorderScript(dir), dir.path, "--fixed arg"});
    config.environment["HOME"] = "/nowhere";
    CommandSink sink(config, log.log);
    sink.Start();
    sink.Post(StartOf(camera, region));
    sink.Stop(std::chrono::seconds(30));
    ASSERT_EQ(sink.Counters().delivered, 1u) << log.All();

    EXPECT_EQ(ReadFile(dir.File("camera")), camera) << "byte for byte";
    Json input = Json::parse(ReadFile(dir.File("stdin")));
    EXPECT_EQ(input["camera"], camera);
    EXPECT_EQ(input["region"], region);
    EXPECT_EQ(input["event"], "start");
    EXPECT_EQ(input["frame"], 41);
    EXPECT_EQ(ReadFile(dir.File("args")), dir.path + "\n--fixed arg\n")
        << "the arguments are the configuration's alone";
    struct stat st;
    EXPECT_NE(::stat(marker.c_str(), &st), 0) << "nothing the data says was run";

    std::string env = ReadFile(dir.File("env"));
    EXPECT_NE(env.find("KEST_EVENT=start\n"), std::string::npos) << env;
    EXPECT_NE(env.find("KEST_REGION=" + region + "\n"), std::string::npos) << env;
    EXPECT_NE(env.find("KEST_REGION_ID=2\n"), std::string::npos) << env;
    EXPECT_NE(env.find("KEST_TIME_MS=4100\n"), std::string::npos) << env;
    EXPECT_NE(env.find("HOME=/nowhere\n"), std::string::npos) << env;
    EXPECT_NE(env.find("PATH=/usr/local/sbin:"), std::string::npos) << env;
    EXPECT_EQ(env.find("KEST_TEST_SERVICE_SECRET"), std::string::npos)
        << "the service's environment stays its own";
    ::unsetenv("KEST_TEST_SERVICE_SECRET");

    Json ran = log.Last("command ran");
    ASSERT_TRUE(ran.is_object()) << log.All();
    EXPECT_EQ(ran["status"], 0);
    EXPECT_EQ(ran["end"], "exited");
}

TEST(CommandSink, FailuresAreLoggedWithTheirStatusAndCounted)
{
    TempDir dir;
    struct Case {
        std::vector<std::string> argv;
        const char* message;
        const char* field;
        int value;
        const char* output;
    };
    const Case cases[] = {
        {{"/bin/sh", "-c", "echo broken >&2; exit 3"}, "command failed", "status", 3, "broken\n"},
        {{"/bin/sh", "-c", "kill -USR1 $$"}, "command failed", "signal", SIGUSR1, ""},
        {{dir.File("missing-program")}, "command did not start", "", 0, ""},
    };
    for (const Case& c : cases) {
        LogLines log;
        CommandSink sink(Command(c.argv), log.log);
        sink.Start();
        sink.Post(StartOf("porch", "door"));
        sink.Stop(std::chrono::seconds(30));
        SinkCounters counters = sink.Counters();
        EXPECT_EQ(counters.failed, 1u) << c.argv[0];
        EXPECT_EQ(counters.delivered, 0u);
        Json line = log.Last(c.message);
        ASSERT_TRUE(line.is_object()) << log.All();
        EXPECT_EQ(line["level"], std::string(c.message) == "command failed" ? "warning" : "error");
        if (*c.field) {
            EXPECT_EQ(line[c.field], c.value) << log.All();
        } else {
            EXPECT_EQ(line["error"], "No such file or directory") << log.All();
        }
        if (*c.output) {
            EXPECT_EQ(line["output"], c.output) << log.All();
        }
    }
}

TEST(CommandSink, ACommandPastItsTimeIsStoppedWithWhatItStarted)
{
    TempDir dir;
    // The command starts a child of its own that would outlive it, and
    // ignores SIGTERM, so that only the group's SIGKILL ends both.
    std::string script = dir.File("stubborn.sh");
    WriteFile(script, "#!/bin/sh\n"
                      "trap '' TERM\n"
                      "sleep 300 &\n"
                      "echo $! > \"$1/child\"\n"
                      "echo $$ > \"$1/self\"\n"
                      "wait\n");
    ::chmod(script.c_str(), 0755);
    LogLines log;
    CommandSink sink(Command({script, dir.path}, 0.5), log.log);
    sink.Start();
    sink.Post(StartOf("porch", "door"));
    sink.Post(StartOf("porch", "door"));
    sink.Stop(std::chrono::seconds(60));
    EXPECT_EQ(sink.Counters().failed, 2u) << log.All();
    Json line = log.Last("command failed");
    ASSERT_TRUE(line.is_object()) << log.All();
    EXPECT_EQ(line["end"], "timed out");
    EXPECT_EQ(line["signal"], SIGKILL) << "SIGTERM was ignored";
    // The child it left goes with its group (a zombie until its parent,
    // here whoever adopts it, reaps it).
    pid_t child = std::stoi(ReadFile(dir.File("child")));
    auto gone = [child] {
        std::string stat = ReadFile("/proc/" + std::to_string(child) + "/stat");
        size_t close = stat.rfind(')');
        return stat.empty() || (close != std::string::npos && stat.substr(close + 2, 1) == "Z");
    };
    EXPECT_TRUE(WaitUntil(gone, 20)) << "the command's own child was stopped too";
}

TEST(CommandRun, AProgramThatReadsNoInputDoesNotHoldTheSink)
{
    // More input than a pipe holds, to a program that never reads it.
    std::string input(1 << 20, 'x');
    CommandRun run = RunCommand({"/bin/true"}, {"PATH=/bin"}, input, std::chrono::seconds(30),
                                [] { return false; });
    EXPECT_EQ(run.end, CommandRun::End::kExited);
    EXPECT_EQ(run.status, 0);
}

TEST(CommandRun, OutputIsKeptUpToItsLimit)
{
    CommandRun run =
        RunCommand({"/bin/sh", "-c", "head -c 100000 /dev/zero | tr '\\0' y"},
                   {"PATH=/usr/bin:/bin"}, "", std::chrono::seconds(30), [] { return false; });
    EXPECT_EQ(run.end, CommandRun::End::kExited);
    EXPECT_EQ(run.output, std::string(4096, 'y'));
}

TEST(CommandRun, AStopEndsARunningCommand)
{
    std::atomic<bool> stop{false};
    std::thread stopper;
    CommandRun run = RunCommand({"/bin/sleep", "300"}, {}, "", std::chrono::seconds(300), [&] {
        if (!stopper.joinable())
            stopper = std::thread([&] { stop = true; });
        return stop.load();
    });
    stopper.join();
    EXPECT_EQ(run.end, CommandRun::End::kCancelled);
    EXPECT_EQ(run.status, SIGTERM);
}

} // namespace
