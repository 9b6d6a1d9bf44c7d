// A recorder of many cameras in one process, through the exported factory:
// N processors of 1920x1080, three full-frame regions each (16x16 blocks,
// radius 2, threshold 8, interval 40 ms: regions that share their sums), a
// static noisy scene from a pool of source frames far larger than the caches.
// Each camera is fed at 25 fps in real time, its phase staggered evenly over
// the 40 ms, by one of the feeder threads. Both threading modes side by side
// in one run, for each N: a worker per region, and the evaluation pool.
//
// Per case: the process's CPU per frame (every thread, user + system, from
// getrusage over the measured window) and 1080p25 streams per core; the
// threads of the process; the frames handed over late (ProcessFrame called
// more than 20 ms after the frame's time in the schedule) and the worst
// lateness; ProcessFrame's duration at the 50th, 99th and 99.9th
// percentiles; how far the evaluations lag behind the frames handed over
// (sampled; beyond the history's 540 ms a lagging region would lose them);
// the heap per camera; and the load average when the case began.
//
//   bench_fleet [--cameras 16,128,512,1024] [--seconds S] [--warm-seconds W]
//               [--feeders F] [--pool-threads T] [--modes workers,pool]
//               [--repetitions K]
//
// With repetitions the two modes take turns, each first in every other
// repetition, and the summary gives the medians and ranges of the CPU per
// frame and of the pool's ratio to the workers, pair by pair.
//
// A case needs about 8.5 MB of memory a camera; one that would not fit in the
// memory available is skipped, and said so.
#include <malloc.h>
#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "KestMotionDetect.h"
#include "aligned_bytes.h"
#include "cold_memory.h"
#include "recorder_regions.h"

