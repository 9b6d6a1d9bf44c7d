// Soak: several processors, each with three regions, fed a moving scene from
// their own threads while other threads replace and remove regions, reset,
// and change the frame size. The first has a worker per region, the others
// share the evaluation pool, at its smallest. Runs for KEST_SOAK_SECONDS (default: the
// configuration's KEST_SOAK_DEFAULT_SECONDS, else 5) in rounds. Checks that no
// call hangs (a watchdog aborts with the call's name after 60 s), that every
// detector's reported states alternate, and that the heap held by the
// processors does not grow from round to round.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "reliability_support.h"

namespace {

using namespace kest_reliability;

const int kProcessors = 3;
const int kRounds = 5;
const int kRegions = 3;
const uint32_t kMaxWidth = 176;
const uint32_t kMaxHeight = 144;
const uint32_t kPitch = kMaxWidth * 2;
const std::chrono::seconds kHangBound(60);
// Heap the C runtime may hold differently from one quiescent point to the
// next (arena and thread bookkeeping); a leak per operation shows far above.
const uint64_t kHeapSlack = 256 * 1024;

double SoakSeconds()
{
    for (const char* name : {"KEST_SOAK_SECONDS", "KEST_SOAK_DEFAULT_SECONDS"}) {
        const char* v = getenv(name);
        if (v && atof(v) > 0)
            return atof(v);
    }
    return 5;
}

int64_t NowMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Every thread of the soak announces the call it is in; the watchdog fails
// the run when one has lasted longer than the bound.
struct CallSlot {
    std::atomic<int64_t> since{0};
    std::atomic<const char*> what{nullptr};
};

class Watchdog {
public:
    static const int kSlots = 16;

    CallSlot& Slot(int i) { return slots_[i]; }

    void Start()
    {
        stop_ = false;
        thread_ = std::thread([this] { Run(); });
    }
    void Stop()
    {
        {
            std::lock_guard<std::mutex> lock(m_);
            stop_ = true;
        }
        cv_.notify_all();
        thread_.join();
    }

private:
    void Run()
    {
        std::unique_lock<std::mutex> lock(m_);
        while (!cv_.wait_for(lock, std::chrono::milliseconds(200), [this] { return stop_; })) {
            int64_t now = NowMs();
            for (int i = 0; i < kSlots; ++i) {
                int64_t since = slots_[i].since.load();
                if (since && now - since > kHangBound.count() * 1000) {
                    fprintf(stderr, "HANG: %s on soak thread %d has not returned after %lld s\n",
                            slots_[i].what.load(), i, (long long)((now - since) / 1000));
                    fflush(stderr);
                    std::abort();
                }
            }
        }
    }

    CallSlot slots_[kSlots];
    std::mutex m_;
    std::condition_variable cv_;
    bool stop_ = false;
    std::thread thread_;
};

// Marks the calling thread as inside a call for as long as it lives.
class InCall {
public:
    InCall(CallSlot& slot, const char* what) : slot_(slot)
    {
        slot_.what.store(what);
        slot_.since.store(NowMs());
    }
    ~InCall() { slot_.since.store(0); }

private:
    CallSlot& slot_;
};

struct Counters {
    std::atomic<uint64_t> frames{0};
    std::atomic<uint64_t> framesTaken{0};
    std::atomic<uint64_t> regionOps{0};
    std::atomic<uint64_t> resets{0};
    std::atomic<uint64_t> sizeChanges{0};
    std::atomic<uint64_t> statusQueries{0};
};

// One processor with its feeder and its churn thread. Only the churn thread
// changes the region table, so it alone knows which placement each region
// holds and retires a placement once the call that removed it has returned.
struct Subject {
    CKestBaseVideoProcessor* processor = nullptr;
    std::atomic<uint32_t> width{160};
    std::atomic<uint32_t> height{120};
    uint64_t contexts[kRegions] = {};
    bool present[kRegions] = {};
};

class Soak {
public:
    Soak()
    {
        dog_.Start();
        for (Subject& s : subjects_) {
            s.processor = CreateVideoProcessor();
            if (&s != &subjects_[0]) {
                EvaluationPool pool = {sizeof pool, 1, VP_POOL_THREADS_MIN};
                EXPECT_EQ(s.processor->SetParam(VP_PARAM_EVALUATION_POOL, &pool), S_OK);
            }
            s.processor->Initialize(s.width, s.height);
            for (int r = 0; r < kRegions; ++r)
                PlaceRegion(s, r, 40 + 40 * r, dog_.Slot(0));
        }
    }
    ~Soak()
    {
        for (Subject& s : subjects_) {
            InCall call(dog_.Slot(0), "destroying a processor");
            delete s.processor;
            for (uint64_t c : s.contexts)
                TrackerPool::Get().Retire(c);
        }
        dog_.Stop();
    }

