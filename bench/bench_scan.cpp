// An offline scan of a 1080p recording as kest-motion does it: decoding with
// libavcodec's threads, conversion to YUY2, detection with three full-frame
// regions, with the library's lossless intake, which waits only where going
// on would lose an evaluation. Passes over the same file side by side in one
// run:
//
//   decode          libavcodec alone
//   decode+convert  and the conversion to YUY2 (the luma copy)
//   scan            everything, with lossless intake (the tool's way)
//   scan, wait/frame everything, waiting for evaluation after every frame
//
// For each: wall time, frames per second, x real time of a 25 fps stream,
// process CPU time; for the scans, the feeding thread's time split into
// decoding, conversion and handing over (storing the frame and waiting).
//
//   bench_scan [FILE]   default: vtest.avi scaled to 1920x1080, H.264, made
//                       once with ffmpeg into $TMPDIR/kest-bench/
//   bench_scan --alone N [FILE]   conversion and detection alone, on N frames
//                       (bench/bench_python.py runs it beside the Python
//                       package on the same frames)
#include <sys/resource.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

extern "C" {
#include <libavutil/frame.h>
}

#include "KestMotionDetect.h"
#include "frame_converter.h"
#include "media_source.h"
#include "region_map.h"

namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::duration d)
{
    return std::chrono::duration<double>(d).count();
}