namespace {

using Clock = std::chrono::steady_clock;
using Nanoseconds = std::chrono::nanoseconds;

const uint32_t kWidth = 1920;
const uint32_t kHeight = 1080;
const uint32_t kPitch = 2 * kWidth;
const int64_t kFrameTicks = 400000; // 40 ms: 25 fps
const Nanoseconds kFramePeriod = std::chrono::milliseconds(40);
const Nanoseconds kLateAfter = std::chrono::milliseconds(20);
// About 95 MB of source frames: each is read again only after far more than
// a last-level cache has passed. Prime, so that cameras fed in turn get
// different ones.
const size_t kSourceFrames = 23;
const double kBytesPerCamera = 9.0e6; // the history and the rest, rounded up

enum Mode { kWorkers, kPool };

const char* ModeName(Mode m)
{
    return m == kPool ? "pool" : "workers";
}

struct Options {
    std::vector<int> cameras = {16, 128, 512, 1024};
    double seconds = 12;
    double warmSeconds = 3;
    int feeders = 16;
    uint32_t poolThreads = 0; // the CPUs
    std::vector<Mode> modes = {kWorkers, kPool};
    int repetitions = 1;
};

// Durations in microseconds, 1 us apart up to 100 ms.
class Histogram {
public:
    Histogram() : counts(kBuckets + 1, 0) {}
    void Add(double us)
    {
        const size_t b = us < 0 ? 0 : us >= kBuckets ? kBuckets : size_t(us);
        ++counts[b];
        ++total;
    }
    void Merge(const Histogram& o)
    {
        for (size_t i = 0; i < counts.size(); ++i)
            counts[i] += o.counts[i];
        total += o.total;
    }
    double Percentile(double q) const
    {
        const uint64_t rank = uint64_t(q * double(total));
        uint64_t seen = 0;
        for (size_t i = 0; i < counts.size(); ++i) {
            seen += counts[i];
            if (seen > rank)
                return double(i);
        }
        return double(kBuckets);
    }

private:
    static const size_t kBuckets = 100000;
    std::vector<uint64_t> counts;
    uint64_t total = 0;
};

struct Camera {
    CKestBaseVideoProcessor* p = nullptr;
    Nanoseconds phase{0};
    size_t index = 0;
    std::atomic<int64_t> posted{-1}; // the last frame time handed over
};

struct FeederStats {
    Histogram processFrame;
    uint64_t frames = 0;
    uint64_t late = 0;
    Nanoseconds worstLate{0};
    uint64_t refused = 0;
};

// The frames of this feeder's cameras, in the order they fall due, until the
// window ends. Frames due in the window are counted.
void Feed(const std::vector<Camera*>& cameras, const std::vector<AlignedBytes>& sources,
          Clock::time_point start, Clock::time_point windowStart, Clock::time_point windowEnd,
          FeederStats* stats)
{
    for (int64_t k = 0;; ++k) {
        for (Camera* c : cameras) {
            const Clock::time_point due = start + c->phase + k * kFramePeriod;
            if (due >= windowEnd)
                return;
            std::this_thread::sleep_until(due);
            const Clock::time_point begin = Clock::now();
            const FrameTime t = k * kFrameTicks;
            const AlignedBytes& frame = sources[(c->index + size_t(k)) % sources.size()];
            c->p->SetParam(VP_PARAM_FRAME_TIME, &t);
            const int32_t taken = c->p->ProcessFrame(frame.data(), frame.size(), kPitch);
            const Clock::time_point end = Clock::now();
            c->posted.store(t, std::memory_order_relaxed);
            if (due < windowStart)
                continue;
            const Nanoseconds late = begin - due;
            ++stats->frames;
            stats->refused += taken != S_OK;
            stats->late += late > kLateAfter;
            stats->worstLate = std::max(stats->worstLate, late);
            stats->processFrame.Add(std::chrono::duration<double, std::micro>(end - begin).count());
        }
    }
}

CKestBaseVideoProcessor* NewCamera(Mode mode, uint32_t poolThreads,
                                   const std::vector<uint16_t>& map)
{
    CKestBaseVideoProcessor* p = CreateVideoProcessor();
    if (!p) {
        std::fprintf(stderr, "bench_fleet: no processor\n");
        std::exit(1);
    }
    if (mode == kPool) {
        EvaluationPool pool = {sizeof pool, 1, poolThreads};
        if (p->SetParam(VP_PARAM_EVALUATION_POOL, &pool) != S_OK) {
            std::fprintf(stderr, "bench_fleet: the library has no evaluation pool\n");
            std::exit(1);
        }
    }
    p->Initialize(kWidth, kHeight);
    if (!recorder_regions::AddRegions(p, map, 3, 40)) {
        std::fprintf(stderr, "bench_fleet: a region was refused\n");
        std::exit(1);
    }
    return p;
}

double CpuSeconds()
{
    rusage u = {};
    getrusage(RUSAGE_SELF, &u);
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

int ThreadsNow()
{
    int n = 0;
    if (DIR* d = opendir("/proc/self/task")) {
        while (dirent* e = readdir(d))
            n += e->d_name[0] != '.';
        closedir(d);
    }
    return n;
}

size_t HeapInUse()
{
    const struct mallinfo2 m = mallinfo2();
    return m.uordblks + m.hblkhd;
}

double MemAvailableBytes()
{
    std::ifstream in("/proc/meminfo");
    std::string key;
    double kb = 0;
    while (in >> key >> kb) {
        if (key == "MemAvailable:")
            return kb * 1024;
        in.ignore(256, '\n');
    }
    return 0;
}

std::string LoadAverage()
{
    std::ifstream in("/proc/loadavg");
    std::string one, five;
    in >> one >> five;
    return one + " " + five;
}

// The lag of the slowest region of each camera behind its last frame: the
// last region of the round, which comes to a frame last.
void SampleLag(const std::vector<std::unique_ptr<Camera>>& cameras, double* worstMs)
{
    for (const auto& c : cameras) {
        const int64_t posted = c->posted.load(std::memory_order_relaxed);
        RegionBlockReport report = {};
        report.size = sizeof report;
        report.regionId = 3;
        if (posted < 0 || c->p->GetParam(VP_PARAM_REGION_BLOCKS, &report) != S_OK ||
            report.time == INT64_MAX)
            continue;
        *worstMs = std::max(*worstMs, double(posted - report.time) / 1e4);
    }
}

struct Row {
    Mode mode;
    int cameras;
    bool skipped = false;
    std::string why;
    double cpuPerFrameUs = 0;
    int threads = 0;
    uint64_t frames = 0, late = 0, refused = 0;
    double worstLateMs = 0;
    double p50 = 0, p99 = 0, p999 = 0;
    double lagMs = 0;
    double heapPerCameraMb = 0;
    std::string load;
    double StreamsPerCore() const { return 1e6 / (25.0 * cpuPerFrameUs); }
};

Row RunCase(Mode mode, int n, const Options& o, const std::vector<AlignedBytes>& sources)
{
    Row row;
    row.mode = mode;
    row.cameras = n;
    row.load = LoadAverage();
    const double need = n * kBytesPerCamera;
    const double available = MemAvailableBytes();
    if (need > available - 1e9) {
        row.skipped = true;
        char why[128];
        std::snprintf(why, sizeof why, "needs %.1f GB, %.1f GB available", need / 1e9,
                      available / 1e9);
        row.why = why;
        return row;
    }
    const std::vector<uint16_t> map = recorder_regions::FullFrameMap(kWidth, kHeight);
    const int feeders = std::min(o.feeders, n);
    std::vector<FeederStats> stats(static_cast<size_t>(feeders));
    const size_t heap0 = HeapInUse();
    std::vector<std::unique_ptr<Camera>> cameras;
    for (int j = 0; j < n; ++j) {
        cameras.emplace_back(new Camera);
        Camera& c = *cameras.back();
        c.p = NewCamera(mode, o.poolThreads, map);
        c.index = size_t(j);
        c.phase = Nanoseconds(kFramePeriod.count() * j / n);
    }
    std::vector<std::vector<Camera*>> mine(static_cast<size_t>(feeders));
    for (int j = 0; j < n; ++j)
        mine[size_t(j % feeders)].push_back(cameras[size_t(j)].get());

    const Clock::time_point start = Clock::now() + std::chrono::milliseconds(100);
    const auto warm =
        std::chrono::duration_cast<Nanoseconds>(std::chrono::duration<double>(o.warmSeconds));
    const auto measured =
        std::chrono::duration_cast<Nanoseconds>(std::chrono::duration<double>(o.seconds));
    const Clock::time_point windowStart = start + warm;
    const Clock::time_point windowEnd = windowStart + measured;
    std::vector<std::thread> threads;
    for (int f = 0; f < feeders; ++f)
        threads.emplace_back(Feed, std::cref(mine[size_t(f)]), std::cref(sources), start,
                             windowStart, windowEnd, &stats[size_t(f)]);

    std::this_thread::sleep_until(windowStart);
    const double cpu0 = CpuSeconds();
    const int samples = std::max(1, int(o.seconds / 2));
    for (int s = 1; s <= samples; ++s) {
        std::this_thread::sleep_until(windowStart + measured * s / (samples + 1));
        SampleLag(cameras, &row.lagMs);
        if (s == (samples + 1) / 2) {
            row.threads = ThreadsNow();
            row.heapPerCameraMb = double(HeapInUse() - heap0) / n / 1e6;
        }
    }
    std::this_thread::sleep_until(windowEnd);
    const double cpu1 = CpuSeconds();
    for (std::thread& t : threads)
        t.join();

    Histogram all;
    for (const FeederStats& s : stats) {
        all.Merge(s.processFrame);
        row.frames += s.frames;
        row.late += s.late;
        row.refused += s.refused;
        row.worstLateMs = std::max(row.worstLateMs,
                                   std::chrono::duration<double, std::milli>(s.worstLate).count());
    }
    row.cpuPerFrameUs = row.frames ? 1e6 * (cpu1 - cpu0) / double(row.frames) : 0;
    row.p50 = all.Percentile(0.50);
    row.p99 = all.Percentile(0.99);
    row.p999 = all.Percentile(0.999);
    EvaluationWait wait = {sizeof wait, VP_WAIT_FOREVER};
    for (auto& c : cameras) {
        c->p->SetParam(VP_PARAM_WAIT_FOR_EVALUATION, &wait);
        delete c->p;
    }
    return row;
}

void PrintRow(const Row& r)
{
    if (r.skipped) {
        std::printf("| %-7s | %5d | skipped: %s |\n", ModeName(r.mode), r.cameras, r.why.c_str());
        return;
    }
    const double latePercent = r.frames ? 100.0 * double(r.late) / double(r.frames) : 0;
    std::printf("| %-7s | %5d | %6.0f | %5.1f | %5d | %6.2f %% (%llu of %llu) | %7.1f | %5.0f | "
                "%6.0f | %6.0f | %6.0f | %5.2f | %s |\n",
                ModeName(r.mode), r.cameras, r.cpuPerFrameUs, r.StreamsPerCore(), r.threads,
                latePercent, (unsigned long long)r.late, (unsigned long long)r.frames,
                r.worstLateMs, r.p50, r.p99, r.p999, r.lagMs, r.heapPerCameraMb, r.load.c_str());
    if (r.refused)
        std::printf("  %llu frames refused\n", (unsigned long long)r.refused);
    std::fflush(stdout);
}

// The median of some figures, and their range.
std::string MedianAndRange(std::vector<double> v, int decimals)
{
    if (v.empty())
        return "-";
    std::sort(v.begin(), v.end());
    char text[64];
    std::snprintf(text, sizeof text, v.size() > 1 ? "%.*f (%.*f-%.*f)" : "%.*f", decimals,
                  v[v.size() / 2], decimals, v.front(), decimals, v.back());
    return text;
}

std::vector<double> CpuPerFrame(const std::vector<Row>& rows, Mode m, int cameras)
{
    std::vector<double> v;
    for (const Row& r : rows)
        if (r.mode == m && r.cameras == cameras && !r.skipped)
            v.push_back(r.cpuPerFrameUs);
    return v;
}

// The pool against the workers at each size, repetition by repetition, and
// the pool's CPU per frame against its own at the first size.
void PrintSummary(const Options& o, const std::vector<Row>& rows)
{
    std::printf("\n");
    const std::vector<double> first = CpuPerFrame(rows, kPool, o.cameras.front());
    for (int n : o.cameras) {
        const std::vector<double> pool = CpuPerFrame(rows, kPool, n);
        const std::vector<double> workers = CpuPerFrame(rows, kWorkers, n);
        std::vector<double> ratios, growth;
        for (size_t i = 0; i < pool.size() && i < workers.size(); ++i)
            ratios.push_back(pool[i] / workers[i]);
        for (size_t i = 0; i < pool.size() && i < first.size(); ++i)
            growth.push_back(pool[i] / first[i]);
        std::printf("%5d cameras: CPU per frame (us) workers %s, pool %s; pool / workers %s; "
                    "pool / pool at %d cameras %s\n",
                    n, MedianAndRange(workers, 0).c_str(), MedianAndRange(pool, 0).c_str(),
                    MedianAndRange(ratios, 2).c_str(), o.cameras.front(),
                    MedianAndRange(growth, 2).c_str());
    }
}

std::vector<int> IntList(const std::string& text)
{
    std::vector<int> values;
    std::stringstream in(text);
    for (std::string item; std::getline(in, item, ',');)
        if (std::atoi(item.c_str()) > 0)
            values.push_back(std::atoi(item.c_str()));
    return values;
}

[[noreturn]] void Usage()
{
    std::fprintf(stderr, "usage: bench_fleet [--cameras N,N,...] [--seconds S] [--warm-seconds W] "
                         "[--feeders F] [--pool-threads T] [--modes workers,pool] "
                         "[--repetitions K]\n");
    std::exit(2);
}

Options Parse(int argc, char** argv)
{
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (i + 1 >= argc)
            Usage();
        const std::string v = argv[++i];
        if (a == "--cameras")
            o.cameras = IntList(v);
        else if (a == "--seconds")
            o.seconds = std::atof(v.c_str());
        else if (a == "--warm-seconds")
            o.warmSeconds = std::atof(v.c_str());
        else if (a == "--feeders")
            o.feeders = std::atoi(v.c_str());
        else if (a == "--pool-threads")
            o.poolThreads = uint32_t(std::atoi(v.c_str()));
        else if (a == "--repetitions")
            o.repetitions = std::atoi(v.c_str());
        else if (a == "--modes") {
            o.modes.clear();
            if (v.find("workers") != std::string::npos)
                o.modes.push_back(kWorkers);
            if (v.find("pool") != std::string::npos)
                o.modes.push_back(kPool);
        } else
            Usage();
    }
    if (o.cameras.empty() || o.modes.empty() || o.seconds <= 0 || o.warmSeconds < 0 ||
        o.feeders < 1 || o.repetitions < 1)
        Usage();
    return o;
}

} // namespace

