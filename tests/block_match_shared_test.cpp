// Tests of one pair of frames that share their zero-displacement sums
// (block_match.h): each gives exactly the verdict, blockScratch and per-block
// answers it gives alone, one after another or at once on several threads,
// and together they sum every block row at most once. Run under
// ThreadSanitizer too.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "block_frames.h"
#include "kest_platform.h"

using namespace block_frames;

namespace {

const auto kPatience = std::chrono::seconds(10);

uint32_t Uniform(std::mt19937& rng, uint32_t lo, uint32_t hi)
{
    return std::uniform_int_distribution<uint32_t>(lo, hi)(rng);
}

// A share as the history hands it out: the buffer, its leading bytes zero,
// with a processor's sharing to wait by.
class Share {
public:
    explicit Share(const BlockGrid& g) : bytes(KestSharedSumsBytes(g), 0xA5)
    {
        memset(bytes.data(), 0, KestSharedSumsClearBytes(g));
        EXPECT_TRUE(sharing.Init());
    }
    ~Share() { sharing.Release(); }
    Share(const Share&) = delete;
    Share& operator=(const Share&) = delete;

    SharedSums View() { return {bytes.data(), &sharing}; }
    const uint8_t* Bytes() const { return bytes.data(); }

private:
    std::vector<uint8_t> bytes;
    CKestSumsSharing sharing;
};

// Two frames and three regions' maps over them.
struct Scene {
    uint32_t frameWidth = 0, frameHeight = 0, blockWidth = 0, blockHeight = 0;
    HalfFrame cur, ref;
    std::vector<uint16_t> maps[3];
    std::string description;