double CpuSeconds()
{
    rusage u = {};
    getrusage(RUSAGE_SELF, &u);
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

std::string DefaultClip()
{
    const char* clips = std::getenv("KEST_CLIPS_DIR");
    const char* tmp = std::getenv("TMPDIR");
    std::string folder = std::string(tmp ? tmp : "/tmp") + "/kest-bench";
    std::string out = folder + "/vtest-1080p.mp4";
    struct stat info;
    if (::stat(out.c_str(), &info) == 0 && info.st_size > 0)
        return out;
    std::string source =
        std::string(clips && *clips ? clips : "/var/cache/kest-clips") + "/vtest.avi";
    std::string command = "mkdir -p '" + folder + "' && ffmpeg -nostdin -v error -y -i '" + source +
                          "' -vf scale=1920:1080 -c:v libx264 -preset veryfast -crf 23 "
                          "-pix_fmt yuv420p -f mp4 '" +
                          out + ".part' && mv '" + out + ".part' '" + out + "'";
    std::fprintf(stderr, "bench_scan: making %s\n", out.c_str());
    if (std::system(command.c_str()) != 0) {
        std::fprintf(stderr, "bench_scan: could not make it (needs ffmpeg and %s)\n",
                     source.c_str());
        std::exit(1);
    }
    return out;
}

enum class Pass { kDecode, kDecodeConvert, kScan, kScanWaitEveryFrame };

// Conversion and detection alone, on the same number of frames taken in turn
// from the first kKeptFrames decoded (and converted) frames of the file:
// their CPU time per frame side by side, without decoding beside them.
const size_t kKeptFrames = 64;

struct Isolated {
    double convertCpu = 0, convertWall = 0;
    double detectCpu = 0, detectWall = 0;
    uint64_t frames = 0;
};

const char* PassName(Pass pass)
{
    switch (pass) {
    case Pass::kDecode:
        return "decode";
    case Pass::kDecodeConvert:
        return "decode+convert";
    case Pass::kScan:
        return "scan";
    case Pass::kScanWaitEveryFrame:
        return "scan, wait/frame";
    }
    return "";
}

struct Result {
    uint64_t frames = 0;
    double wall = 0, cpu = 0;
    double decode = 0, convert = 0, handOver = 0; // feeding thread, seconds
    uint64_t waits = 0;
    uint64_t events = 0;
};

std::atomic<uint64_t> g_events(0);

void OnMotion(int32_t, FrameTime, int32_t, uint64_t)
{
    g_events.fetch_add(1);
}

void AddRegions(CKestBaseVideoProcessor& p, uint32_t w, uint32_t h, std::vector<uint16_t>& map)
{
    kest_tool::BlockGrid grid = kest_tool::GridFor(w, h, 16, 16);
    map.assign(size_t(grid.Blocks()), VP_SENSITIVITY_ENTRY(2, 8));
    const uint16_t intervals[3] = {200, 400, 1000};
    for (int32_t id = 1; id <= 3; ++id) {
        MotionRegionConfig c = {};
        c.regionId = id;
        c.enable = 1;
        c.intervalMs = intervals[id - 1];
        c.holdSeconds = 2;
        c.blockWidth = 16;
        c.blockHeight = 16;
        c.sensitivityMap = map.data();
        c.sensitivityCount = uint32_t(map.size());
        c.callback = OnMotion;
        c.context = uint64_t(id);
        p.SetParam(VP_PARAM_MOTION_REGION, &c);
    }
}

void WaitForEvaluation(CKestBaseVideoProcessor& p)
{
    EvaluationWait wait = {sizeof(EvaluationWait), VP_WAIT_FOREVER};
    if (p.SetParam(VP_PARAM_WAIT_FOR_EVALUATION, &wait) != S_OK) {
        std::fprintf(stderr, "bench_scan: the library cannot wait for evaluation\n");
        std::exit(1);
    }
}

const std::atomic<bool> g_never(false);

void OpenOrExit(kest_tool::MediaSource& source, const std::string& path)
{
    kest_tool::MediaOptions options;
    options.url = path;
    std::string error;
    if (!source.Open(options, error)) {
        std::fprintf(stderr, "bench_scan: %s\n", error.c_str());
        std::exit(1);
    }
}

Result Run(const std::string& path, Pass pass)
{
    kest_tool::MediaSource source(g_never);
    std::string error;
    OpenOrExit(source, path);
    Result r;
    kest_tool::FrameConverter converter;
    CKestBaseVideoProcessor* p = nullptr;
    std::vector<uint16_t> map;
    const bool scan = pass == Pass::kScan || pass == Pass::kScanWaitEveryFrame;
    if (scan) {
        p = CreateVideoProcessor();
        p->Initialize(source.Width(), source.Height());
        AddRegions(*p, source.Width(), source.Height(), map);
        const LosslessIntake intake = {sizeof intake, 1, VP_WAIT_FOREVER};
        if (pass == Pass::kScan && p->SetParam(VP_PARAM_LOSSLESS_INTAKE, &intake) != S_OK) {
            std::fprintf(stderr, "bench_scan: the library has no lossless intake\n");
            std::exit(1);
        }
    }
    g_events.store(0);
    const double cpu0 = CpuSeconds();
    const auto start = Clock::now();
    int64_t first = 0;
    for (;;) {
        auto t0 = Clock::now();
        kest_tool::MediaSource::Read read = source.Next(error);
        auto t1 = Clock::now();
        r.decode += Seconds(t1 - t0);
        if (read != kest_tool::MediaSource::Read::kFrame)
            break;
        if (r.frames == 0)
            first = source.FrameTicks();
        if (pass != Pass::kDecode) {
            converter.Convert(*source.Frame(), error);
            r.convert += Seconds(Clock::now() - t1);
        }
        if (scan) {
            auto t2 = Clock::now();
            FrameTime t = source.FrameTicks() - first;
            p->SetParam(VP_PARAM_FRAME_TIME, &t);
            p->ProcessFrame(converter.Data(), converter.Length(), converter.Pitch());
            if (pass == Pass::kScanWaitEveryFrame) {
                WaitForEvaluation(*p);
                ++r.waits;
            }
            r.handOver += Seconds(Clock::now() - t2);
        }
        ++r.frames;
    }
    delete p;
    r.wall = Seconds(Clock::now() - start);
    r.cpu = CpuSeconds() - cpu0;
    r.events = g_events.load();
    return r;
}

Isolated RunIsolated(const std::string& path, uint64_t frames)
{
    kest_tool::MediaSource source(g_never);
    std::string error;
    OpenOrExit(source, path);
    std::vector<AVFrame*> decoded;
    while (decoded.size() < kKeptFrames &&
           source.Next(error) == kest_tool::MediaSource::Read::kFrame)
        decoded.push_back(av_frame_clone(source.Frame()));
    const uint32_t w = source.Width(), h = source.Height();
    source.Close();
    Isolated r;
    r.frames = frames;
    kest_tool::FrameConverter converter;
    double cpu0 = CpuSeconds();
    auto start = Clock::now();
    for (uint64_t i = 0; i < frames; ++i)
        converter.Convert(*decoded[i % decoded.size()], error);
    r.convertWall = Seconds(Clock::now() - start);
    r.convertCpu = CpuSeconds() - cpu0;
    std::vector<std::vector<uint8_t>> yuy2;
    for (AVFrame* f : decoded) {
        converter.Convert(*f, error);
        yuy2.emplace_back(converter.Data(), converter.Data() + converter.Length());
    }
    CKestBaseVideoProcessor* p = CreateVideoProcessor();
    p->Initialize(w, h);
    std::vector<uint16_t> map;
    AddRegions(*p, w, h, map);
    cpu0 = CpuSeconds();
    start = Clock::now();
    for (uint64_t i = 0; i < frames; ++i) {
        FrameTime t = FrameTime(i) * 400000; // 25 fps
        p->SetParam(VP_PARAM_FRAME_TIME, &t);
        const std::vector<uint8_t>& f = yuy2[i % yuy2.size()];
        p->ProcessFrame(f.data(), f.size(), converter.Pitch());
        // One frame at a time: every evaluation is done and counted.
        WaitForEvaluation(*p);
    }
    delete p;
    r.detectWall = Seconds(Clock::now() - start);
    r.detectCpu = CpuSeconds() - cpu0;
    for (AVFrame*& f : decoded)
        av_frame_free(&f);
    return r;
}

} // namespace

