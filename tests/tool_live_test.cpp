// kest-motion on a live stream on 127.0.0.1: an ffmpeg process serves a real
// clip as MPEG-TS over UDP at its own pace; the tool reads it, the sender is
// stopped and started again, and the tool reports the loss and the
// restoration and goes on; Ctrl-C then ends it with the summary and status
// 130. Every wait is bounded; both processes are stopped by their ids.
// Skipped (exit code 77) without ffmpeg or the clip.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "test_process.h"

namespace {

std::string ClipsDir()
{
    const char* dir = std::getenv("KEST_CLIPS_DIR");
    return dir && *dir ? dir : "/var/cache/kest-clips";
}

using test_support::FreeUdpPort;
using test_support::Process;

std::vector<std::string> Sender(int port)
{
    return {"ffmpeg",
            "-nostdin",
            "-v",
            "error",
            "-re",
            "-stream_loop",
            "-1",
            "-i",
            ClipsDir() + "/vtest.avi",
            "-an",
            "-c:v",
            "mpeg2video",
            "-q:v",
            "5",
            "-f",
            "mpegts",
            "udp://127.0.0.1:" + std::to_string(port) + "?pkt_size=1316"};
}

// "wall":"2026-12-23T21:09:56.943Z": ISO 8601 in UTC, to the millisecond.
bool HasIsoWall(const std::string& line)
{
    size_t at = line.find("\"wall\":\"");
    if (at == std::string::npos)
        return false;
    const std::string shape = "dddd-dd-ddTdd:dd:dd.dddZ\"";
    std::string value = line.substr(at + 8, shape.size());
    if (value.size() != shape.size())
        return false;
    for (size_t i = 0; i < shape.size(); ++i) {
        bool digit = value[i] >= '0' && value[i] <= '9';
        if (shape[i] == 'd' ? !digit : value[i] != shape[i])
            return false;
    }
    return true;
}

double NumberAfter(const std::string& line, const std::string& key)
{
    size_t at = line.find("\"" + key + "\":");
    return at == std::string::npos ? -1 : std::strtod(line.c_str() + at + key.size() + 3, nullptr);
}

TEST(LiveStream, LossAndRestorationAreReportedAndTheRunGoesOn)
{
    const int port = FreeUdpPort();
    ASSERT_GT(port, 0);
    const std::string url = "udp://127.0.0.1:" + std::to_string(port);
    Process sender(Sender(port), {}, Process::Output::kNone);
    ASSERT_TRUE(sender.Running());
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/kest-live-test.XXXXXX";
    std::vector<char> folder(pattern.begin(), pattern.end());
    folder.push_back('\0');
    ASSERT_NE(::mkdtemp(folder.data()), nullptr);
    const std::string timeline = std::string(folder.data()) + "/timeline.svg";
    Process tool({KEST_MOTION_TOOL, "--no-progress", "--stall", "1", "--retries", "30", "--region",
                  "id=1,interval=200,hold=2", "--timeline", timeline, url},
                 {}, Process::Output::kStdout);
    ASSERT_TRUE(tool.Running());
    std::string line;
    const std::string& log = tool.log;

    ASSERT_TRUE(tool.WaitForLine("\"state\":\"motion\"", 60, &line)) << log;
    EXPECT_TRUE(HasIsoWall(line)) << line;

    EXPECT_EQ(sender.Stop(SIGTERM), 255) << "ffmpeg ends on SIGTERM with 255";
    ASSERT_TRUE(tool.WaitForLine("{\"stream\":\"lost\"", 20, &line)) << log;
    EXPECT_TRUE(HasIsoWall(line)) << line;
    const double lostMs = NumberAfter(line, "time_ms");
    EXPECT_GT(lostMs, 0) << line;

    Process again(Sender(port), {}, Process::Output::kNone);
    ASSERT_TRUE(again.Running());
    ASSERT_TRUE(tool.WaitForLine("{\"stream\":\"restored\"", 60, &line)) << log;
    EXPECT_TRUE(HasIsoWall(line)) << line;
    EXPECT_GE(NumberAfter(line, "attempts"), 1) << line;
    EXPECT_GT(NumberAfter(line, "outage_ms"), 0) << line;
    EXPECT_GT(NumberAfter(line, "time_ms"), lostMs) << "media time goes on across the outage";

    // Frames keep coming after the restoration: let some be evaluated.
    ::usleep(1500000);
    EXPECT_EQ(tool.Stop(SIGINT, 20), 130) << log;
    std::string rest = tool.Rest();
    EXPECT_NE(rest.find("{\"summary\":{\"region\":1,"), std::string::npos) << log;
    size_t input = rest.find("{\"summary\":{\"input\":");
    ASSERT_NE(input, std::string::npos) << log;
    std::string summary = rest.substr(input);
    EXPECT_EQ(NumberAfter(summary, "losses"), 1) << summary;
    EXPECT_GT(NumberAfter(summary, "end_ms"), NumberAfter(line, "time_ms")) << summary;
    EXPECT_EQ(NumberAfter(summary, "refused_frames"), 0) << summary;
    again.Stop(SIGTERM);
    // The run's timeline, written after the interruption, marks the outage.
    std::string svg;
    if (FILE* f = std::fopen(timeline.c_str(), "rb")) {
        char buffer[4096];
        for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, f)) > 0;)
            svg.append(buffer, n);
        std::fclose(f);
    }
    EXPECT_NE(svg.find("<svg"), std::string::npos) << timeline;
    EXPECT_NE(svg.find("fill-opacity:0.6"), std::string::npos) << "the outage is shaded";
    std::remove(timeline.c_str());
    ::rmdir(folder.data());
}