    // One round: every thread runs for the given time, then all are joined.
    void Round(double seconds)
    {
        stop_ = false;
        std::vector<std::thread> threads;
        int slot = 1;
        for (int i = 0; i < kProcessors; ++i) {
            CallSlot& feed = dog_.Slot(slot++);
            CallSlot& churn = dog_.Slot(slot++);
            threads.emplace_back([this, i, &feed] { Feed(subjects_[i], feed, (uint32_t)i); });
            threads.emplace_back([this, i, &churn] { Churn(subjects_[i], churn, (uint32_t)i); });
        }
        CallSlot& other = dog_.Slot(slot++);
        threads.emplace_back([this, &other] { ResetAndQuery(other); });

        std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
        stop_ = true;
        for (std::thread& t : threads)
            t.join();
    }

    // Brings every processor to the same state, whatever the round left:
    // the first size, the three regions with their first settings, and
    // empty queues and histories.
    void Quiesce()
    {
        for (Subject& s : subjects_) {
            if (s.width != 160) {
                InCall call(dog_.Slot(0), "Initialize back to the first size");
                s.processor->Initialize(160, 120);
                s.width = 160;
                s.height = 120;
                RetireAll(s);
            }
            for (int r = 0; r < kRegions; ++r)
                PlaceRegion(s, r, 40 + 40 * r, dog_.Slot(0));
            InCall call(dog_.Slot(0), "Reset at the quiescent point");
            EXPECT_EQ(s.processor->Reset(), S_OK);
        }
    }

    const Counters& counters() const { return counters_; }

private:
    void PlaceRegion(Subject& s, int r, uint16_t intervalMs, CallSlot& slot)
    {
        uint64_t context = TrackerPool::Get().Place(r + 1);
        RegionRecord record(r + 1, s.width, s.height, intervalMs, 1, context);
        int32_t result;
        {
            InCall call(slot, "SetParam(VP_PARAM_MOTION_REGION) adding or replacing");
            result = s.processor->SetParam(VP_PARAM_MOTION_REGION, &record.config);
        }
        EXPECT_EQ(result, S_OK);
        TrackerPool::Get().Retire(s.contexts[r]); // the replaced placement
        s.contexts[r] = context;
        s.present[r] = true;
        counters_.regionOps.fetch_add(1);
    }

    void RemoveRegion(Subject& s, int r, CallSlot& slot)
    {
        MotionRegionConfig off;
        memset(&off, 0, sizeof off);
        off.regionId = r + 1;
        int32_t result;
        {
            InCall call(slot, "SetParam(VP_PARAM_MOTION_REGION) removing");
            result = s.processor->SetParam(VP_PARAM_MOTION_REGION, &off);
        }
        EXPECT_EQ(result, S_OK);
        TrackerPool::Get().Retire(s.contexts[r]);
        s.contexts[r] = 0;
        s.present[r] = false;
        counters_.regionOps.fetch_add(1);
    }

    void RetireAll(Subject& s)
    {
        for (int r = 0; r < kRegions; ++r) {
            TrackerPool::Get().Retire(s.contexts[r]);
            s.contexts[r] = 0;
            s.present[r] = false;
        }
    }

    // Phases of 20 moving frames and 40 still ones (1.6 s of frame time, past
    // the hold of 1 s), 40 ms apart.
    void Feed(Subject& s, CallSlot& slot, uint32_t seed)
    {
        std::vector<uint8_t> frame((size_t)kPitch * kMaxHeight);
        FrameTime t = (FrameTime)seed * 1000000 * kMs;
        uint32_t index = 0;
        while (!stop_) {
            uint32_t w = s.width;
            uint32_t h = s.height;
            bool moving = index % 60 < 20;
            DrawScene(frame.data(), w, h, kPitch, index++, moving);
            int32_t result;
            {
                InCall call(slot, "SetParam(VP_PARAM_FRAME_TIME) / ProcessFrame");
                EXPECT_EQ(s.processor->SetParam(VP_PARAM_FRAME_TIME, &t), S_FALSE);
                result = s.processor->ProcessFrame(frame.data(), frame.size(), kPitch);
            }
            EXPECT_EQ(result, S_OK);
            counters_.frames.fetch_add(1);
            counters_.framesTaken.fetch_add(result == S_OK);
            t += 40 * kMs;
            std::this_thread::sleep_for(std::chrono::microseconds(500));
        }
    }

