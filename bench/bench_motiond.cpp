// kest-motiond against its targets, side by side in one run.
//
//   cpu      N file cameras of 1080p25 H.264 (vtest.avi scaled, made once
//            with ffmpeg under the build folder) in one service, with events
//            (the log, and MQTT when mosquitto is installed) and clips,
//            against the same N inputs decoded alone with the host layer's
//            media source (N threads, the decoder set up as the service sets
//            it up for a file), and through the host layer's media input
//            alone (decoding and the conversion to the library's frame, as
//            the service's camera sets it up): the CPU time of each (user +
//            system, all threads), and the service's own beyond decoding,
//            and beyond the media input, as a share of it. Rounds alternate
//            the three.
//   live     N live cameras (ffmpeg serving the same file over UDP on
//            127.0.0.1 at its own pace, 25 frames a second each) for S
//            seconds: decoded alone, then in one service with MQTT; the CPU
//            time of each per frame, and for every motion event the time
//            from its frame's arrival at the service (the event's "wall") to
//            its receipt by a subscriber of the broker, by the same clock:
//            its median, 90th percentile and largest. Then the same latency
//            with one camera alone.
//
//   bench_motiond [cpu|live|all|decode] [--cameras N] [--rounds R] [--seconds S]
//                 [--motiond PATH]   (another build of the service, to compare)
//                 [--keys K=V,...]   (more keys for every region, e.g. the
//                                     contract's image: mean=off,half-pixel=off)
//   (decode: the decoding pass alone, for a profiler)
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "media_input.h"
#include "media_source.h"
#include "service_support.h"

