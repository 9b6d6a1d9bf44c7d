// The pipeline as a recorder runs it, with caches cold, through the exported
// factory: 1920x1080 YUY2 frames of a static noisy scene, regions covering the
// whole frame in 16x16 blocks at radius 2 (threshold 8, interval 40 ms), every
// frame evaluated (the wait extension) and nothing dropped. Cases, side by
// side in one run:
//
//   round robin   N processors (16) fed in turn from distinct source frames,
//                 then waited for: what a recorder of many cameras does;
//                 three regions, and one region for the regions' ratio
//   idle          one processor, three regions, one frame every 40 ms with
//                 nothing else running in between, as a single camera feeds it
//   hot           one processor, three regions, two source frames in turn,
//                 back to back: everything in the cache
//
// Each case reports the process's CPU time per frame (user + system, all
// threads, from getrusage), the host thread's share (ProcessFrame: the
// store), the workers' share (the rest), and 25 fps streams per core. Beside
// them, the cold reads the stages are held against: the bytes of a source
// frame that the store reads (2 x W of every second row) and the two
// half-scale frames one evaluation compares, each from memory far larger than
// the caches; and the process CPU that waking the threads alone costs, with no
// work done (a host and three workers a stream, as the cases have). And the
// heap each stream holds (mallinfo2) once its history is full.
//
//   bench_cold [--library NAME=PATH]... [--streams N] [--rounds R]
//              [--idle-frames F] [--hot-frames F] [--repetitions K]
//
// Several --library options load each library (dlopen) and run every case
// for each in turn, repetition by repetition: builds compared side by side.
// The default is the library of this build. Figures are the median of the
// repetitions, with their range.
#include <dlfcn.h>
#include <malloc.h>
#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "KestMotionDetect.h"
#include "aligned_bytes.h"
#include "cold_memory.h"
#include "recorder_regions.h"