// A still picture (one of FFmpeg's test patterns) served as MPEG-TS over
// UDP at 25 fps: no motion within it, and motion against another one.
std::vector<std::string> StillSender(int port, const std::string& pattern)
{
    return {"ffmpeg",
            "-nostdin",
            "-v",
            "error",
            "-re",
            "-f",
            "lavfi",
            "-i",
            pattern + "=size=320x240:rate=25",
            "-c:v",
            "mpeg2video",
            "-q:v",
            "5",
            "-f",
            "mpegts",
            "udp://127.0.0.1:" + std::to_string(port) + "?pkt_size=1316"};
}

double SecondsSince(std::chrono::steady_clock::time_point start,
                    std::chrono::steady_clock::time_point end)
{
    return std::chrono::duration<double>(end - start).count();
}

// An outage's length is the time from the last frame before it to the first
// frame after it, whatever part of it passed before the loss was declared,
// and media time advances by it, by either clock. The tool declares the loss
// `stall` after it last asked for data, which is after it took its last
// frame, and the test sees that line later still; the new sender starts
// after the test notes the time. So the outage is at least the test's own
// measure, from the lost line to the new sender, plus the stall: a bound
// that holds on any machine. The picture differs after the outage and is
// still within each part: a comparison across the outage would be motion,
// so no event may come at all.
TEST(LiveStream, AnOutageKeepsItsLengthAndNothingIsComparedAcrossIt)
{
    const double stall = 3;
    for (const char* clock : {"media", "wall"}) {
        SCOPED_TRACE(clock);
        const int port = FreeUdpPort();
        ASSERT_GT(port, 0);
        const std::string url = "udp://127.0.0.1:" + std::to_string(port);
        Process before(StillSender(port, "smptebars"), {}, Process::Output::kNone);
        ASSERT_TRUE(before.Running());
        Process tool({KEST_MOTION_TOOL, "--no-progress", "--clock", clock, "--stall", "3",
                      "--retries", "30", "--region", "id=1,interval=200,hold=1", url},
                     {}, Process::Output::kMerged);
        ASSERT_TRUE(tool.Running());
        std::string lost, restored;
        const std::string& log = tool.log;
        ASSERT_TRUE(tool.WaitForLine(url + ": 320x240 mpeg2video", 60)) << log;
        EXPECT_EQ(before.Stop(SIGTERM), 255);
        ASSERT_TRUE(tool.WaitForLine("{\"stream\":\"lost\"", 20, &lost)) << log;
        const auto lostSeen = std::chrono::steady_clock::now();
        // The outage goes on past the stall.
        ::usleep(1500000);
        const auto restart = std::chrono::steady_clock::now();
        Process after(StillSender(port, "rgbtestsrc"), {}, Process::Output::kNone);
        ASSERT_TRUE(after.Running());
        ASSERT_TRUE(tool.WaitForLine("{\"stream\":\"restored\"", 60, &restored)) << log;
        // Frames after the restoration, compared among themselves.
        ::usleep(2500000);
        EXPECT_EQ(tool.Stop(SIGINT, 20), 130) << log;
        tool.Rest();
        after.Stop(SIGTERM);

        EXPECT_GE(NumberAfter(lost, "silent_ms"), stall * 1000) << lost;
        const double outage = NumberAfter(restored, "outage_ms");
        const double bound = (SecondsSince(lostSeen, restart) + stall) * 1000;
        EXPECT_GE(outage, bound - 1) << restored;
        EXPECT_NEAR(NumberAfter(restored, "time_ms") - NumberAfter(lost, "time_ms"), outage, 0.001)
            << lost << "\n"
            << restored;
        EXPECT_EQ(log.find("\"state\":"), std::string::npos) << "a comparison across the outage:\n"
                                                             << log;
        size_t input = log.find("{\"summary\":{\"input\":");
        ASSERT_NE(input, std::string::npos) << log;
        const std::string summary = log.substr(input);
        EXPECT_GE(NumberAfter(summary, "end_ms"), NumberAfter(restored, "time_ms") + 1000)
            << "a second of frames after the restoration: " << summary;
        EXPECT_EQ(NumberAfter(summary, "losses"), 1) << summary;
    }
}