namespace {

using namespace service_test;
using nlohmann::json;

double SelfCpuSeconds()
{
    rusage u = {};
    getrusage(RUSAGE_SELF, &u);
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// The CPU time of another process so far (user + system, all its threads),
// from /proc.
double ProcessCpuSeconds(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const size_t close = text.rfind(')');
    if (close == std::string::npos)
        return 0;
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    double ticks = 0;
    for (int i = 3; fields >> field; ++i)
        if (i == 14 || i == 15)
            ticks += std::stod(field);
    return ticks / double(sysconf(_SC_CLK_TCK));
}

double SecondsSince(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

bool Exists(const std::string& path)
{
    return std::ifstream(path).good();
}

// vtest.avi at 25 frames a second, 1920x1080, H.264 with B-frames and a
// keyframe every 2 s: 795 frames, 31.8 s.
std::string Input()
{
    const std::string folder = KEST_BENCH_MEDIA_DIR;
    const std::string made = folder + "/vtest-1080p25.mp4";
    if (Exists(made))
        return made;
    const char* clips = std::getenv("KEST_CLIPS_DIR");
    const std::string source =
        std::string(clips && *clips ? clips : "/var/cache/kest-clips") + "/vtest.avi";
    std::fprintf(stderr, "bench_motiond: making %s\n", made.c_str());
    RunResult r = Run({"sh", "-c",
                       "mkdir -p '" + folder + "' && ffmpeg -nostdin -v error -y -i '" + source +
                           "' -an -vf 'setpts=N/25/TB,scale=1920:1080' -r 25 -c:v libx264 "
                           "-preset veryfast -g 50 -bf 2 -pix_fmt yuv420p '" +
                           made + ".part.mp4' && mv '" + made + ".part.mp4' '" + made + "'"},
                      600);
    if (r.status != 0 || !Exists(made)) {
        std::fprintf(stderr, "bench_motiond: could not make it (ffmpeg, libx264, %s): %s\n",
                     source.c_str(), r.output.c_str());
        std::exit(1);
    }
    return made;
}

struct Pass {
    double cpu = 0;
    double wall = 0;
    uint64_t frames = 0;
    size_t events = 0;
    size_t clips = 0;
};

const std::atomic<bool> g_never(false);

// The service measured: this build's, or another given by --motiond.
std::string g_motiond = KEST_MOTIOND;
// Keys added to every region's settings.
std::string g_keys;

// The inputs decoded alone, one thread each, as the service's media input
// opens a file.
Pass DecodeAlone(const std::string& path, int cameras)
{
    std::atomic<uint64_t> frames{0};
    const double cpu = SelfCpuSeconds();
    const auto start = Clock::now();
    std::vector<std::thread> threads;
    for (int i = 0; i < cameras; ++i)
        threads.emplace_back([&] {
            kest_tool::MediaSource source(g_never);
            kest_tool::MediaOptions options;
            options.url = path;
            std::string error;
            if (!source.Open(options, error)) {
                std::fprintf(stderr, "bench_motiond: %s\n", error.c_str());
                std::exit(1);
            }
            while (source.Next(error) == kest_tool::MediaSource::Read::kFrame)
                frames.fetch_add(1);
        });
    for (std::thread& t : threads)
        t.join();
    Pass pass;
    pass.wall = SecondsSince(start);
    pass.cpu = SelfCpuSeconds() - cpu;
    pass.frames = frames.load();
    return pass;
}

// The inputs through the host layer's media input alone: decoded and
// converted to the library's frame, as a camera of the service reads a file.
class NoListener : public kest_tool::MediaInputListener {
public:
    void OnLost(const std::string&, int64_t) override {}
    void OnRestored(uint32_t, int64_t) override {}
};

Pass MediaInputAlone(const std::string& path, int cameras)
{
    std::atomic<uint64_t> frames{0};
    const double cpu = SelfCpuSeconds();
    const auto start = Clock::now();
    std::vector<std::thread> threads;
    for (int i = 0; i < cameras; ++i)
        threads.emplace_back([&] {
            NoListener listener;
            kest_tool::MediaInputOptions options;
            options.media.url = path;
            options.retries = 0;
            options.libraryRowsOnly = true;
            kest_tool::MediaInput input(options, g_never, listener);
            std::string error;
            if (!input.Open(error)) {
                std::fprintf(stderr, "bench_motiond: %s\n", error.c_str());
                std::exit(1);
            }
            kest_tool::MediaFrame frame;
            while (input.Next(frame, error) == kest_tool::MediaInput::Read::kFrame)
                frames.fetch_add(1);
        });
    for (std::thread& t : threads)
        t.join();
    Pass pass;
    pass.wall = SecondsSince(start);
    pass.cpu = SelfCpuSeconds() - cpu;
    pass.frames = frames.load();
    return pass;
}

std::string CameraTables(const std::vector<std::string>& inputs, bool live)
{
    std::string tables;
    for (size_t i = 0; i < inputs.size(); ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "cam%02zu", i + 1);
        tables += std::string("[[camera]]\nname = \"") + name + "\"\n" + (live ? "url" : "file") +
                  " = \"" + inputs[i] + "\"\nregion = [ { name = \"all\", spec = \"hold=2" +
                  g_keys +
                  "\" },\n"
                  "           { name = \"corner\", spec = \"rect=80:40:119:66,hold=1" +
                  g_keys + "\" } ]\n";
    }
    return tables;
}

std::string Head(const TempDir& dir, const Broker* broker)
{
    std::string head = "[clips]\ndir = \"" + dir.File("clips") +
                       "\"\npre = 2\npost = 2\n[retention]\nmin_free = \"512M\"\n";
    if (broker) {
        WriteFile(dir.File("mqtt.password"), std::string(Broker::kPassword) + "\n");
        head += "[mqtt]\nhost = \"127.0.0.1\"\nport = " + std::to_string(broker->port) +
                "\nusername = \"" + Broker::kUser + "\"\npassword_file = \"" +
                dir.File("mqtt.password") + "\"\nqos = 1\nqueue = 4096\n";
    }
    return head;
}

// Reads the service's log lines as they come, counting what they say.
struct LogCount {
    size_t ended = 0, events = 0, clips = 0;
    uint64_t frames = 0;
    bool Take(const std::string& text)
    {
        json line = json::parse(text, nullptr, false);
        if (line.is_discarded())
            return false;
        const std::string msg = line.value("msg", "");
        events += msg == "motion";
        clips += msg == "clip finished";
        if (msg == "camera ended")
            ++ended;
        return false;
    }
};

Pass ServiceOnFiles(const std::string& path, int cameras, bool mqtt)
{
    TempDir dir("kest-bench-motiond");
    std::unique_ptr<Broker> broker;
    if (mqtt) {
        broker = std::make_unique<Broker>(dir.path);
        if (!broker->Start())
            broker.reset();
    }
    WriteFile(dir.File("service.toml"),
              Head(dir, broker.get()) +
                  CameraTables(std::vector<std::string>(size_t(cameras), path), false));
    LogCount count;
    const auto start = Clock::now();
    Process service({g_motiond, dir.File("service.toml")});
    while (count.ended < size_t(cameras) && service.WaitForLineWhere(
                                                [&](const std::string& l) {
                                                    count.Take(l);
                                                    return count.ended == size_t(cameras);
                                                },
                                                600)) {
    }
    Pass pass;
    pass.wall = SecondsSince(start);
    service.Signal(SIGTERM);
    service.WaitForLineWhere([&](const std::string& l) { return count.Take(l); }, 60);
    if (service.Wait(30) != 0)
        std::fprintf(stderr, "bench_motiond: the service did not stop cleanly:\n%s\n",
                     service.log.c_str());
    pass.cpu = service.CpuSeconds();
    pass.frames = uint64_t(cameras) * 795;
    pass.events = count.events;
    pass.clips = count.clips;
    return pass;
}

double Median(std::vector<double> v)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

double Percentile(std::vector<double> v, double p)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, size_t(p * double(v.size())))];
}