void PrintAlone(const Isolated& alone)
{
    std::printf("conversion alone %.3f ms, detection alone %.3f ms per frame (CPU, %llu frames)\n",
                1e3 * alone.convertCpu / alone.frames, 1e3 * alone.detectCpu / alone.frames,
                (unsigned long long)alone.frames);
}

int main(int argc, char** argv)
{
    if (argc > 2 && std::string(argv[1]) == "--alone") {
        const uint64_t frames = std::strtoull(argv[2], nullptr, 10);
        const std::string path = argc > 3 ? argv[3] : DefaultClip();
        if (frames == 0) {
            std::fprintf(stderr, "bench_scan: --alone N: N frames, at least 1\n");
            return 2;
        }
        PrintAlone(RunIsolated(path, frames));
        return 0;
    }
    const std::string path = argc > 1 ? argv[1] : DefaultClip();
    std::printf("bench_scan: %s, three full-frame regions (16x16 blocks, radius 2; intervals "
                "200, 400, 1000 ms)\n\n",
                path.c_str());
    std::printf("%-18s %7s %8s %8s %9s %8s | %-33s %7s %7s\n", "pass", "frames", "wall s", "fps",
                "x 25fps", "CPU s", "feeding thread: decode/conv/hand", "waits", "events");
    const Pass passes[] = {Pass::kDecode, Pass::kDecodeConvert, Pass::kScan,
                           Pass::kScanWaitEveryFrame};
    std::vector<Result> results;
    for (int round = 0; round < 2; ++round) {
        for (Pass pass : passes) {
            Result r = Run(path, pass);
            results.push_back(r);
            char split[64];
            std::snprintf(split, sizeof split, "%.2f / %.2f / %.2f s", r.decode, r.convert,
                          r.handOver);
            std::printf("%-18s %7llu %8.2f %8.0f %9.1f %8.2f | %-33s %7llu %7llu\n", PassName(pass),
                        (unsigned long long)r.frames, r.wall, r.frames / r.wall,
                        r.frames / r.wall / 25.0, r.cpu, split, (unsigned long long)r.waits,
                        (unsigned long long)r.events);
        }
    }
    // Per frame: decoding's CPU from the decode pass; conversion and
    // detection alone, side by side.
    const Result& decode = results[4];
    const Result& dc = results[5];
    Isolated alone = RunIsolated(path, decode.frames);
    std::printf("\nper frame, CPU: decoding %.3f ms (all its threads); conversion alone %.3f ms, "
                "detection alone %.3f ms (store + three regions); in the scan the feeding "
                "thread spent %.3f ms converting\n",
                1e3 * decode.cpu / decode.frames, 1e3 * alone.convertCpu / alone.frames,
                1e3 * alone.detectCpu / alone.frames, 1e3 * dc.convert / dc.frames);
    return 0;
}