int main(int argc, char** argv)
{
    const Options o = Parse(argc, argv);
    std::printf("bench_fleet: %ux%u at 25 fps, 3 full-frame regions a camera (16x16 blocks, "
                "radius 2, threshold 8, interval 40 ms), %d feeder threads, %.1f s measured "
                "after %.1f s; %u CPUs\n\n",
                kWidth, kHeight, o.feeders, o.seconds, o.warmSeconds,
                std::thread::hardware_concurrency());
    const std::vector<AlignedBytes> sources =
        cold_memory::NoisyScene(kSourceFrames, kWidth, kHeight, true, 0, 0x9E3779B97F4A7C15ull);
    std::printf("| mode | cameras | CPU/frame us | streams/core | threads | late >20 ms | worst "
                "late ms | ProcessFrame p50 us | p99 | p99.9 | lag max ms | heap/camera MB | "
                "load 1/5 min |\n");
    std::printf("|---|---|---|---|---|---|---|---|---|---|---|---|---|\n");
    std::vector<Row> rows;
    for (int n : o.cameras)
        for (int r = 0; r < o.repetitions; ++r)
            for (size_t k = 0; k < o.modes.size(); ++k) {
                const Mode m = o.modes[r % 2 ? o.modes.size() - 1 - k : k];
                rows.push_back(RunCase(m, n, o, sources));
                PrintRow(rows.back());
            }
    PrintSummary(o, rows);
    // A refused frame is a failure of the library (the smoke run's check).
    for (const Row& r : rows)
        if (r.refused)
            return 1;
    return 0;
}