// The TS of a stream with its video packets taken out: a source that
// answers and announces a video stream but never sends a frame of it.
std::string AnnouncementOnly(const std::string& folder)
{
    const std::string file = folder + "/one.ts";
    const std::string command =
        "ffmpeg -nostdin -v error -y -f lavfi -i testsrc=size=64x48:rate=25 "
        "-frames:v 5 -c:v mpeg2video -mpegts_pmt_start_pid 0x1000 "
        "-mpegts_start_pid 0x100 -f mpegts '" +
        file + "'";
    if (std::system(command.c_str()) != 0)
        return "";
    std::string ts;
    if (FILE* f = std::fopen(file.c_str(), "rb")) {
        char buffer[4096];
        for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, f)) > 0;)
            ts.append(buffer, n);
        std::fclose(f);
    }
    std::string kept;
    for (size_t at = 0; at + 188 <= ts.size(); at += 188) {
        const unsigned pid = (unsigned(uint8_t(ts[at + 1]) & 0x1F) << 8) | uint8_t(ts[at + 2]);
        if (pid != 0x100)
            kept += ts.substr(at, 188);
    }
    return kept;
}

// Sends the packets to 127.0.0.1:port every 50 ms until stopped.
class PacketSender {
public:
    PacketSender(int port, std::string packets) : bytes(std::move(packets))
    {
        worker = std::thread([this, port] {
            int s = ::socket(AF_INET, SOCK_DGRAM, 0);
            sockaddr_in a = {};
            a.sin_family = AF_INET;
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            a.sin_port = htons(uint16_t(port));
            std::unique_lock<std::mutex> lock(mutex);
            while (!stopped) {
                for (size_t at = 0; at + 188 <= bytes.size(); at += 188)
                    ::sendto(s, bytes.data() + at, 188, 0, reinterpret_cast<sockaddr*>(&a),
                             sizeof a);
                wake.wait_for(lock, std::chrono::milliseconds(50));
            }
            ::close(s);
        });
    }
    ~PacketSender()
    {
        {
            std::lock_guard<std::mutex> lock(mutex);
            stopped = true;
        }
        wake.notify_all();
        worker.join();
    }

private:
    std::string bytes;
    std::mutex mutex;
    std::condition_variable wake;
    bool stopped = false;
    std::thread worker;
};

// Opening a live source waits --stall, at least 5 s, for the whole of it:
// for an answer, and then for its video. Each message names that wait.
TEST(LiveStream, AnOpenThatTimesOutNamesItsWait)
{
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/kest-live-test.XXXXXX";
    std::vector<char> folder(pattern.begin(), pattern.end());
    folder.push_back('\0');
    ASSERT_NE(::mkdtemp(folder.data()), nullptr);
    const std::string announcement = AnnouncementOnly(folder.data());
    std::remove((std::string(folder.data()) + "/one.ts").c_str());
    ::rmdir(folder.data());
    ASSERT_FALSE(announcement.empty());
    struct Case {
        const char* stall;
        bool announce;
        const char* message;
    } cases[] = {
        {"1", false, "': no answer within 5 s (gave up after 0 more attempts)"},
        {"6", true, "': no video within 6 s (gave up after 0 more attempts)"},
    };
    for (const Case& c : cases) {
        const int port = FreeUdpPort();
        ASSERT_GT(port, 0);
        const std::string url = "udp://127.0.0.1:" + std::to_string(port);
        std::unique_ptr<PacketSender> sender;
        if (c.announce)
            sender.reset(new PacketSender(port, announcement));
        Process tool({KEST_MOTION_TOOL, "--stall", c.stall, "--retries", "0", url}, {},
                     Process::Output::kMerged);
        ASSERT_TRUE(tool.Running());
        const std::string& log = tool.log;
        EXPECT_TRUE(tool.WaitForLine("kest-motion: cannot open '" + url + c.message, 30)) << log;
        EXPECT_EQ(tool.Wait(10), 1) << log;
    }
}

} // namespace

int main(int argc, char** argv)
{
    const int kSkip = 77;
    if (std::system("ffmpeg -version >/dev/null 2>&1") != 0) {
        std::printf("SKIPPED: ffmpeg is not installed (scripts/fetch-test-clips installs it)\n");
        return kSkip;
    }
    struct stat info;
    if (::stat((ClipsDir() + "/vtest.avi").c_str(), &info) != 0) {
        std::printf("SKIPPED: %s/vtest.avi is missing (run scripts/fetch-test-clips)\n",
                    ClipsDir().c_str());
        return kSkip;
    }
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}