void Cpu(const std::string& path, int cameras, int rounds)
{
    const bool mqtt = HaveProgram("mosquitto");
    std::printf("cpu: %d cameras of %s (795 frames of 1920x1080 each), %d rounds, MQTT %s\n",
                cameras, path.c_str(), rounds, mqtt ? "on" : "off (no mosquitto)");
    std::printf("%-8s %-14s %9s %9s %12s %8s %6s\n", "round", "pass", "wall s", "cpu s",
                "cpu ms/frame", "events", "clips");
    std::vector<double> decode, input, service, extra, extraInput;
    for (int r = 1; r <= rounds; ++r) {
        const Pass d = DecodeAlone(path, cameras);
        const Pass m = MediaInputAlone(path, cameras);
        const Pass s = ServiceOnFiles(path, cameras, mqtt);
        std::printf("%-8d %-14s %9.2f %9.2f %12.3f %8s %6s\n", r, "decode alone", d.wall, d.cpu,
                    1000 * d.cpu / double(d.frames), "", "");
        std::printf("%-8d %-14s %9.2f %9.2f %12.3f %8s %6s\n", r, "media input", m.wall, m.cpu,
                    1000 * m.cpu / double(m.frames), "", "");
        std::printf("%-8d %-14s %9.2f %9.2f %12.3f %8zu %6zu\n", r, "kest-motiond", s.wall, s.cpu,
                    1000 * s.cpu / double(s.frames), s.events, s.clips);
        decode.push_back(d.cpu);
        input.push_back(m.cpu);
        service.push_back(s.cpu);
        extra.push_back((s.cpu - d.cpu) / d.cpu);
        extraInput.push_back((s.cpu - m.cpu) / m.cpu);
    }
    auto rounds_of = [](const std::vector<double>& v) {
        std::string text;
        for (size_t i = 0; i < v.size(); ++i) {
            char one[32];
            std::snprintf(one, sizeof one, "%s%.1f %%", i ? ", " : "", 100 * v[i]);
            text += one;
        }
        return text;
    };
    std::printf("median CPU: decoding %.2f s, the media input %.2f s, the service %.2f s\n",
                Median(decode), Median(input), Median(service));
    std::printf("the service's own beyond decoding: %.1f %% of it (rounds: %s)\n",
                100 * Median(extra), rounds_of(extra).c_str());
    std::printf("the service's own beyond the media input: %.1f %% of it (rounds: %s)\n",
                100 * Median(extraInput), rounds_of(extraInput).c_str());
}