    BlockGrid Grid() const
    {
        return KestBlockGridOf(frameWidth, frameHeight, blockWidth, blockHeight);
    }
};

// Whole frame; a rectangle; one entry everywhere. Radii and thresholds mixed.
void FillMaps(std::mt19937& rng, Scene& s)
{
    const BlockGrid g = s.Grid();
    const size_t blocks = std::max<size_t>(1, g.Blocks());
    for (auto& map : s.maps)
        map.assign(blocks, Entry(40, 0));
    const uint32_t i0 = Uniform(rng, 0, g.rows ? g.rows - 1 : 0);
    const uint32_t j0 = Uniform(rng, 0, g.columns ? g.columns - 1 : 0);
    const uint16_t one = Entry(Uniform(rng, 0, 4), Uniform(rng, 2, 12));
    for (uint32_t i = 0; i < g.rows; ++i)
        for (uint32_t j = 0; j < g.columns; ++j) {
            const size_t b = (size_t)i * g.columns + j;
            s.maps[0][b] = Entry(Uniform(rng, 0, 6), Uniform(rng, 0, 20));
            if (i >= i0 && j >= j0)
                s.maps[1][b] = Entry(Uniform(rng, 0, 3), Uniform(rng, 4, 16));
            s.maps[2][b] = one;
        }
}

// A still scene, a shifted one or one with local changes, in noise.
void FillFrames(std::mt19937& rng, Scene& s)
{
    const uint32_t fw = s.frameWidth / 2, fh = s.frameHeight / 2;
    s.cur = HalfFrame(fw, fh, fw + (Uniform(rng, 0, 3) == 0 ? Uniform(rng, 1, 9) : 0));
    s.ref = HalfFrame(fw, fh, fw);
    FillTexture(s.cur, rng, 6);
    const uint32_t kind = Uniform(rng, 0, 2);
    if (kind == 1) {
        MakeShifted(s.cur, s.ref, (int)Uniform(rng, 0, 4) - 2, (int)Uniform(rng, 0, 4) - 2, rng);
    } else {
        for (uint32_t y = 0; y < fh; ++y)
            for (uint32_t x = 0; x < fw; ++x)
                s.ref.at(x, y) = s.cur.at(x, y);
        if (kind == 2)
            AddLocalChanges(s.ref, rng, (int)Uniform(rng, 1, 3));
    }
    AddNoise(s.ref, rng, 3);
    s.description = std::to_string(s.frameWidth) + "x" + std::to_string(s.frameHeight) +
                    " blocks " + std::to_string(s.blockWidth) + "x" +
                    std::to_string(s.blockHeight) + " kind " + std::to_string(kind);
}

Scene SmallScene(std::mt19937& rng)
{
    Scene s;
    s.blockWidth = 16 * Uniform(rng, 1, 3);
    s.blockHeight = 16 * Uniform(rng, 1, 3);
    s.frameWidth = s.blockWidth * Uniform(rng, 1, 12) + Uniform(rng, 0, 15);
    s.frameHeight = s.blockHeight * Uniform(rng, 1, 10) + Uniform(rng, 0, 15);
    FillFrames(rng, s);
    FillMaps(rng, s);
    return s;
}

// Rows enough for several bands of shared rows.
Scene LargeScene(std::mt19937& rng)
{
    Scene s;
    s.blockWidth = 16;
    s.blockHeight = 16 * Uniform(rng, 1, 2);
    s.frameWidth = 1280;
    s.frameHeight = 720 + 16 * Uniform(rng, 0, 4);
    FillFrames(rng, s);
    FillMaps(rng, s);
    return s;
}

struct Outcome {
    int32_t result = -1;
    std::vector<uint8_t> scratch;
    std::vector<uint8_t> failed; // all-blocks runs only
};

// The test of map `map` with table k (the product's by default), alone or
// with the given share.
Outcome Evaluate(const Scene& s, int map, bool allBlocks, SharedSums shared,
                 const BlockMatchKernels& k = KestBlockMatchKernels())
{
    Outcome o;
    o.scratch.assign((s.blockWidth / 2) * (s.blockHeight / 2), 0x5A);
    BlockMatchInput in = InputOf(s.cur, s.ref, s.frameWidth, s.frameHeight, s.blockWidth,
                                 s.blockHeight, s.maps[map], o.scratch);
    in.shared = shared;
    if (allBlocks) {
        o.failed.assign(s.maps[map].size(), 0xEE);
        o.result = KestBlockMatchAllWith(k, in, o.failed.data());
    } else {
        o.result = KestBlockMatchWith(k, in);
    }
    return o;
}

void ExpectSame(const Outcome& got, const Outcome& alone, const std::string& what)
{
    ASSERT_EQ(got.result, alone.result) << what;
    ASSERT_EQ(got.scratch, alone.scratch) << what;
    ASSERT_EQ(got.failed, alone.failed) << what;
}

const SharedSums kAlone = {nullptr, nullptr};

TEST(SharedSums, TestsOneAfterAnotherEachGiveWhatTheyGiveAlone)
{
    std::mt19937 rng(31337);
    int motion = 0, still = 0;
    for (int n = 0; n < 300; ++n) {
        const Scene s = SmallScene(rng);
        Outcome alone[3], aloneAll[3];
        for (int m = 0; m < 3; ++m) {
            alone[m] = Evaluate(s, m, false, kAlone);
            aloneAll[m] = Evaluate(s, m, true, kAlone);
            (alone[m].result ? motion : still) += 1;
        }
        // The same sums serve every map, whichever comes first, and a test
        // that ended early leaves the rest to the next.
        Share first(s.Grid()), second(s.Grid());
        for (int m = 0; m < 3; ++m) {
            ExpectSame(Evaluate(s, m, false, first.View()), alone[m],
                       "case " + std::to_string(n) + " " + s.description + " map " +
                           std::to_string(m));
            ExpectSame(Evaluate(s, 2 - m, true, second.View()), aloneAll[2 - m],
                       "all blocks, case " + std::to_string(n) + " " + s.description + " map " +
                           std::to_string(2 - m));
        }
        if (HasFatalFailure())
            return;
    }
    EXPECT_GT(motion, 150);
    EXPECT_GT(still, 150);
}

// The product's kernels, with every zero-displacement row of a frame counted:
// which block row (from the current frame's address) and how often.
struct RowCount {
    const uint8_t* frame = nullptr;
    uint64_t rowBytes = 1;
    std::atomic<int> rows[64];
    // The first call waits here while armed.
    std::atomic<bool> armed{false};
    std::mutex mutex;
    std::condition_variable changed;
    bool holding = false, released = false;