namespace {

const uint32_t kWidth = 1920;
const uint32_t kHeight = 1080;
const uint32_t kPitch = 2 * kWidth;
const uint32_t kHalfWidth = kWidth / 2;
const uint32_t kHalfHeight = kHeight / 2;
const uint16_t kIntervalMs = 40;
const int64_t kFrameTicks = 400000; // 40 ms: 25 fps
// Enough distinct source frames (about 95 MB) that each is read again only
// after far more than a last-level cache has passed; 23 is prime, so every
// processor of a round robin gets a different one each round.
const size_t kSourceFrames = 23;
// Half-scale frames the cold read cycles through (about 66 MB).
const size_t kHalfFramePool = 128;
// Frames that fill a history (the span is 540 ms: 14 frames) before a case
// is measured.
const int kWarmFrames = 20;

typedef CKestBaseVideoProcessor* (*CreateFn)();

struct Library {
    std::string name;
    CreateFn create = nullptr;
};

struct Options {
    std::vector<Library> libraries;
    int streams = 16;
    int rounds = 40;
    int idleFrames = 100;
    int hotFrames = 400;
    int repetitions = 3;
    std::string only; // one case alone, for profiling: rr3, rr1, idle or hot
};

// The process's use so far: every thread's, those that ended included.
struct Usage {
    double user = 0, system = 0; // seconds
    long faults = 0;             // page faults, minor and major
};

double Seconds(const timeval& t)
{
    return double(t.tv_sec) + double(t.tv_usec) / 1e6;
}

Usage ProcessUsage()
{
    rusage u = {};
    getrusage(RUSAGE_SELF, &u);
    Usage now;
    now.user = Seconds(u.ru_utime);
    now.system = Seconds(u.ru_stime);
    now.faults = u.ru_minflt + u.ru_majflt;
    return now;
}

double ThreadCpuSeconds()
{
    timespec t = {};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

size_t HeapInUse()
{
    const struct mallinfo2 m = mallinfo2();
    return m.uordblks + m.hblkhd;
}

// One textured scene with fresh sensor noise in each frame.
std::vector<AlignedBytes> MakeSourceFrames()
{
    return cold_memory::NoisyScene(kSourceFrames, kWidth, kHeight, true, 0, 0x9E3779B97F4A7C15ull);
}

// Full-frame regions of 16x16 blocks at radius 2, threshold 8, all with the
// same interval: regions that share their block size and their reference.
class Processor {
public:
    Processor(const Library& library, int regions)
        : p(library.create()), map(recorder_regions::FullFrameMap(kWidth, kHeight))
    {
        if (!p) {
            std::fprintf(stderr, "bench_cold: %s gave no processor\n", library.name.c_str());
            std::exit(1);
        }
        p->Initialize(kWidth, kHeight);
        if (!recorder_regions::AddRegions(p, map, regions, kIntervalMs)) {
            std::fprintf(stderr, "bench_cold: a region was refused\n");
            std::exit(1);
        }
    }
    ~Processor() { delete p; }
    Processor(const Processor&) = delete;
    Processor& operator=(const Processor&) = delete;

    // The host thread's CPU time of the call, in seconds.
    double Feed(const AlignedBytes& frame)
    {
        t += kFrameTicks;
        p->SetParam(VP_PARAM_FRAME_TIME, &t);
        const double before = ThreadCpuSeconds();
        const int32_t taken = p->ProcessFrame(frame.data(), frame.size(), kPitch);
        const double spent = ThreadCpuSeconds() - before;
        if (taken != S_OK) {
            std::fprintf(stderr, "bench_cold: a frame was refused\n");
            std::exit(1);
        }
        return spent;
    }

    void Wait()
    {
        EvaluationWait wait = {sizeof(EvaluationWait), VP_WAIT_FOREVER};
        if (p->SetParam(VP_PARAM_WAIT_FOR_EVALUATION, &wait) != S_OK) {
            std::fprintf(stderr, "bench_cold: the library cannot wait for evaluation\n");
            std::exit(1);
        }
    }

private:
    CKestBaseVideoProcessor* p;
    std::vector<uint16_t> map;
    FrameTime t = 0;
};

// Per frame, in microseconds.
struct Figures {
    double process = 0; // all threads, user + system
    double system = 0;  // of which in the system
    double host = 0;    // the host thread's ProcessFrame calls
    double faults = 0;  // page faults per frame
    double memory = 0;  // heap bytes per stream, once the histories are full
    double Workers() const { return process - host; }
};

struct Tally {
    Usage start = ProcessUsage();
    double host = 0;
    long frames = 0;
    Figures Done(double memory) const
    {
        const Usage end = ProcessUsage();
        const double n = double(frames);
        Figures f;
        f.process = 1e6 * (end.user + end.system - start.user - start.system) / n;
        f.system = 1e6 * (end.system - start.system) / n;
        f.host = 1e6 * host / n;
        f.faults = double(end.faults - start.faults) / n;
        f.memory = memory;
        return f;
    }
};

Figures RoundRobin(const Library& library, const std::vector<AlignedBytes>& sources, int streams,
                   int regions, int rounds)
{
    const size_t heap0 = HeapInUse();
    std::vector<std::unique_ptr<Processor>> ps;
    for (int n = 0; n < streams; ++n)
        ps.emplace_back(new Processor(library, regions));
    size_t next = 0;
    auto round = [&](Tally* tally) {
        for (auto& p : ps) {
            const double host = p->Feed(sources[next]);
            next = (next + 1) % sources.size();
            if (tally) {
                tally->host += host;
                ++tally->frames;
            }
        }
        for (auto& p : ps)
            p->Wait();
    };
    for (int r = 0; r < kWarmFrames; ++r)
        round(nullptr);
    const double memory = double(HeapInUse() - heap0) / streams;
    Tally tally;
    for (int r = 0; r < rounds; ++r)
        round(&tally);
    return tally.Done(memory);
}

Figures Idle(const Library& library, const std::vector<AlignedBytes>& sources, int regions,
             int frames)
{
    Processor p(library, regions);
    size_t next = 0;
    for (int n = 0; n < kWarmFrames; ++n) {
        p.Feed(sources[next++ % sources.size()]);
        p.Wait();
    }
    Tally tally;
    auto due = std::chrono::steady_clock::now();
    for (int n = 0; n < frames; ++n) {
        due += std::chrono::milliseconds(kIntervalMs);
        std::this_thread::sleep_until(due);
        tally.host += p.Feed(sources[next++ % sources.size()]);
        p.Wait();
        ++tally.frames;
    }
    return tally.Done(0);
}

// The threads of the cases alone, doing no work: per stream one host-side
// post to each of `regions` workers that wait on an event of their own (a
// mutex, a condition and a flag, as the library's POSIX events are), which
// count themselves done and wake the host waiting for them. What the system
// charges a process for the wake-ups that one worker per region implies,
// whatever it computes.
class IdleWorkers {
public:
    explicit IdleWorkers(int regions) : events(regions)
    {
        for (int r = 0; r < regions; ++r)
            threads.emplace_back([this, r] { Run(events[r]); });
    }
    ~IdleWorkers()
    {
        for (Event& e : events)
            e.Set(-1);
        for (std::thread& t : threads)
            t.join();
    }
    void Post()
    {
        {
            std::lock_guard<std::mutex> hold(doneLock);
            pending = (int)events.size();
        }
        for (Event& e : events)
            e.Set(1);
    }
    void Wait()
    {
        std::unique_lock<std::mutex> hold(doneLock);
        doneCondition.wait(hold, [this] { return pending == 0; });
    }

private:
    struct Event {
        std::mutex lock;
        std::condition_variable condition;
        int value = 0;
        void Set(int v)
        {
            std::lock_guard<std::mutex> hold(lock);
            value = v;
            condition.notify_one();
        }
        int Take()
        {
            std::unique_lock<std::mutex> hold(lock);
            condition.wait(hold, [this] { return value != 0; });
            const int v = value;
            value = 0;
            return v;
        }
    };
    void Run(Event& e)
    {
        while (e.Take() > 0) {
            std::lock_guard<std::mutex> hold(doneLock);
            if (--pending == 0)
                doneCondition.notify_all();
        }
    }
    std::vector<Event> events;
    std::vector<std::thread> threads;
    std::mutex doneLock;
    std::condition_variable doneCondition;
    int pending = 0;
};

// Microseconds of process CPU per frame for the threads alone: round robin
// over `streams` when idleMs is 0, else one stream a frame every idleMs.
double WakeUpsAlone(int streams, int regions, int frames, int idleMs)
{
    std::vector<std::unique_ptr<IdleWorkers>> ps;
    for (int n = 0; n < streams; ++n)
        ps.emplace_back(new IdleWorkers(regions));
    Tally tally;
    auto due = std::chrono::steady_clock::now();
    while (tally.frames < frames) {
        if (idleMs) {
            due += std::chrono::milliseconds(idleMs);
            std::this_thread::sleep_until(due);
        }
        for (auto& p : ps)
            p->Post();
        for (auto& p : ps)
            p->Wait();
        tally.frames += streams;
    }
    return tally.Done(0).process;
}

// Two source frames in turn (distinct noise, so the scene stays a static
// noisy one), both in the cache after the first pass.
Figures Hot(const Library& library, const std::vector<AlignedBytes>& sources, int regions,
            int frames)
{
    Processor p(library, regions);
    for (int n = 0; n < kWarmFrames; ++n) {
        p.Feed(sources[n % 2]);
        p.Wait();
    }
    Tally tally;
    for (int n = 0; n < frames; ++n) {
        tally.host += p.Feed(sources[n % 2]);
        p.Wait();
        ++tally.frames;
    }
    return tally.Done(0);
}

volatile uint64_t g_sink;

// The bytes the store reads of each source frame, frame after frame through
// the ring, plainly or each row with a prefetch of the row read one or two
// rows later: microseconds per frame, the fastest of the three.
double ColdSourceRead(const std::vector<AlignedBytes>& sources, int frames)
{
    double best = 0;
    for (const uint32_t rowsAhead : {0u, 1u, 2u}) {
        uint64_t sink = 0;
        double spent = 0;
        for (int n = 0; n < frames; ++n) {
            const uint8_t* f = sources[size_t(n) % sources.size()].data();
            const double before = ThreadCpuSeconds();
            sink += cold_memory::ReadExtractedBytes(f, kWidth, kHeight, kPitch, rowsAhead);
            spent += ThreadCpuSeconds() - before;
        }
        g_sink = sink;
        best = best == 0 ? spent : std::min(best, spent);
    }
    return 1e6 * best / frames;
}

// Two half-scale frames of the pool at a time, plainly or with a prefetch a
// few lines on: microseconds per pair, the faster of the two.
double ColdHalfPairRead(const std::vector<AlignedBytes>& pool, int pairs)
{
    const size_t bytes = size_t(kHalfWidth) * kHalfHeight;
    double best = 0;
    for (const size_t ahead : {size_t(0), size_t(1024)}) {
        uint64_t sink = 0;
        double spent = 0;
        for (int n = 0; n < pairs; ++n) {
            const size_t first = (2 * size_t(n)) % pool.size();
            const double before = ThreadCpuSeconds();
            sink += cold_memory::ReadBytes(pool[first].data(), bytes, ahead);
            sink += cold_memory::ReadBytes(pool[first + 1].data(), bytes, ahead);
            spent += ThreadCpuSeconds() - before;
        }
        g_sink = sink;
        best = best == 0 ? spent : std::min(best, spent);
    }
    return 1e6 * best / pairs;
}

std::vector<AlignedBytes> MakeHalfFramePool()
{
    return cold_memory::NoisyScene(kHalfFramePool, kHalfWidth, kHalfHeight, false, 0, 12345);
}

Library Load(const std::string& option)
{
    const size_t eq = option.find('=');
    Library library;
    library.name = eq == std::string::npos ? option : option.substr(0, eq);
    const std::string path = eq == std::string::npos ? option : option.substr(eq + 1);
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle)
        library.create = reinterpret_cast<CreateFn>(dlsym(handle, "CreateVideoProcessor"));
    if (!library.create) {
        std::fprintf(stderr, "bench_cold: cannot load %s: %s\n", path.c_str(), dlerror());
        std::exit(1);
    }
    return library;
}

int IntArgument(int argc, char** argv, int* i)
{
    if (*i + 1 >= argc) {
        std::fprintf(stderr, "bench_cold: %s needs a value\n", argv[*i]);
        std::exit(2);
    }
    const int value = std::atoi(argv[++*i]);
    if (value < 1) {
        std::fprintf(stderr, "bench_cold: %s needs a positive number\n", argv[*i - 1]);
        std::exit(2);
    }
    return value;
}

Options Parse(int argc, char** argv)
{
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--library" && i + 1 < argc)
            o.libraries.push_back(Load(argv[++i]));
        else if (a == "--streams")
            o.streams = IntArgument(argc, argv, &i);
        else if (a == "--rounds")
            o.rounds = IntArgument(argc, argv, &i);
        else if (a == "--idle-frames")
            o.idleFrames = IntArgument(argc, argv, &i);
        else if (a == "--hot-frames")
            o.hotFrames = IntArgument(argc, argv, &i);
        else if (a == "--repetitions")
            o.repetitions = IntArgument(argc, argv, &i);
        else if (a == "--only" && i + 1 < argc)
            o.only = argv[++i];
        else {
            std::fprintf(stderr,
                         "usage: bench_cold [--library NAME=PATH]... [--streams N] [--rounds R] "
                         "[--idle-frames F] [--hot-frames F] [--repetitions K] "
                         "[--only rr3|rr1|idle|hot]\n");
            std::exit(2);
        }
    }
    if (o.libraries.empty())
        o.libraries.push_back(Load("this build=" KEST_LIBRARY_PATH));
    return o;
}