    void Churn(Subject& s, CallSlot& slot, uint32_t seed)
    {
        std::mt19937 rng(1234 + seed);
        while (!stop_) {
            int r = (int)(rng() % kRegions);
            switch (rng() % 10) {
            case 0:
            case 1:
            case 2:
                PlaceRegion(s, r, (uint16_t)(rng() % 300), slot); // replace or re-add
                break;
            case 3:
            case 4:
                if (s.present[r])
                    RemoveRegion(s, r, slot);
                break;
            case 5: {
                InCall call(slot, "Reset");
                EXPECT_EQ(s.processor->Reset(), S_OK);
                counters_.resets.fetch_add(1);
                break;
            }
            case 6: {
                // A new size removes every region; they come back on it.
                uint32_t w = s.width == 160 ? 176 : 160;
                uint32_t h = w == 160 ? 120 : 144;
                {
                    InCall call(slot, "Initialize with a new size");
                    s.processor->Initialize(w, h);
                }
                s.width = w;
                s.height = h;
                RetireAll(s);
                counters_.sizeChanges.fetch_add(1);
                for (int k = 0; k < kRegions; ++k)
                    PlaceRegion(s, k, 40, slot);
                break;
            }
            default:
                break; // a pause only
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(3));
        }
    }

    void ResetAndQuery(CallSlot& slot)
    {
        std::mt19937 rng(99);
        while (!stop_) {
            Subject& s = subjects_[rng() % kProcessors];
            if (rng() % 4 == 0) {
                InCall call(slot, "Reset from another thread");
                EXPECT_EQ(s.processor->Reset(), S_OK);
                counters_.resets.fetch_add(1);
            } else {
                int32_t status = -1;
                InCall call(slot, "GetParam(VP_PARAM_MOTION_STATUS)");
                EXPECT_EQ(s.processor->GetParam(VP_PARAM_MOTION_STATUS, &status), S_FALSE);
                EXPECT_TRUE(status == 0 || status == 1);
                counters_.statusQueries.fetch_add(1);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(7));
        }
    }

    Subject subjects_[kProcessors];
    Watchdog dog_;
    Counters counters_;
    std::atomic<bool> stop_{false};
};

TEST(Soak, ProcessorsUnderChurnStayConsistent)
{
    double seconds = SoakSeconds();
    auto start = std::chrono::steady_clock::now();
    uint64_t callbacksBefore = TrackerPool::Get().Callbacks();
    std::vector<uint64_t> heap;
    {
        Soak soak;
        for (int round = 0; round < kRounds; ++round) {
            soak.Round(seconds / kRounds);
            soak.Quiesce();
            heap.push_back(HeapBytesInUse());
        }
        const Counters& c = soak.counters();
        double elapsed =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        printf("soak: %.1f s, %d processors: %llu frames (%llu taken), %llu region operations, "
               "%llu resets, %llu size changes, %llu status queries, %llu callbacks\n",
               elapsed, kProcessors, (unsigned long long)c.frames.load(),
               (unsigned long long)c.framesTaken.load(), (unsigned long long)c.regionOps.load(),
               (unsigned long long)c.resets.load(), (unsigned long long)c.sizeChanges.load(),
               (unsigned long long)c.statusQueries.load(),
               (unsigned long long)(TrackerPool::Get().Callbacks() - callbacksBefore));
        EXPECT_GT(c.frames.load(), 0u);
        EXPECT_GT(c.regionOps.load(), 0u);
    }
    EXPECT_EQ(TrackerPool::Get().Breaches(), 0) << TrackerPool::Get().FirstBreach();
    EXPECT_GT(TrackerPool::Get().Callbacks(), callbacksBefore) << "no motion was ever reported";
    // The first round warms the runtime's caches; the others must hold no
    // more than it did at the same quiescent state.
    for (int round = 0; round < kRounds; ++round)
        printf("heap at quiescent point %d: %llu bytes\n", round, (unsigned long long)heap[round]);
    for (int round = 1; round < kRounds; ++round) {
        EXPECT_LE(heap[round], heap[0] + kHeapSlack) << "round " << round;
    }
}

} // namespace