// "2026-12-25T20:50:00.123Z" in microseconds since 1970.
int64_t ParseWall(const std::string& text)
{
    std::tm t = {};
    int ms = 0;
    if (std::sscanf(text.c_str(), "%d-%d-%dT%d:%d:%d.%dZ", &t.tm_year, &t.tm_mon, &t.tm_mday,
                    &t.tm_hour, &t.tm_min, &t.tm_sec, &ms) != 7)
        return 0;
    t.tm_year -= 1900;
    t.tm_mon -= 1;
    return int64_t(timegm(&t)) * 1000000 + int64_t(ms) * 1000;
}

std::vector<std::unique_ptr<Process>> Senders(const std::string& path,
                                              const std::vector<std::string>& urls)
{
    std::vector<std::unique_ptr<Process>> senders;
    for (const std::string& url : urls)
        senders.push_back(std::make_unique<Process>(
            std::vector<std::string>{"ffmpeg", "-nostdin", "-v", "error", "-re", "-stream_loop",
                                     "-1", "-i", path, "-an", "-c", "copy", "-f", "mpegts",
                                     url + "?pkt_size=1316"},
            std::vector<std::string>{}, Process::Output::kNone));
    return senders;
}

std::vector<std::string> LiveUrls(int cameras)
{
    std::vector<std::string> urls;
    for (int i = 0; i < cameras; ++i)
        urls.push_back("udp://127.0.0.1:" + std::to_string(FreeUdpPort()));
    return urls;
}

// The live streams decoded alone for `seconds`, as the service's media input
// opens a live source.
Pass DecodeLive(const std::string& path, int cameras, double seconds)
{
    const std::vector<std::string> urls = LiveUrls(cameras);
    auto senders = Senders(path, urls);
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> frames{0};
    std::atomic<double> cpu{0};
    std::vector<std::thread> threads;
    const auto start = Clock::now();
    for (const std::string& url : urls)
        threads.emplace_back([&, url] {
            kest_tool::MediaSource source(stop);
            kest_tool::MediaOptions options;
            options.url = url;
            options.live = true;
            std::string error;
            if (!source.Open(options, error))
                return;
            while (!stop.load() && source.Next(error) == kest_tool::MediaSource::Read::kFrame)
                frames.fetch_add(1);
        });
    // The decoders' threads run once every stream is open; CPU from then on.
    ::usleep(3000000);
    const uint64_t frames0 = frames.load();
    const double cpu0 = SelfCpuSeconds();
    ::usleep(useconds_t(seconds * 1e6));
    Pass pass;
    pass.cpu = SelfCpuSeconds() - cpu0;
    pass.frames = frames.load() - frames0;
    pass.wall = SecondsSince(start);
    stop = true;
    for (std::thread& t : threads)
        t.join();
    for (auto& sender : senders)
        sender->Stop(SIGTERM);
    (void)cpu;
    return pass;
}

struct LiveService {
    Pass pass;
    std::vector<double> latencyMs;
};

