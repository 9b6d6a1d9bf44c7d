// Every kernel set of the block match, the product's own entry and the
// faithful kernel against the scalar reference on thousands of random and
// structured scenes (fixed seed): same verdict, same blockScratch
// afterwards, and for the all-blocks variant the same per-block answers.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "block_frames.h"
#include "block_match_internal.h"
#include "kernel_sets.h"

using namespace block_frames;

namespace {

// Gives the reference the three-argument shape that RunPolicy and RunTolerant call, so the
// reference and the sets' walks go through the same harness.
int32_t KestBlockMatchReferenceWithPolicy(const BlockMatchInput& in, const BlockMatchPolicy& policy,
                                          BlockMatchResult* result)
{
    return KestBlockMatchReferenceWith(in, policy, result);
}

// Owns the frames and the map of one random case; InputOf hands out pointers into them, so the
// scene must stay alive during a run. The description goes into the failure messages.
struct RandomScene {
    uint32_t frameWidth, frameHeight, blockWidth, blockHeight;
    HalfFrame cur, ref;
    std::vector<uint16_t> map;
    std::string description;
};

// Both ends are included, and lo must not exceed hi. The scene makers share one generator across
// all their draws, so adding or removing a draw changes every later scene of that pass.
uint32_t Uniform(std::mt19937& rng, uint32_t lo, uint32_t hi)
{
    return std::uniform_int_distribution<uint32_t>(lo, hi)(rng);
}

bool Chance(std::mt19937& rng, double p)
{
    return std::bernoulli_distribution(p)(rng);
}

// A frame dimension for the given block size: a few blocks plus a strip that
// belongs to no block, now and then smaller than one block.
uint32_t FrameDimension(std::mt19937& rng, uint32_t block, uint32_t most)
{
    // Yields zero blocks in this direction, and possibly a dimension of 0.
    if (Chance(rng, 0.03))
        return Uniform(rng, 0, block - 1);
    // Here most bounds the whole blocks, not the strip added below: block 64 and most 336 give up
    // to 5 blocks, 320 pixels, plus at most 63. The inner max keeps the upper bound from falling
    // below 1.
    const uint32_t blocks = Uniform(rng, 1, std::max<uint32_t>(1, most / block));
    return block * blocks + (Chance(rng, 0.7) ? Uniform(rng, 0, block - 1) : 0);
}

// Weighted toward cheap windows: 10 % of the entries are ignored blocks, about 67 % have radius 0
// to 6, 19 % have 7 to 16 and only 3 % have 17 to 39.
uint16_t RandomEntry(std::mt19937& rng)
{
    uint32_t radius;
    if (Chance(rng, 0.1))
        radius = Uniform(rng, 40, 255);
    else if (Chance(rng, 0.75))
        radius = Uniform(rng, 0, 6);
    else if (Chance(rng, 0.85))
        radius = Uniform(rng, 7, 16);
    else
        radius = Uniform(rng, 17, 39);
    // Thresholds above 20 act like 20, so most draws stay in the range where the value makes a
    // difference and the rest exercise the cap.
    const uint32_t threshold = Chance(rng, 0.6) ? Uniform(rng, 0, 20) : Uniform(rng, 0, 255);
    return Entry(radius, threshold);
}

// Builds the current frame first and derives the reference from it by shift, noise, offset and
// local changes, in that order. Both verdicts then turn up often, and the description lists what
// was applied.
RandomScene MakeScene(std::mt19937& rng)
{
    RandomScene s;
    s.blockWidth = 16 * Uniform(rng, 1, 4);
    s.blockHeight = 16 * Uniform(rng, 1, 4);
    s.frameWidth = FrameDimension(rng, s.blockWidth, 336);
    s.frameHeight = FrameDimension(rng, s.blockHeight, 224);
    const uint32_t fw = s.frameWidth / 2, fh = s.frameHeight / 2;
    // Each frame draws its own extra stride, so in some scenes the two differ and a kernel that
    // used one stride for both would read the wrong rows.
    s.cur = HalfFrame(fw, fh, fw + (Chance(rng, 0.25) ? Uniform(rng, 1, 9) : 0));
    s.ref = HalfFrame(fw, fh, fw + (Chance(rng, 0.25) ? Uniform(rng, 1, 9) : 0));
    if (Chance(rng, 0.1))
        FillRandom(s.cur, rng);
    else
        FillTexture(s.cur, rng, static_cast<int>(Uniform(rng, 0, 12)));

    std::string d;
    if (Chance(rng, 0.06)) {
        FillRandom(s.ref, rng);
        d += " unrelated";
    } else {
        int dx = 0, dy = 0;
        // Shifts of -6 to 6 match the most common radii, 0 to 6, so the moved content lies
        // sometimes inside and sometimes outside a block's window.
        if (Chance(rng, 0.45)) {
            dx = static_cast<int>(Uniform(rng, 0, 12)) - 6;
            dy = static_cast<int>(Uniform(rng, 0, 12)) - 6;
        }
        MakeShifted(s.cur, s.ref, dx, dy, rng);
        d += " shift " + std::to_string(dx) + "," + std::to_string(dy);
        if (Chance(rng, 0.5)) {
            const int a = static_cast<int>(Uniform(rng, 0, 40));
            AddNoise(s.ref, rng, a);
            d += " noise " + std::to_string(a);
        }
        if (Chance(rng, 0.3)) {
            // Runs from -25 to 25, across the highest limit of 20 per sample: unclamped, an offset
            // of 20 can still match and 21 cannot without help from another position.
            const int o = static_cast<int>(Uniform(rng, 0, 50)) - 25;
            AddOffset(s.ref, o);
            d += " offset " + std::to_string(o);
        }
        if (Chance(rng, 0.3)) {
            AddLocalChanges(s.ref, rng, static_cast<int>(Uniform(rng, 1, 6)));
            d += " local";
        }
    }
    const uint32_t blocks = (s.frameWidth / s.blockWidth) * (s.frameHeight / s.blockHeight);
    // One entry even for a frame without blocks, so the map pointer has storage behind it.
    s.map.resize(std::max<uint32_t>(1, blocks));
    const bool uniformMap = Chance(rng, 0.2);
    const uint16_t one = RandomEntry(rng);
    for (uint16_t& e : s.map)
        e = uniformMap ? one : RandomEntry(rng);
    if (!uniformMap && Chance(rng, 0.3)) {
        // Stretches of blocks with one radius and thresholds of their own,
        // which the walk may search as runs.
        d += " runs";
        // The header has no increment: the inner loop moves b on. A stretch holds at least one
        // entry, so the loop ends.
        for (size_t b = 0; b < s.map.size();) {
            const uint16_t first = RandomEntry(rng);
            const size_t end = std::min(s.map.size(), b + Uniform(rng, 1, 9));
            // The stretch keeps the radius in the low byte of first, while each block either takes
            // over its threshold from the high byte or draws a new one up to 20.
            for (; b < end; ++b)
                s.map[b] = Entry(first & 0xFF, Chance(rng, 0.5) ? first >> 8 : Uniform(rng, 0, 20));
        }
    }
    s.description = std::to_string(s.frameWidth) + "x" + std::to_string(s.frameHeight) +
                    " blocks " + std::to_string(s.blockWidth) + "x" +
                    std::to_string(s.blockHeight) + d;
    return s;
}

// What one run leaves behind: the verdict and the bytes of blockScratch.
struct Outcome {
    int32_t result;
    std::vector<uint8_t> scratch;
};

Outcome RunScene(const RandomScene& s, const std::function<int32_t(const BlockMatchInput&)>& run)
{
    Outcome o;
    // The fill is the same for every implementation, so a scratch that the reference leaves
    // untouched must come back untouched from the others as well.
    o.scratch.assign((s.blockWidth / 2) * (s.blockHeight / 2), 0x5A);
    o.result = run(InputOf(s.cur, s.ref, s.frameWidth, s.frameHeight, s.blockWidth, s.blockHeight,
                           s.map, o.scratch));
    return o;
}

// The h rows of w samples of block `index`, as blockScratch holds it.
std::vector<uint8_t> BlockContent(const RandomScene& s, size_t index)
{
    // The index must belong to a real block: with no whole column the modulo below would divide by
    // zero.
    const uint32_t w = s.blockWidth / 2, h = s.blockHeight / 2,
                   columns = s.frameWidth / s.blockWidth;
    const uint32_t x0 = static_cast<uint32_t>(index % columns) * w;
    const uint32_t y0 = static_cast<uint32_t>(index / columns) * h;
    std::vector<uint8_t> block;
    for (uint32_t k = 0; k < h; ++k)
        for (uint32_t m = 0; m < w; ++m)
            block.push_back(s.cur.at(x0 + m, y0 + k));
    return block;
}

// Per-block answers of the scalar reference: each block tested alone.
std::vector<uint8_t> ReferencePerBlock(const RandomScene& s)
{
    // Isolates a block by marking all others as ignored, so the verdict of that run is the answer
    // for this block alone. The ordinary test stops at a failure and could not tell about the
    // blocks after it.
    const size_t blocks =
        static_cast<size_t>(s.frameWidth / s.blockWidth) * (s.frameHeight / s.blockHeight);
    std::vector<uint8_t> failed(blocks, 0);
    // The frames are copied once; only the map changes from block to block.
    RandomScene single = s;
    for (size_t b = 0; b < blocks; ++b) {
        // Ignored blocks keep the answer 0, the same as blocks that match.
        if ((s.map[b] & 0xFF) >= 40)
            continue;
        std::fill(single.map.begin(), single.map.end(), Entry(40, 0));
        single.map[b] = s.map[b];
        failed[b] = static_cast<uint8_t>(RunScene(single, RunScalar).result);
    }
    return failed;
}

// Every scene of the agreement test is made once and run through the
// reference and through every implementation this CPU runs; each test then
// compares the outcomes of its own implementation with the reference's.
const int kAgreementScenes = 3000;

// Position n stands for the same scene in descriptions, in reference and in each list of outcomes.
struct AgreementPass {
    std::vector<std::string> descriptions;
    std::vector<Outcome> reference;
    std::map<std::string, std::vector<Outcome>> outcomes; // by implementation
};

// The product's entry and the scan-order kernel where it is built, plus each registered set whose
// table can be had here. The names made by ProductWith become the keys under which ExpectAgreement
// looks up the outcomes.
std::vector<Variant> RunnableVariants()
{
    std::vector<Variant> variants = EntryAndOracles();
    const KestKernelRegistry<BlockMatchKernels> registry = KestBlockMatchSets();
    for (size_t n = 0; n < registry.count; ++n) {
        BlockMatchKernels k;
        if (kernel_sets::TableOf(registry, registry.sets[n].name, &k))
            variants.push_back(ProductWith(registry.sets[n].name, k));
    }
    return variants;
}

const AgreementPass& Agreement()
{
    // A local static, so the first test that asks pays for all runs and later ones in the process
    // only read the result.
    static const AgreementPass pass = [] {
        AgreementPass p;
        const std::vector<Variant> variants = RunnableVariants();
        std::mt19937 rng(20240601);
        for (int n = 0; n < kAgreementScenes; ++n) {
            // Only MakeScene draws from this generator, so the scenes do not depend on how many
            // implementations run.
            const RandomScene s = MakeScene(rng);
            p.descriptions.push_back(s.description);
            p.reference.push_back(RunScene(s, RunScalar));
            for (const Variant& v : variants)
                p.outcomes[v.name].push_back(RunScene(s, v.run));
        }
        return p;
    }();
    return pass;
}

// Runs nothing itself beyond the first call to Agreement: it looks up the stored outcomes by name
// and compares them scene by scene with the reference's. Stops at the first difference, as later
// ones would rarely add anything.
void ExpectAgreement(const std::string& name)
{
    const AgreementPass& a = Agreement();
    const auto found = a.outcomes.find(name);
    // A misspelt or missing name has to fail here, or the iterator would be used past the end of
    // the map.
    ASSERT_NE(found, a.outcomes.end()) << name << " did not run";
    int motion = 0, still = 0;
    for (int n = 0; n < kAgreementScenes; ++n) {
        const Outcome& o = found->second[n];
        const Outcome& r = a.reference[n];
        (r.result ? motion : still) += 1;
        ASSERT_EQ(o.result, r.result) << "case " << n << " " << a.descriptions[n] << " / " << name;
        ASSERT_EQ(o.scratch, r.scratch)
            << "case " << n << " " << a.descriptions[n] << " / " << name;
    }
    // Both verdicts must be well represented, or the comparison proves little.
    EXPECT_GT(motion, 600);
    EXPECT_GT(still, 600);
}

// The parameter is the name of one kernel set, so a failure names the set at fault.
class BlockMatchDifferential : public testing::TestWithParam<std::string> {};

TEST_P(BlockMatchDifferential, TheSetAgreesWithTheScalarReference)
{
    BlockMatchKernels k;
    KEST_TABLE_OR_SKIP(KestBlockMatchSets(), GetParam(), &k);
    // ProductWith serves only to form the name here; the set's runs are already stored in the
    // shared pass.
    ExpectAgreement(ProductWith(GetParam(), k).name);
}

TEST(BlockMatchDifferentialBesideTheSets, EntryAndOraclesAgreeWithTheScalarReference)
{
    for (const Variant& v : EntryAndOracles())
        ExpectAgreement(v.name);
}

// Under a detection policy (more failing blocks needed, every block visited,
// edge-aware and light-tolerant second chances) each set's walk gives what
// the reference gives: the verdict, the failing blocks found, their box,
// whether every block was visited, and blockScratch.
struct PolicyOutcome {
    // Like Outcome, with the details a policy run reports. The failing-block bits have their own
    // storage here, because detail holds only a pointer to them.
    int32_t result;
    BlockMatchResult detail;
    std::vector<uint8_t> bits;
    std::vector<uint8_t> scratch;
};

// The counterpart of RunScene for runs that take a policy; the callable is either the reference or
// one set's detailed walk.
PolicyOutcome RunPolicy(const RandomScene& s, const BlockMatchPolicy& policy,
                        const std::function<int32_t(const BlockMatchInput&, const BlockMatchPolicy&,
                                                    BlockMatchResult*)>& run)
{
    PolicyOutcome o;
    o.scratch.assign((s.blockWidth / 2) * (s.blockHeight / 2), 0x5A);
    // One bit per map entry, with room to spare: 16 entries get 3 bytes, of which the tests
    // compare 2. The fill exposes a byte that one side writes and the other leaves alone.
    o.bits.assign(s.map.size() / 8 + 1, 0xEE);
    o.detail.failedBits = o.bits.data();
    const BlockMatchInput in = InputOf(s.cur, s.ref, s.frameWidth, s.frameHeight, s.blockWidth,
                                       s.blockHeight, s.map, o.scratch);
    o.result = run(in, policy, &o.detail);
    // Cleared before the outcome is handed back, since a copy of it would carry a pointer into
    // another object's vector. Readers use bits instead.
    o.detail.failedBits = nullptr;
    return o;
}

BlockMatchPolicy RandomPolicy(std::mt19937& rng)
{
    BlockMatchPolicy p;
    // Half the policies need a single failing block; the others draw 0 to 5, so 0 is covered too.
    p.minFailing = Chance(rng, 0.5) ? 1 : Uniform(rng, 0, 5);
    p.everyBlock = Chance(rng, 0.4);
    p.edgeAware = Chance(rng, 0.6);
    p.lightTolerant = Chance(rng, 0.6);
    return p;
}

// The scenes, policies and the reference's outcomes, made once for every set.
struct PolicyPass {
    // The three lists run in parallel: entry n of each belongs to the same case.
    std::vector<RandomScene> scenes;
    std::vector<BlockMatchPolicy> policies;
    std::vector<PolicyOutcome> reference;
    int secondChances = 0; // scenes where a second chance saved a block
};

const PolicyPass& Policies()
{
    static const PolicyPass pass = [] {
        PolicyPass p;
        std::mt19937 rng(31337);
        for (int n = 0; n < 300; ++n) {
            p.scenes.push_back(MakeScene(rng));
            p.policies.push_back(RandomPolicy(rng));
            // These references hold only until the next push_back may move the vectors, so they
            // stay inside one round of the loop.
            const RandomScene& s = p.scenes.back();
            const BlockMatchPolicy& policy = p.policies.back();
            p.reference.push_back(RunPolicy(s, policy, KestBlockMatchReferenceWithPolicy));
            // Two extra runs measure what the second chances do. One is the policy itself, the
            // other a default policy with the same minFailing, and both visit every block so that
            // their failing counts can be compared. If the default one counts more failures, a
            // second chance saved at least one block.
            BlockMatchPolicy every = policy, contract;
            every.everyBlock = contract.everyBlock = true;
            contract.minFailing = policy.minFailing;
            // Without either option there is no second chance to measure, and the two extra runs
            // are left out.
            if ((policy.edgeAware || policy.lightTolerant) &&
                RunPolicy(s, contract, KestBlockMatchReferenceWithPolicy).detail.failing >
                    RunPolicy(s, every, KestBlockMatchReferenceWithPolicy).detail.failing)
                ++p.secondChances;
        }
        return p;
    }();
    return pass;
}

TEST_P(BlockMatchDifferential, TheSetAgreesWithTheReferenceUnderEveryPolicy)
{
    BlockMatchKernels k;
    KEST_TABLE_OR_SKIP(KestBlockMatchSets(), GetParam(), &k);
    // The reference's outcomes come from the shared pass, so only the set under test runs here.
    const PolicyPass& pass = Policies();
    int motion = 0, still = 0;
    for (size_t n = 0; n < pass.scenes.size(); ++n) {
        const RandomScene& s = pass.scenes[n];
        const BlockMatchPolicy& policy = pass.policies[n];
        SCOPED_TRACE("case " + std::to_string(n) + " " + s.description + " min " +
                     std::to_string(policy.minFailing) + (policy.everyBlock ? " every" : "") +
                     (policy.edgeAware ? " edge" : "") + (policy.lightTolerant ? " light" : ""));
        const PolicyOutcome& r = pass.reference[n];
        const PolicyOutcome o = RunPolicy(
            s, policy,
            [&k](const BlockMatchInput& in, const BlockMatchPolicy& p, BlockMatchResult* result) {
                return KestBlockMatchDetailedWith(k, in, p, result);
            });
        ASSERT_EQ(o.result, r.result);
        ASSERT_EQ(o.detail.failing, r.detail.failing);
        ASSERT_EQ(o.detail.complete, r.detail.complete);
        // The box is compared only when there is a failing block to enclose.
        if (r.detail.failing) {
            ASSERT_EQ(o.detail.firstColumn, r.detail.firstColumn);
            ASSERT_EQ(o.detail.lastColumn, r.detail.lastColumn);
            ASSERT_EQ(o.detail.firstRow, r.detail.firstRow);
            ASSERT_EQ(o.detail.lastRow, r.detail.lastRow);
        }
        // Rounded up to whole bytes: 9 entries need 2. The spare byte from RunPolicy is compared
        // only if it falls within this count.
        const size_t bytes = (s.map.size() + 7) / 8;
        ASSERT_TRUE(std::equal(o.bits.begin(), o.bits.begin() + bytes, r.bits.begin()));
        ASSERT_EQ(o.scratch, r.scratch);
        (r.result ? motion : still) += 1;
    }
    // Both verdicts, and second chances that change an answer, must be well
    // represented, or the comparison proves little.
    EXPECT_GT(motion, 60);
    EXPECT_GT(still, 60);
    EXPECT_GT(pass.secondChances, 30);
}

// ---- The tolerant policy ----

// A scene as the history gives it to a region with the mean image: the two
// mean images and the reference's luma plane (half_luma.h), made from two
// luma frames here, by the reduction's definition.
struct LumaScene {
    uint32_t frameWidth, frameHeight, blockWidth, blockHeight;
    HalfFrame cur, ref;
    std::vector<uint8_t> luma; // the reference's plane, KestLumaRows x KestLumaStride
    std::vector<uint16_t> map;
    std::string description;
};

using LumaFrame = std::vector<int>; // frameWidth x frameHeight

// Halves a luma frame by averaging 2 x 2 pixels, which gives the image the block match compares.
// An odd last column or row of pixels is dropped.
HalfFrame MeanOf(const LumaFrame& y, uint32_t width, uint32_t height)
{
    const uint32_t fw = width / 2, fh = height / 2;
    HalfFrame f(fw, fh, fw);
    // Only whole groups of 8 samples are filled and the rest of the row stays 0: a width of 40
    // gives 20 samples, of which 0 to 15 are written.
    for (uint32_t i = 0; i < fh; ++i)
        for (uint32_t j = 0; j < (fw & ~7u); ++j) {
            const size_t a = size_t(2 * i) * width + 2 * j, b = a + width;
            // Adding 2 before the shift rounds to the nearest value, halves upward: 1, 2, 2, 2 sum
            // to 7, and 9 >> 2 gives 2 where plain truncation would give 1.
            f.at(j, i) = static_cast<uint8_t>((y[a] + y[a + 1] + y[b] + y[b + 1] + 2) >> 2);
        }
    return f;
}

// Copies the full-scale luma into the plane's layout and extends it by one repeated column and one
// repeated row. What lies beyond them in a row stays 0.
std::vector<uint8_t> LumaPlaneOf(const LumaFrame& y, uint32_t width, uint32_t height)
{
    const uint64_t stride = KestLumaStride(width), rows = KestLumaRows(height);
    const uint32_t used = KestHalfLumaSourceWidth(width);
    std::vector<uint8_t> plane(stride * rows + kHalfLumaPadding, 0);
    // The inclusive bound is intended: column used is the extra one and takes its value from
    // column used - 1.
    for (uint64_t r = 0; r < rows; ++r)
        for (uint64_t p = 0; p <= used; ++p) {
            // Clamping the source makes the last row repeat the one above it. These are unsigned,
            // so fewer than 2 rows would wrap rows - 2 to a huge number.
            const uint64_t sr = std::min<uint64_t>(r, rows - 2),
                           sp = std::min<uint64_t>(p, used - 1);
            plane[r * stride + p] = static_cast<uint8_t>(y[sr * width + sp]);
        }
    return plane;
}

// The reference texture, and the current frame: it moved by (sx, sy) pixels,
// with sensor noise, snow flakes, a change of light and new content in
// places, each now and then.
LumaScene MakeLumaScene(std::mt19937& rng)
{
    LumaScene s;
    s.blockWidth = 16 * Uniform(rng, 1, 3);
    s.blockHeight = 16 * Uniform(rng, 1, 3);
    // FrameDimension can return 0. The minimum of 16 x 2 pixels leaves at least one row of means
    // and keeps W - 1 and H - 1 below from wrapping.
    s.frameWidth = std::max<uint32_t>(16, FrameDimension(rng, s.blockWidth, 176));
    s.frameHeight = std::max<uint32_t>(2, FrameDimension(rng, s.blockHeight, 128));
    const uint32_t W = s.frameWidth, H = s.frameHeight;
    PixelRng px(rng);
    const uint32_t cell = Uniform(rng, 2, 6);
    const uint32_t cw = W / cell + 12, ch = H / cell + 12;
    std::vector<int> grid(static_cast<size_t>(cw) * ch);
    // Cell values lie between 30 and 30 + 191 = 221, so a light change of up to 30 either way
    // stays within 0 to 255 and is not clipped by itself.
    for (int& g : grid)
        g = 30 + px.Byte() * 3 / 4;
    // The moved frame reads the texture up to 9 pixels past the frame's right
    // and bottom edges, a cell index past the last drawn row: those cells
    // repeat the cells a row above them.
    const size_t reach = size_t((H + 48) / cell) * cw + (W + 48) / cell + 1;
    for (size_t i = grid.size(); i < reach; ++i)
        grid.push_back(grid[i - cw]);
    auto texture = [&](int x, int y) {
        // The smallest coordinate asked for is 0 - 9 = -9. Adding 40 makes it 31, so the division
        // works on non-negative numbers and the index cannot go below 0. A larger shift than 9
        // would need new margins here and in reach.
        const int gx = (x + 40) / static_cast<int>(cell), gy = (y + 40) / static_cast<int>(cell);
        return grid[static_cast<size_t>(gy) * cw + gx];
    };
    const bool moved = Chance(rng, 0.6);
    // The shift is in full pixels, from -9 to 9. An odd one falls between the half-scale samples,
    // 3 pixels being 1.5 samples, which is where the half-pixel option can matter.
    const int sx = moved ? static_cast<int>(Uniform(rng, 0, 18)) - 9 : 0;
    const int sy = moved ? static_cast<int>(Uniform(rng, 0, 18)) - 9 : 0;
    const int noise = Chance(rng, 0.5) ? static_cast<int>(Uniform(rng, 0, 16)) : 0;
    const int offset = Chance(rng, 0.25) ? static_cast<int>(Uniform(rng, 0, 60)) - 30 : 0;
    const bool snow = Chance(rng, 0.3), local = Chance(rng, 0.3), unrelated = Chance(rng, 0.05);
    LumaFrame ref(size_t(W) * H), cur(size_t(W) * H);
    for (uint32_t y = 0; y < H; ++y)
        for (uint32_t x = 0; x < W; ++x) {
            ref[size_t(y) * W + x] = texture(int(x), int(y));
            // Reading the texture at x - sx moves the content right by sx. Light and noise are
            // added to the current frame only, so the reference stays the plain texture.
            const int v = unrelated ? px.Byte() : texture(int(x) - sx, int(y) - sy);
            cur[size_t(y) * W + x] = Clamp255(v + offset + (noise ? px.Noise(noise) : 0));
        }
    // Flakes are 3 x 3 pixels on a grid of 3, about 3 in 100 places. The y + 3 <= H and x + 3 <= W
    // tests keep a flake from crossing the frame's edge.
    for (uint32_t y = 0; snow && y + 3 <= H; y += 3)
        for (uint32_t x = 0; x + 3 <= W; x += 3)
            if (px.Next() % 100 < 3)
                for (uint32_t k = 0; k < 3; ++k)
                    for (uint32_t m = 0; m < 3; ++m)
                        cur[size_t(y + k) * W + x + m] = 240;
    // Up to 24 x 24 pixels each, cut off at the frame's edge. They are drawn after the snow and
    // may cover it.
    for (int n = 0; local && n < 3; ++n) {
        const uint32_t x0 = Uniform(rng, 0, W - 1), y0 = Uniform(rng, 0, H - 1);
        const int v = px.Byte();
        for (uint32_t y = y0; y < std::min(H, y0 + 24); ++y)
            for (uint32_t x = x0; x < std::min(W, x0 + 24); ++x)
                cur[size_t(y) * W + x] = Clamp255(v + int((x ^ y) % 11));
    }
    // Reduced only now, when all changes are in. The reference's mean image and its luma plane
    // come from the same frame and have to stay that way.
    s.cur = MeanOf(cur, W, H);
    s.ref = MeanOf(ref, W, H);
    s.luma = LumaPlaneOf(ref, W, H);
    const uint32_t blocks = (W / s.blockWidth) * (H / s.blockHeight);
    s.map.resize(std::max<uint32_t>(1, blocks));
    // Radii stay at 0 to 4 samples while the content moves by up to 4.5, so some movement lies
    // beyond a block's own window.
    for (uint16_t& e : s.map)
        e = Chance(rng, 0.08) ? Entry(40, 8) : Entry(Uniform(rng, 0, 4), Uniform(rng, 2, 20));
    s.description = std::to_string(W) + "x" + std::to_string(H) + " blocks " +
                    std::to_string(s.blockWidth) + "x" + std::to_string(s.blockHeight) + " moved " +
                    std::to_string(sx) + "," + std::to_string(sy) + " noise " +
                    std::to_string(noise) + " offset " + std::to_string(offset) +
                    (snow ? " snow" : "") + (local ? " local" : "") +
                    (unrelated ? " unrelated" : "");
    return s;
}

// Extends RandomPolicy by the four tolerant options. Each can be off, and the three numeric ones
// now and then take a value far above their usual range.
BlockMatchPolicy RandomTolerantPolicy(std::mt19937& rng)
{
    BlockMatchPolicy p = RandomPolicy(rng);
    // The nested choice gives 0 in 30 % of the draws, 255 in 7 % and 1 to 8 in the remaining 63 %.
    p.noiseFloor = Chance(rng, 0.3) ? 0 : Chance(rng, 0.1) ? 255 : Uniform(rng, 1, 8);
    p.halfPixel = Chance(rng, 0.6);
    p.globalShift = Chance(rng, 0.4) ? 0 : Chance(rng, 0.1) ? 99 : Uniform(rng, 1, 6);
    p.speckShare = Chance(rng, 0.4) ? 0 : Chance(rng, 0.1) ? 40 : Uniform(rng, 1, 16);
    // All four options come out as off in about 2 % of the draws; a floor of 1 then replaces the
    // 0.
    if (!p.Tolerant())
        p.noiseFloor = 1;
    return p;
}

std::string PolicyText(const BlockMatchPolicy& p)
{
    return " min " + std::to_string(p.minFailing) + (p.everyBlock ? " every" : "") +
           (p.edgeAware ? " edge" : "") + (p.lightTolerant ? " light" : "") + " floor " +
           std::to_string(p.noiseFloor) + (p.halfPixel ? " half-pixel" : "") + " shift " +
           std::to_string(p.globalShift) + " specks " + std::to_string(p.speckShare);
}

// The tolerant policy's room, as a detector keeps it for the grid.
struct TolerantRoom {
    // Holds the buffers, while parts only points into them: the room must outlive the run, and a
    // copy's parts would still refer to the original. The members are initialised in the order
    // declared here, so parts has to stay last.
    std::vector<uint8_t> window, pending;
    std::vector<uint64_t> projections;
    BlockMatchWorkspace parts;
    explicit TolerantRoom(const BlockGrid& g)
        : window(KestWindowBytes(g) + 1), pending(KestPendingBytes(g) + 1),
          projections(KestProjectionBytes(g) / sizeof(uint64_t) + 1), parts{window.data(),
                                                                            projections.data(),
                                                                            pending.data()}
    {
    }
};

PolicyOutcome
RunTolerant(const LumaScene& s, const BlockMatchPolicy& policy,
            const std::function<int32_t(const BlockMatchInput&, const BlockMatchPolicy&,
                                        BlockMatchResult*)>& run)
{
    PolicyOutcome o;
    o.scratch.assign((s.blockWidth / 2) * (s.blockHeight / 2), 0x5A);
    o.bits.assign(s.map.size() / 8 + 1, 0xEE);
    o.detail.failedBits = o.bits.data();
    BlockMatchInput in = InputOf(s.cur, s.ref, s.frameWidth, s.frameHeight, s.blockWidth,
                                 s.blockHeight, s.map, o.scratch);
    // This is what the plain policy run lacks: the reference at full scale and working room. The
    // room is sized from the grid, so InputOf comes first, and it is new for each run, so nothing
    // carries over from an earlier one.
    in.referenceLuma = s.luma.data();
    in.referenceLumaStride = KestLumaStride(s.frameWidth);
    TolerantRoom room(in.grid);
    in.workspace = &room.parts;
    o.result = run(in, policy, &o.detail);
    o.detail.failedBits = nullptr;
    return o;
}

struct TolerantPass {
    // Parallel lists as in PolicyPass, filled once and shared by the tests of all sets.
    std::vector<LumaScene> scenes;
    std::vector<BlockMatchPolicy> policies;
    std::vector<PolicyOutcome> reference;
    // Scenes where an option changed the reference's verdict: it matters.
    int phasesMattered = 0, shiftMattered = 0, switchMattered = 0, floorMattered = 0;
};

const TolerantPass& TolerantScenes()
{
    static const TolerantPass pass = [] {
        TolerantPass p;
        std::mt19937 rng(2718);
        for (int n = 0; n < 400; ++n) {
            p.scenes.push_back(MakeLumaScene(rng));
            p.policies.push_back(RandomTolerantPolicy(rng));
            const LumaScene& s = p.scenes.back();
            const BlockMatchPolicy& policy = p.policies.back();
            // Has to be stored before the checks below, because without compares against the last
            // stored outcome.
            p.reference.push_back(RunTolerant(s, policy, KestBlockMatchReferenceWithPolicy));
            // Runs the reference again with one option switched off and tells whether the verdict
            // changes. Changes in the failing blocks that leave the verdict alone do not count.
            auto without = [&](void (*off)(BlockMatchPolicy&)) {
                BlockMatchPolicy q = policy;
                off(q);
                q.noiseFloor = q.Tolerant() ? q.noiseFloor : 0;
                return RunTolerant(s, q, KestBlockMatchReferenceWithPolicy).result !=
                       p.reference.back().result;
            };
            // The left side of && spares the second run when the policy does not use the option.
            // The bool then adds 0 or 1 to the counter.
            p.phasesMattered +=
                policy.halfPixel && without([](BlockMatchPolicy& q) { q.halfPixel = false; });
            p.shiftMattered +=
                policy.globalShift && without([](BlockMatchPolicy& q) { q.globalShift = 0; });
            p.switchMattered +=
                policy.speckShare && without([](BlockMatchPolicy& q) { q.speckShare = 0; });
            p.floorMattered +=
                policy.noiseFloor && without([](BlockMatchPolicy& q) { q.noiseFloor = 0; });
        }
        return p;
    }();
    return pass;
}

// Each set's walk gives what the reference gives under the tolerant policy:
// the verdict, the failing blocks, their box, and whether every block was
// visited (blockScratch is the policy's own).
TEST_P(BlockMatchDifferential, TheSetAgreesWithTheReferenceUnderTheTolerantPolicy)
{
    BlockMatchKernels k;
    KEST_TABLE_OR_SKIP(KestBlockMatchSets(), GetParam(), &k);
    // The expected side is shared by all sets, and only this set's walk runs in the loop below.
    const TolerantPass& pass = TolerantScenes();
    int motion = 0, still = 0;
    for (size_t n = 0; n < pass.scenes.size(); ++n) {
        const LumaScene& s = pass.scenes[n];
        const BlockMatchPolicy& policy = pass.policies[n];
        SCOPED_TRACE("case " + std::to_string(n) + " " + s.description + PolicyText(policy));
        const PolicyOutcome& r = pass.reference[n];
        const PolicyOutcome o = RunTolerant(
            s, policy,
            [&k](const BlockMatchInput& in, const BlockMatchPolicy& p, BlockMatchResult* result) {
                // The detailed entry takes this set's table, so the machine's own choice of
                // kernels plays no part.
                return KestBlockMatchDetailedWith(k, in, p, result);
            });
        ASSERT_EQ(o.result, r.result);
        ASSERT_EQ(o.detail.failing, r.detail.failing);
        ASSERT_EQ(o.detail.complete, r.detail.complete);
        if (r.detail.failing) {
            ASSERT_EQ(o.detail.firstColumn, r.detail.firstColumn);
            ASSERT_EQ(o.detail.lastColumn, r.detail.lastColumn);
            ASSERT_EQ(o.detail.firstRow, r.detail.firstRow);
            ASSERT_EQ(o.detail.lastRow, r.detail.lastRow);
        }
        // The bits are compared as well because two walks could agree on the count and the box and
        // still blame different blocks.
        const size_t bytes = (s.map.size() + 7) / 8;
        ASSERT_TRUE(std::equal(o.bits.begin(), o.bits.begin() + bytes, r.bits.begin()));
        (r.result ? motion : still) += 1;
    }
    EXPECT_GT(motion, 60);
    EXPECT_GT(still, 60);
    // Each option decides some of the scenes, or the comparison proves little.
    EXPECT_GT(pass.phasesMattered, 5);
    EXPECT_GT(pass.shiftMattered, 5);
    EXPECT_GT(pass.switchMattered, 5);
    EXPECT_GT(pass.floorMattered, 5);
    // Shows how far the counts are above their lower bounds, which helps after a change to the
    // scene or policy makers. They come from the shared pass, so each set's test prints the same
    // numbers.
    printf("[ tolerant ] of %zu scenes: phases decided %d, the shift %d, the switch %d, the floor "
           "%d\n",
           pass.scenes.size(), pass.phasesMattered, pass.shiftMattered, pass.switchMattered,
           pass.floorMattered);
}

// The scenes of the all-blocks test with the reference's per-block answers,
// computed once.
struct AllBlocksScene {
    // A scene with one byte per block: 1 if the block fails when tested alone, 0 if it matches or
    // is ignored.
    RandomScene scene;
    std::vector<uint8_t> expected;
};

const std::vector<AllBlocksScene>& AllBlocksScenes()
{
    static const std::vector<AllBlocksScene> scenes = [] {
        std::mt19937 rng(777);
        std::vector<AllBlocksScene> all;
        for (int n = 0; n < 200; ++n) {
            AllBlocksScene a;
            a.scene = MakeScene(rng);
            // Costs one run of the reference for each tested block, which is why the list is built
            // once and kept.
            a.expected = ReferencePerBlock(a.scene);
            all.push_back(std::move(a));
        }
        return all;
    }();
    return scenes;
}

// runAll: an all-blocks entry, blockFailed receiving the per-block answers.
void ExpectEveryBlockAnswered(
    const std::string& name,
    const std::function<int32_t(const BlockMatchInput&, uint8_t* blockFailed)>& runAll)
{
    // Counted over all scenes, so the bounds at the end can tell whether both answers came up
    // often enough.
    int failedBlocks = 0, matchedBlocks = 0;
    int n = 0;
    for (const AllBlocksScene& a : AllBlocksScenes()) {
        const RandomScene& s = a.scene;
        const std::vector<uint8_t>& expected = a.expected;
        // The size itself means that no block is tested; the scratch is then expected to keep its
        // fill.
        size_t lastTested = expected.size();
        for (size_t b = 0; b < expected.size(); ++b) {
            if ((s.map[b] & 0xFF) >= 40)
                continue;
            lastTested = b;
            (expected[b] ? failedBlocks : matchedBlocks) += 1;
        }
        // The all-blocks entry still returns one verdict: 1 as soon as a single block fails.
        const int32_t anyFailed =
            std::find(expected.begin(), expected.end(), 1) != expected.end() ? 1 : 0;
        SCOPED_TRACE("case " + std::to_string(n++) + " " + s.description + " / " + name);
        std::vector<uint8_t> scratch((s.blockWidth / 2) * (s.blockHeight / 2), 0x5A);
        const std::vector<uint8_t> untouched = scratch;
        // Neither answer is 0xEE, so an entry that was not written shows up. That includes ignored
        // blocks, which must be set to 0.
        std::vector<uint8_t> failed(expected.size(), 0xEE);
        const BlockMatchInput in = InputOf(s.cur, s.ref, s.frameWidth, s.frameHeight, s.blockWidth,
                                           s.blockHeight, s.map, scratch);
        ASSERT_EQ(runAll(in, failed.data()), anyFailed);
        ASSERT_EQ(failed, expected);
        // No failure ends this walk early, so the scratch holds the last tested block even when an
        // earlier one failed.
        ASSERT_EQ(scratch, lastTested < expected.size() ? BlockContent(s, lastTested) : untouched);
    }
    EXPECT_GT(failedBlocks, 500);
    EXPECT_GT(matchedBlocks, 500);
}

TEST_P(BlockMatchDifferential, TheSetAnswersEveryBlockLikeTheReference)
{
    BlockMatchKernels k;
    KEST_TABLE_OR_SKIP(KestBlockMatchSets(), GetParam(), &k);
    // The table is passed on directly, so the name serves the failure messages only.
    ExpectEveryBlockAnswered("product-" + GetParam(),
                             [&k](const BlockMatchInput& in, uint8_t* failed) {
                                 return KestBlockMatchAllWith(k, in, failed);
                             });
}

// The entry for tools takes the machine's own kernels.
TEST(BlockMatchDifferentialBesideTheSets, AllBlocksEntryAnswersEveryBlockLikeTheReference)
{
    ExpectEveryBlockAnswered("product", KestBlockMatchAll);
#if KEST_KERNEL_SET_SSE2
    ExpectEveryBlockAnswered("scan-order-sse2", KestBlockMatchAllFaithful);
#endif
}

// One tested block in an unrelated reference, with its own content planted at
// a chosen position in or just outside its window: T = 0 plants an exact copy;
// otherwise every sample differs by T, so the sum equals the limit, plus one
// when `overByOne`. The block matches exactly when the position is admitted
// and the sum is within the limit. Covers windows clipped at every edge, every
// radius class and lanes next to the window's right end.
void ExpectPlantedMatchesFound(const std::vector<Variant>& variants)
{
    // The expected verdict is computed from the planted position and the sum, not from the
    // reference, which lets this test check the scalar code as well.
    std::mt19937 rng(4242);
    const uint32_t radii[] = {0, 1, 2, 3, 4, 5, 7, 8, 9, 15, 16, 17, 23, 31, 32, 33, 39};
    int found = 0, missed = 0;
    for (int n = 0; n < 1200; ++n) {
        RandomScene s;
        s.blockWidth = 16 * Uniform(rng, 1, 4);
        s.blockHeight = 16 * Uniform(rng, 1, 4);
        // At least one whole block in each direction, so there is a block to test, plus a strip of
        // up to 40 pixels that may or may not hold another.
        s.frameWidth = s.blockWidth * Uniform(rng, 1, 5) + Uniform(rng, 0, 40);
        s.frameHeight = s.blockHeight * Uniform(rng, 1, 4) + Uniform(rng, 0, 40);
        const uint32_t fw = s.frameWidth / 2, fh = s.frameHeight / 2;
        const uint32_t w = s.blockWidth / 2, h = s.blockHeight / 2;
        const uint32_t columns = s.frameWidth / s.blockWidth, rows = s.frameHeight / s.blockHeight;
        s.cur = HalfFrame(fw, fh, fw);
        s.ref = HalfFrame(fw, fh, fw + (Chance(rng, 0.3) ? Uniform(rng, 1, 7) : 0));
        FillRandom(s.cur, rng);
        // Random samples differ by about 85 on average, far above the highest limit of 20, so no
        // position but the planted one is expected to match.
        FillRandom(s.ref, rng);
        const uint32_t i = Uniform(rng, 0, rows - 1), j = Uniform(rng, 0, columns - 1);
        const uint32_t radius = radii[Uniform(rng, 0, sizeof(radii) / sizeof(radii[0]) - 1)];
        const uint32_t threshold = Chance(rng, 0.5) ? 0 : Uniform(rng, 1, 20);
        const bool overByOne = threshold > 0 && Chance(rng, 0.3);
        // All other blocks get a radius from 40 to 255 and are ignored, so the verdict belongs to
        // the one block set next.
        s.map.assign(static_cast<size_t>(columns) * rows, Entry(40 + Uniform(rng, 0, 215), 0));
        // At 20 the entry sometimes says 20 + 235 = 255 instead. The planted differences stay at
        // 20 and the expected verdict does not change, which checks that higher thresholds are
        // capped.
        s.map[i * columns + j] =
            Entry(radius, threshold + (Chance(rng, 0.2) ? 235 : 0) * (threshold == 20));
        // A position within two of the window, clipped only to where a block fits.
        const int64_t x0 = j * w, y0 = i * h;
        // The displacement drawn runs from -(R + 2) to R + 2, so a few positions miss the window
        // by one or two. For R = 3 the draw is 0 to 10, less 5.
        const int64_t px = std::clamp<int64_t>(
            x0 + static_cast<int64_t>(Uniform(rng, 0, 2 * radius + 4)) - radius - 2, 0, fw - w);
        const int64_t py = std::clamp<int64_t>(
            y0 + static_cast<int64_t>(Uniform(rng, 0, 2 * radius + 4)) - radius - 2, 0, fh - h);
        for (uint32_t k = 0; k < h; ++k)
            for (uint32_t m = 0; m < w; ++m) {
                const int c =
                    s.cur.at(static_cast<uint32_t>(x0) + m, static_cast<uint32_t>(y0) + k);
                const int t = static_cast<int>(threshold);
                // Goes down where there is room and up otherwise, so the difference is exactly t
                // without leaving 0 to 255: with t = 20 a sample of 7 becomes 27 and one of 90
                // becomes 70.
                s.ref.at(static_cast<uint32_t>(px) + m, static_cast<uint32_t>(py) + k) =
                    static_cast<uint8_t>(c >= t ? c - t : c + t);
            }
        // Raises the difference of the corner sample from t to t + 1. In an 8 x 8 block at T = 5
        // the sum becomes 321 against a limit of 320.
        if (overByOne) {
            const int c = s.cur.at(static_cast<uint32_t>(x0), static_cast<uint32_t>(y0));
            const int t = static_cast<int>(threshold);
            s.ref.at(static_cast<uint32_t>(px), static_cast<uint32_t>(py)) =
                static_cast<uint8_t>(c >= t + 1 ? c - t - 1 : c + t + 1);
        }
        // The clamp above already keeps the copy inside the frame, so only the distance on each
        // axis decides. Signed 64-bit values keep the subtraction from wrapping when the copy lies
        // left of or above the block.
        const bool admitted = std::llabs(px - x0) <= radius && std::llabs(py - y0) <= radius;
        const int32_t expected = admitted && !overByOne ? 0 : 1;
        (expected ? missed : found) += 1;
        s.description = std::to_string(s.frameWidth) + "x" + std::to_string(s.frameHeight) +
                        " blocks " + std::to_string(s.blockWidth) + "x" +
                        std::to_string(s.blockHeight) + " block " + std::to_string(i) + "," +
                        std::to_string(j) + " R " + std::to_string(radius) + " T " +
                        std::to_string(threshold) + " planted at " + std::to_string(px) + "," +
                        std::to_string(py) + (overByOne ? " +1" : "");
        for (const Variant& v : variants) {
            const Outcome o = RunScene(s, v.run);
            ASSERT_EQ(o.result, expected)
                << "case " << n << " " << s.description << " / " << v.name;
            // Only one block is tested, so it must be in the scratch whether it matched or not.
            ASSERT_EQ(o.scratch, BlockContent(s, i * columns + j))
                << "case " << n << " / " << v.name;
        }
    }
    EXPECT_GT(found, 300);
    EXPECT_GT(missed, 300);
}

TEST_P(BlockMatchDifferential, TheSetFindsAPlantedMatchExactlyWhenAdmittedAndWithinTheLimit)
{
    BlockMatchKernels k;
    KEST_TABLE_OR_SKIP(KestBlockMatchSets(), GetParam(), &k);
    // Runs the set on the spot, since planted scenes are not part of the shared agreement pass.
    ExpectPlantedMatchesFound({ProductWith(GetParam(), k)});
}

TEST(BlockMatchDifferentialBesideTheSets,
     ReferenceEntryAndOraclesFindAPlantedMatchExactlyWhenAdmittedAndWithinTheLimit)
{
    std::vector<Variant> variants = EntryAndOracles();
    // EntryAndOracles leaves the scalar reference out; it is added in front so that a mistake in
    // the reference itself is reported first.
    variants.insert(variants.begin(), Variant{"scalar", RunScalar});
    ExpectPlantedMatchesFound(variants);
}

KEST_INSTANTIATE_FOR_SETS(BlockMatchDifferential, KestBlockMatchSets());

} // namespace