    void Reset(const Scene& s)
    {
        frame = s.cur.data();
        rowBytes = (uint64_t)(s.blockHeight / 2) * s.cur.stride;
        for (auto& r : rows)
            r.store(0);
    }
    int Rows(uint32_t n) const
    {
        int total = 0;
        for (uint32_t i = 0; i < n; ++i)
            total += rows[i].load();
        return total;
    }
    int MostOfOneRow(uint32_t n) const
    {
        int most = 0;
        for (uint32_t i = 0; i < n; ++i)
            most = std::max(most, rows[i].load());
        return most;
    }
};
RowCount g_count;
BlockMatchKernels g_base;

void CountingZeroSums(const uint8_t* cur, size_t curStride, const uint8_t* ref, size_t refStride,
                      uint32_t w, uint32_t h, uint32_t count, uint64_t* sums)
{
    if (g_count.armed.exchange(false)) {
        std::unique_lock<std::mutex> hold(g_count.mutex);
        g_count.holding = true;
        g_count.changed.notify_all();
        g_count.changed.wait_for(hold, kPatience, [] { return g_count.released; });
    }
    const uint64_t row = (uint64_t)(cur - g_count.frame) / g_count.rowBytes;
    if (row < 64)
        g_count.rows[row].fetch_add(1);
    g_base.zeroSums(cur, curStride, ref, refStride, w, h, count, sums);
}

BlockMatchKernels CountingKernels()
{
    g_base = KestBlockMatchKernels();
    BlockMatchKernels k = g_base;
    k.zeroSums = CountingZeroSums;
    return k;
}

// Three tests of large frames, started together on their own threads, one of
// them visiting every block: each gives what it gives alone, and no block row
// is summed twice.
TEST(SharedSums, TestsAtOnceOnThreadsEachGiveWhatTheyGiveAloneAndSumEachRowOnce)
{
    const BlockMatchKernels k = CountingKernels();
    std::mt19937 rng(4711);
    int allRowsSummed = 0;
    for (int n = 0; n < 24; ++n) {
        const Scene s = LargeScene(rng);
        const BlockGrid g = s.Grid();
        ASSERT_LE(g.rows, 64u);
        Outcome alone[3];
        for (int m = 0; m < 3; ++m)
            alone[m] = Evaluate(s, m, m == 2, kAlone);
        Share share(g);
        g_count.Reset(s);
        std::atomic<int> waiting(3);
        Outcome got[3];
        std::vector<std::thread> threads;
        for (int m = 0; m < 3; ++m)
            threads.emplace_back([&, m] {
                waiting.fetch_sub(1);
                while (waiting.load() > 0) {
                }
                got[m] = Evaluate(s, m, m == 2, share.View(), k);
            });
        for (std::thread& t : threads)
            t.join();
        for (int m = 0; m < 3; ++m)
            ExpectSame(got[m], alone[m],
                       "case " + std::to_string(n) + " " + s.description + " map " +
                           std::to_string(m));
        ASSERT_LE(g_count.MostOfOneRow(g.rows), 1) << "case " << n << " " << s.description;
        // The all-blocks test needs every row.
        ASSERT_EQ(g_count.Rows(g.rows), (int)g.rows) << "case " << n << " " << s.description;
        allRowsSummed += 1;
    }
    EXPECT_EQ(allRowsSummed, 24);
}

// A test whose row another is filling fills what nobody has claimed, then
// sleeps until the row is done, and is woken: the filler is held inside the
// kernel on its first row while the other test runs.
TEST(SharedSums, ATestWaitingForARowIsWokenWhenItIsDone)
{
    const BlockMatchKernels k = CountingKernels();
    std::mt19937 rng(99);
    Scene s = LargeScene(rng);
    s.ref.bytes = s.cur.bytes; // a still scene in noise: every row is needed
    s.ref.stride = s.cur.stride;
    AddNoise(s.ref, rng, 3);
    for (auto& map : s.maps)
        std::fill(map.begin(), map.end(), Entry(2, 12));
    const BlockGrid g = s.Grid();
    Outcome alone = Evaluate(s, 0, false, kAlone);
    ASSERT_EQ(alone.result, 0) << "a still scene: every row is needed";
    Share share(g);
    g_count.Reset(s);
    g_count.holding = g_count.released = false;
    g_count.armed.store(true);
    Outcome filler, waiter;
    std::thread first([&] { filler = Evaluate(s, 0, false, share.View(), k); });
    {
        std::unique_lock<std::mutex> hold(g_count.mutex);
        ASSERT_TRUE(g_count.changed.wait_for(hold, kPatience, [] { return g_count.holding; }));
    }
    std::thread second([&] { waiter = Evaluate(s, 1, false, share.View(), k); });
    // The second fills every unclaimed row, then sleeps on row 0.
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (KestSharedSumsSleepersForTest(share.Bytes()) == 0 &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::yield();
    const bool slept = KestSharedSumsSleepersForTest(share.Bytes()) == 1;
    {
        std::lock_guard<std::mutex> hold(g_count.mutex);
        g_count.released = true;
        g_count.changed.notify_all();
    }
    first.join();
    second.join();
    ASSERT_TRUE(slept) << "the second test never slept on the row being filled";
    ExpectSame(filler, alone, "the filler");
    ExpectSame(waiter, Evaluate(s, 1, false, kAlone), "the one that waited");
    EXPECT_EQ(g_count.MostOfOneRow(g.rows), 1);
    EXPECT_EQ(g_count.Rows(g.rows), (int)g.rows);
    EXPECT_EQ(KestSharedSumsSleepersForTest(share.Bytes()), 0u);
}

TEST(SharedSums, AGridWithoutBlocksHasNoBuffer)
{
    EXPECT_EQ(KestSharedSumsBytes(KestBlockGridOf(8, 8, 16, 16)), 0u);
    EXPECT_EQ(KestSharedSumsClearBytes(KestBlockGridOf(8, 8, 16, 16)), 0u);
    const BlockGrid g = KestBlockGridOf(64, 32, 16, 16);
    EXPECT_GE(KestSharedSumsBytes(g), KestSharedSumsClearBytes(g) + g.Blocks() * 8);
}

} // namespace