// The service on live cameras for `seconds` (after they came up); the CPU it
// used meanwhile from /proc, and every event's latency to the subscriber.
LiveService ServiceLive(const std::string& path, int cameras, double seconds)
{
    LiveService result;
    TempDir dir("kest-bench-motiond");
    Broker broker(dir.path);
    if (!broker.Start()) {
        std::printf("live: the broker did not start\n");
        return result;
    }
    Subscriber subscriber(broker.port, "kestmotion/+/+/event");
    subscriber.WaitSubscribed(10);
    const std::vector<std::string> urls = LiveUrls(cameras);
    auto senders = Senders(path, urls);
    WriteFile(dir.File("service.toml"), Head(dir, &broker) + CameraTables(urls, true));
    Process service({g_motiond, dir.File("service.toml")});
    size_t up = 0;
    service.WaitForLineWhere(
        [&](const std::string& l) {
            up += l.find("\"msg\":\"camera up\"") != std::string::npos;
            return up == size_t(cameras);
        },
        60);
    ::usleep(3000000);
    const double cpu0 = ProcessCpuSeconds(service.Pid());
    const auto start = Clock::now();
    while (SecondsSince(start) < seconds)
        service.WaitForLineWhere([](const std::string&) { return false; },
                                 seconds - SecondsSince(start));
    result.pass.cpu = ProcessCpuSeconds(service.Pid()) - cpu0;
    result.pass.wall = SecondsSince(start);
    service.Signal(SIGTERM);
    uint64_t frames = 0;
    service.WaitForLineWhere(
        [&](const std::string& text) {
            json line = json::parse(text, nullptr, false);
            if (!line.is_discarded() && line.value("msg", "") == "camera stopped")
                frames += line.value("frames", uint64_t(0));
            return false;
        },
        60);
    service.Wait(30);
    for (auto& sender : senders)
        sender->Stop(SIGTERM);
    // Frames over the measured seconds: the cameras' rate, 25 a second.
    result.pass.frames = uint64_t(double(cameras) * 25 * result.pass.wall);
    (void)frames;
    for (const Subscriber::Message& m : subscriber.Messages()) {
        json event = json::parse(m.payload, nullptr, false);
        if (event.is_discarded() || !event.contains("wall"))
            continue;
        const int64_t wall = ParseWall(event["wall"].get<std::string>());
        result.latencyMs.push_back(double(m.receivedUnixMicros - wall) / 1000);
    }
    return result;
}

void Live(const std::string& path, int cameras, double seconds)
{
    if (!HaveProgram("mosquitto")) {
        std::printf("live: skipped (mosquitto is not installed)\n");
        return;
    }
    std::printf("live: %d cameras of 1080p25 H.264 over UDP for %.0f s\n", cameras, seconds);
    const Pass d = DecodeLive(path, cameras, seconds);
    const LiveService s = ServiceLive(path, cameras, seconds);
    std::printf("decode alone: %.2f s of CPU for %llu frames, %.3f ms a frame\n", d.cpu,
                (unsigned long long)d.frames, 1000 * d.cpu / double(d.frames));
    std::printf("kest-motiond: %.2f s of CPU for about %llu frames, %.3f ms a frame; its own "
                "beyond decoding %.1f %% of it\n",
                s.pass.cpu, (unsigned long long)s.pass.frames,
                1000 * s.pass.cpu / double(s.pass.frames),
                100 * (s.pass.cpu / double(s.pass.frames) - d.cpu / double(d.frames)) /
                    (d.cpu / double(d.frames)));
    auto latency = [](const char* what, const std::vector<double>& ms) {
        std::printf("%s: %zu events; frame arrival to the subscriber's receipt: median %.1f ms, "
                    "90th percentile %.1f ms, largest %.1f ms\n",
                    what, ms.size(), Median(ms), Percentile(ms, 0.9),
                    ms.empty() ? 0.0 : *std::max_element(ms.begin(), ms.end()));
    };
    latency("latency, all cameras", s.latencyMs);
    latency("latency, one camera alone", ServiceLive(path, 1, seconds).latencyMs);
}

} // namespace

int main(int argc, char** argv)
{
    std::string mode = "all";
    int cameras = 16, rounds = 3;
    double seconds = 30;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--cameras" && i + 1 < argc)
            cameras = std::max(1, std::atoi(argv[++i]));
        else if (a == "--rounds" && i + 1 < argc)
            rounds = std::max(1, std::atoi(argv[++i]));
        else if (a == "--motiond" && i + 1 < argc)
            g_motiond = argv[++i];
        else if (a == "--keys" && i + 1 < argc)
            g_keys = std::string(",") + argv[++i];
        else if (a == "--seconds" && i + 1 < argc)
            seconds = std::max(1.0, std::atof(argv[++i]));
        else
            mode = a;
    }
    const std::string path = Input();
    if (mode == "decode") {
        // The decoding pass alone, for a profiler.
        const Pass d = DecodeAlone(path, cameras);
        std::printf("decode alone: %.2f s, %.2f s of CPU\n", d.wall, d.cpu);
        return 0;
    }
    if (mode == "cpu" || mode == "all")
        Cpu(path, cameras, rounds);
    if (mode == "live" || mode == "all")
        Live(path, cameras, seconds);
    return 0;
}