// One figure's repetitions: the median, and the range.
struct Series {
    std::vector<double> values;
    double Median() const
    {
        std::vector<double> v = values;
        std::sort(v.begin(), v.end());
        return v.empty() ? 0 : v[v.size() / 2];
    }
    std::string Text(const char* format = "%.0f") const
    {
        std::vector<double> v = values;
        std::sort(v.begin(), v.end());
        char median[32], low[32], high[32], out[112];
        std::snprintf(median, sizeof median, format, Median());
        std::snprintf(low, sizeof low, format, v.front());
        std::snprintf(high, sizeof high, format, v.back());
        std::snprintf(out, sizeof out, "%s (%s-%s)", median, low, high);
        return out;
    }
};

double StreamsPerCore(double microsecondsPerFrame)
{
    return 1e6 / (25.0 * microsecondsPerFrame);
}

// The figures of one library, repetition by repetition.
struct Results {
    Series rr3, rr3Host, rr3Workers, rr1Workers, rrStreams, memory;
    Series idle3, idleStreams, hot3, hotStreams;
    Series storeRatio, evaluationRatio, regionsRatio;
};

void Print(const Options& o, const std::vector<Results>& results, const Series& sourceRead,
           const Series& halfRead, const Series& wakeRoundRobin, const Series& wakeIdle)
{
    std::printf("\ncold reads: source bytes of one frame %s us; two half-scale frames %s us\n",
                sourceRead.Text("%.0f").c_str(), halfRead.Text("%.0f").c_str());
    std::printf("the threads alone, waking 3 workers a stream and doing nothing: round robin %s "
                "us, idle between frames %s us per frame\n",
                wakeRoundRobin.Text().c_str(), wakeIdle.Text().c_str());
    for (size_t l = 0; l < o.libraries.size(); ++l) {
        const Results& r = results[l];
        std::printf("\n%s (us of CPU per frame; median of %d, range)\n",
                    o.libraries[l].name.c_str(), o.repetitions);
        std::printf("  round robin, %d streams x 3 regions: %s  = %s streams of 1080p25 per core\n",
                    o.streams, r.rr3.Text().c_str(), r.rrStreams.Text().c_str());
        std::printf("    host (store) %s, workers %s; 1 region: workers %s\n",
                    r.rr3Host.Text().c_str(), r.rr3Workers.Text().c_str(),
                    r.rr1Workers.Text().c_str());
        std::printf("  idle between frames, 1 stream x 3 regions: %s  = %s streams per core\n",
                    r.idle3.Text().c_str(), r.idleStreams.Text().c_str());
        std::printf("  hot, 1 stream x 3 regions: %s  = %s streams per core\n",
                    r.hot3.Text().c_str(), r.hotStreams.Text().c_str());
        std::printf("  store / cold read of its bytes: %s; one region's evaluation / cold read of "
                    "two half-scale frames: %s; 3 regions / 1 region (workers): %s\n",
                    r.storeRatio.Text("%.2f").c_str(), r.evaluationRatio.Text("%.2f").c_str(),
                    r.regionsRatio.Text("%.2f").c_str());
        std::printf("  heap per stream, history full: %s MB\n", r.memory.Text("%.2f").c_str());
    }
}

// One case, nothing else: for a profiler.
int RunOnly(const Options& o)
{
    const std::vector<AlignedBytes> sources = MakeSourceFrames();
    for (int rep = 0; rep < o.repetitions; ++rep)
        for (const Library& lib : o.libraries) {
            Figures f;
            if (o.only == "rr3" || o.only == "rr1")
                f = RoundRobin(lib, sources, o.streams, o.only == "rr3" ? 3 : 1, o.rounds);
            else if (o.only == "idle")
                f = Idle(lib, sources, 3, o.idleFrames);
            else if (o.only == "hot")
                f = Hot(lib, sources, 3, o.hotFrames);
            else
                return 2;
            std::printf("%s %s: %.0f us per frame (system %.0f, host %.0f), %.1f page faults\n",
                        lib.name.c_str(), o.only.c_str(), f.process, f.system, f.host, f.faults);
        }
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    const Options o = Parse(argc, argv);
    if (!o.only.empty())
        return RunOnly(o);
    std::printf("bench_cold: 1920x1080, full-frame regions of 16x16 blocks, radius 2, "
                "threshold 8, interval %u ms; static noisy scene; %zu source frames, %d "
                "repetitions\n",
                kIntervalMs, kSourceFrames, o.repetitions);
    const std::vector<AlignedBytes> sources = MakeSourceFrames();
    const std::vector<AlignedBytes> pool = MakeHalfFramePool();
    std::vector<Results> results(o.libraries.size());
    Series sourceRead, halfRead, wakeRoundRobin, wakeIdle;
    const int frames = o.streams * o.rounds;
    for (int rep = 0; rep < o.repetitions; ++rep) {
        const double source = ColdSourceRead(sources, frames);
        const double half = ColdHalfPairRead(pool, frames);
        sourceRead.values.push_back(source);
        halfRead.values.push_back(half);
        wakeRoundRobin.values.push_back(WakeUpsAlone(o.streams, 3, frames, 0));
        wakeIdle.values.push_back(WakeUpsAlone(1, 3, o.idleFrames, kIntervalMs));
        for (size_t l = 0; l < o.libraries.size(); ++l) {
            const Library& lib = o.libraries[l];
            Results& r = results[l];
            const Figures rr3 = RoundRobin(lib, sources, o.streams, 3, o.rounds);
            const Figures rr1 = RoundRobin(lib, sources, o.streams, 1, o.rounds);
            const Figures idle = Idle(lib, sources, 3, o.idleFrames);
            const Figures hot = Hot(lib, sources, 3, o.hotFrames);
            r.rr3.values.push_back(rr3.process);
            r.rr3Host.values.push_back(rr3.host);
            r.rr3Workers.values.push_back(rr3.Workers());
            r.rr1Workers.values.push_back(rr1.Workers());
            r.rrStreams.values.push_back(StreamsPerCore(rr3.process));
            r.memory.values.push_back(rr3.memory / 1e6);
            r.idle3.values.push_back(idle.process);
            r.idleStreams.values.push_back(StreamsPerCore(idle.process));
            r.hot3.values.push_back(hot.process);
            r.hotStreams.values.push_back(StreamsPerCore(hot.process));
            r.storeRatio.values.push_back(rr3.host / source);
            r.evaluationRatio.values.push_back(rr1.Workers() / half);
            r.regionsRatio.values.push_back(rr3.Workers() / rr1.Workers());
            std::printf("repetition %d, %s: round robin %.0f us (host %.0f), 1 region %.0f us, "
                        "idle %.0f us, hot %.0f us per frame\n",
                        rep + 1, lib.name.c_str(), rr3.process, rr3.host, rr1.process, idle.process,
                        hot.process);
            std::fflush(stdout);
        }
    }
    Print(o, results, sourceRead, halfRead, wakeRoundRobin, wakeIdle);
    return 0;
}
