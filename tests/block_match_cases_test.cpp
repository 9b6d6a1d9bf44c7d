// Worked cases of the block match, run through every kernel set, the
// product's own entry and the oracles, and the scan as the scalar
// reference's probe observes it.
#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <vector>

#include "block_frames.h"
#include "block_match_internal.h"
#include "kernel_sets.h"

using namespace block_frames;

namespace {

// Prefilled into blockScratch before each worked case, so a scene that expects it untouched can
// check that every byte still holds this value.
const uint8_t kScratchFill = 0xA5;

// Owns the frames and the map that InputOf only points into, so it has to outlive the run. The
// builders below set the inputs together with the expected verdict and the expected blockScratch;
// the probe tests use only the inputs.
struct Scene {
    uint32_t frameWidth = 0, frameHeight = 0, blockWidth = 16, blockHeight = 16;
    HalfFrame cur, ref; // empty frames are passed as null: they must not be read
    std::vector<uint16_t> map;
    int32_t expected = 0;
    int32_t scratchBlock = -1; // map index of the block blockScratch must hold; -1: untouched

    // Integer division drops the partial block at the edge: 40 pixels at width 16 give 2 columns
    // and leave 8 pixels in no block. Must not be called with a blockWidth of 0.
    uint32_t Columns() const { return frameWidth / blockWidth; }
    uint32_t Rows() const { return frameHeight / blockHeight; }
};

// Lays the map out for the default 16 x 16 blocks. A scene that wants another block size sets it
// on the result, and the map keeps its 16 x 16 length.
Scene Sized(uint32_t frameWidth, uint32_t frameHeight, uint16_t entry, bool withFrames = true)
{
    Scene s;
    s.frameWidth = frameWidth;
    s.frameHeight = frameHeight;
    if (withFrames) {
        s.cur = HalfFrame(frameWidth / 2, frameHeight / 2, frameWidth / 2);
        s.ref = HalfFrame(frameWidth / 2, frameHeight / 2, frameWidth / 2);
    }
    // At least one entry, so the map has storage even without a whole block: 64 x 14 pixels give 4
    // x 0 blocks and still one entry.
    s.map.assign(std::max<size_t>(1, static_cast<size_t>(s.Columns()) * s.Rows()), entry);
    return s;
}

// The bytes blockScratch should hold for a block: its rows packed one after the other, without the
// frame's stride. Indices run row by row, so 110 in a 320 x 240 scene is column 10, row 5, with
// its corner at sample (80, 40).
std::vector<uint8_t> BlockOf(const Scene& s, int32_t index)
{
    const uint32_t w = s.blockWidth / 2, h = s.blockHeight / 2;
    const uint32_t x0 = (index % s.Columns()) * w, y0 = (index / s.Columns()) * h;
    std::vector<uint8_t> block;
    for (uint32_t k = 0; k < h; ++k)
        for (uint32_t m = 0; m < w; ++m)
            block.push_back(s.cur.at(x0 + m, y0 + k));
    return block;
}

// ref = cur + 20 everywhere (cur kept within 0..235); optionally one sample +21.
Scene PlusTwenty(uint32_t threshold, bool oneAt21)
{
    std::mt19937 rng(11);
    // Radius 0 leaves the block's own position as the only candidate, so the verdict depends on
    // the sum there alone.
    Scene s = Sized(320, 240, Entry(0, threshold));
    // With 235 as the top value, AddOffset's clamp at 255 changes nothing and each sample differs
    // by exactly 20.
    std::uniform_int_distribution<int> v(0, 235);
    for (auto& b : s.cur.bytes)
        b = static_cast<uint8_t>(v(rng));
    s.ref.bytes = s.cur.bytes;
    AddOffset(s.ref, 20);
    if (oneAt21)
        s.ref.at(85, 43) = static_cast<uint8_t>(s.cur.at(85, 43) + 21);
    // The same verdict holds for T = 20, 21 and 255, because a threshold above 20 counts as 20. An
    // 8 x 8 block then has the limit 64 * 20 = 1280: +20 everywhere just meets it, and a single
    // +21 makes 1281 and fails.
    s.expected = oneAt21 ? 1 : 0;
    // The sample (85, 43) lies in block row 5, column 10.
    s.scratchBlock = oneAt21 ? 5 * 20 + 10 : static_cast<int32_t>(s.map.size()) - 1;
    return s;
}

// Zero displacement gives a sum of 0, which is within the limit of any threshold, so each block
// matches whatever its map entry says.
Scene Identical(bool zeroThreshold)
{
    std::mt19937 rng(5);
    Scene s = Sized(320, 240, 0);
    FillTexture(s.cur, rng, 9);
    s.ref.bytes = s.cur.bytes;
    // Radii stop at 39 because 40 and above mark a block as ignored. With all blocks tested, the
    // last one is what blockScratch holds at the end.
    std::uniform_int_distribution<int> radius(0, 39), threshold(0, 255);
    for (auto& e : s.map)
        e = Entry(radius(rng), zeroThreshold ? 0 : threshold(rng));
    s.scratchBlock = static_cast<int32_t>(s.map.size()) - 1;
    return s;
}

// ref = cur moved 2 samples right and 1 up; edge blocks ignored.
Scene ShiftRightUp(uint32_t radius)
{
    std::mt19937 rng(7);
    Scene s = Sized(320, 240, Entry(radius, 0));
    FillRandom(s.cur, rng);
    MakeShifted(s.cur, s.ref, 2, -1, rng);
    // Content moved right and up leaves the frame at the right and top edges, so those blocks
    // could not be found whole. Of the 20 x 15 blocks, the inner 18 x 13 stay tested.
    for (uint32_t i = 0; i < s.Rows(); ++i)
        for (uint32_t j = 0; j < s.Columns(); ++j)
            if (i == 0 || j == 0 || i + 1 == s.Rows() || j + 1 == s.Columns())
                s.map[i * s.Columns() + j] = Entry(40, 0);
    // The larger component of the displacement is 2, so radius 2 admits the copy and radius 1 does
    // not; with T = 0 nothing else in random content can stand in for it.
    s.expected = radius >= 2 ? 0 : 1;
    // When all match, the scan ends on the last inner block, 13 * 20 + 18 = 278; otherwise it
    // stops at the first inner one, 21.
    s.scratchBlock = radius >= 2 ? (s.Rows() - 2) * s.Columns() + s.Columns() - 2 : s.Columns() + 1;
    return s;
}

// 40 x 32 pixels: FW = 20, two block columns. Only block (0, 1) is tested
// (x0 = 8, R = 5, admitted x 3..12); its content is planted in an otherwise
// random reference at column placeAt.
Scene NoBlockStrip(uint32_t placeAt)
{
    std::mt19937 rng(13);
    Scene s = Sized(40, 32, Entry(40, 0));
    s.map[1] = Entry(5, 0);
    FillRandom(s.cur, rng);
    FillRandom(s.ref, rng);
    // Planted in row 0, the block's own row, so only the horizontal displacement decides. placeAt
    // may be at most 12, or the copy would run past the 20 samples of a row.
    for (uint32_t k = 0; k < 8; ++k)
        for (uint32_t m = 0; m < 8; ++m)
            s.ref.at(placeAt + m, k) = s.cur.at(8 + m, k);
    // The left bound is 8 - 5 = 3. On the right 8 + 5 = 13 is cut to 20 - 8 = 12, the last place
    // where a whole block fits; a copy there covers samples 12 to 19, of which 16 to 19 belong to
    // no block.
    s.expected = placeAt >= 3 && placeAt <= 12 ? 0 : 1;
    s.scratchBlock = 1;
    return s;
}

// Block 0 matches, blocks 1 and 2 both fail: block 1 ends the test.
Scene FirstFailureEnds()
{
    std::mt19937 rng(17);
    Scene s = Sized(64, 32, Entry(1, 3));
    FillTexture(s.cur, rng, 0);
    s.ref.bytes = s.cur.bytes;
    // Inverts everything right of block column 0, in both block rows.
    for (uint32_t y = 0; y < 16; ++y)
        for (uint32_t x = 8; x < 32; ++x)
            s.ref.at(x, y) = static_cast<uint8_t>(255 - s.cur.at(x, y));
    s.expected = 1;
    // The verdict would be 1 even if the walk went on to block 2, so blockScratch is what shows
    // that it stopped at block 1.
    s.scratchBlock = 1;
    return s;
}

// A builder instead of a finished scene: each run gets a fresh one, and the fixed seeds inside
// make it the same one.
struct WorkedCase {
    const char* name;
    std::function<Scene()> build;
};

const WorkedCase kWorkedCases[] = {
    {"identical frames, any map", [] { return Identical(false); }},
    {"identical frames, T = 0", [] { return Identical(true); }},
    {"+20 everywhere at T = 20", [] { return PlusTwenty(20, false); }},
    {"one sample at +21, T = 20", [] { return PlusTwenty(20, true); }},
    {"+20 everywhere at T = 21", [] { return PlusTwenty(21, false); }},
    {"one sample at +21, T = 21", [] { return PlusTwenty(21, true); }},
    {"+20 everywhere at T = 255", [] { return PlusTwenty(255, false); }},
    {"one sample at +21, T = 255", [] { return PlusTwenty(255, true); }},
    {"shift (+2, -1) at R = 2", [] { return ShiftRightUp(2); }},
    {"shift (+2, -1) at R = 1", [] { return ShiftRightUp(1); }},
    {"40 x 32, match reaching the strip of no block", [] { return NoBlockStrip(12); }},
    {"40 x 32, match left of the window", [] { return NoBlockStrip(2); }},
    {"40 x 32, match at the window's left edge", [] { return NoBlockStrip(3); }},
    {"first failing block ends the test", [] { return FirstFailureEnds(); }},
    {"frame narrower than a block, nothing read",
     [] {
         // The 32 x 32 block size is set after Sized, and 30 / 32 then gives no column. Without
         // frames the input pointers are null, so a read of a sample would bring the test down.
         Scene s = Sized(30, 64, Entry(0, 0), false);
         s.blockWidth = 32;
         s.blockHeight = 32;
         return s;
     }},
    {"frame lower than a block, nothing read", [] { return Sized(64, 14, Entry(0, 0), false); }},
    {"block width 0, outside the contract, nothing read",
     [] {
         // Set only after Sized, which divides by the block width. The scratch for this case has
         // no bytes at all.
         Scene s = Sized(64, 64, Entry(0, 0), false);
         s.blockWidth = 0;
         return s;
     }},
    {"block height 24, outside the contract, nothing read",
     [] {
         // 64 / 24 still leaves two whole block rows and the entries ask for a test, so the
         // expected result cannot come from a frame too small for a block.
         Scene s = Sized(64, 64, Entry(0, 0), false);
         s.blockHeight = 24;
         return s;
     }},
    {"all blocks ignored, nothing read",
     [] {
         Scene s = Sized(320, 240, 0, false);
         // The 300 blocks run through all ignored radii, 40 to 255, and all thresholds, so neither
         // may bring a block back into the test.
         for (size_t n = 0; n < s.map.size(); ++n)
             s.map[n] = Entry(static_cast<uint32_t>(40 + n % 216), static_cast<uint32_t>(n % 256));
         return s;
     }},
};

// Compares verdict and blockScratch for each worked case. EXPECT rather than ASSERT lets the
// remaining cases run after a failure.
void ExpectDefinedResults(const Variant& v)
{
    for (const WorkedCase& wc : kWorkedCases) {
        const Scene s = wc.build();
        SCOPED_TRACE(std::string(wc.name) + " / " + v.name);
        std::vector<uint8_t> scratch((s.blockWidth / 2) * (s.blockHeight / 2), kScratchFill);
        const BlockMatchInput in = InputOf(s.cur, s.ref, s.frameWidth, s.frameHeight, s.blockWidth,
                                           s.blockHeight, s.map, scratch);
        EXPECT_EQ(v.run(in), s.expected);
        if (s.scratchBlock < 0)
            EXPECT_EQ(scratch, std::vector<uint8_t>(scratch.size(), kScratchFill));
        else
            EXPECT_EQ(scratch, BlockOf(s, s.scratchBlock));
    }
}

class BlockMatchWorkedCases : public testing::TestWithParam<std::string> {};

TEST_P(BlockMatchWorkedCases, TheSetGivesTheDefinedResult)
{
    BlockMatchKernels k;
    KEST_TABLE_OR_SKIP(KestBlockMatchSets(), GetParam(), &k);
    ExpectDefinedResults(ProductWith(GetParam(), k));
}

KEST_INSTANTIATE_FOR_SETS(BlockMatchWorkedCases, KestBlockMatchSets());

TEST(BlockMatchWorkedCasesBesideTheSets, ReferenceEntryAndOraclesGiveTheDefinedResult)
{
    // The scalar reference is checked here too, since these expectations are worked out by hand
    // and not taken from it.
    ExpectDefinedResults({"scalar", RunScalar});
    for (const Variant& v : EntryAndOracles())
        ExpectDefinedResults(v);
}

// ---- The scan as the reference's probe sees it ----

struct Visit {
    uint64_t block;
    uint32_t x, y;
};

// Runs the scalar reference and records each position it reports, in the order reported. The
// verdict goes out through result.
std::vector<Visit> ProbeScan(const Scene& s, int32_t* result)
{
    std::vector<Visit> visits;
    BlockScanProbe probe;
    probe.context = &visits;
    // The lambda captures nothing, so the visit list reaches it through the probe's context
    // pointer.
    probe.onPosition = [](void* context, uint64_t block, uint32_t x, uint32_t y, uint64_t) {
        static_cast<std::vector<Visit>*>(context)->push_back({block, x, y});
    };
    std::vector<uint8_t> scratch((s.blockWidth / 2) * (s.blockHeight / 2));
    *result = KestBlockMatchReference(InputOf(s.cur, s.ref, s.frameWidth, s.frameHeight,
                                              s.blockWidth, s.blockHeight, s.map, scratch),
                                      &probe);
    return visits;
}

// Every position of [xMin, xMax] x [yMin, yMax], top row first, left first.
std::vector<std::pair<uint32_t, uint32_t>> ScanOrder(uint32_t xMin, uint32_t xMax, uint32_t yMin,
                                                     uint32_t yMax)
{
    // Both bounds are inclusive: 3 to 12 by 0 to 5 gives 60 positions.
    std::vector<std::pair<uint32_t, uint32_t>> order;
    for (uint32_t y = yMin; y <= yMax; ++y)
        for (uint32_t x = xMin; x <= xMax; ++x)
            order.push_back({x, y});
    return order;
}

std::vector<std::pair<uint32_t, uint32_t>> Positions(const std::vector<Visit>& visits)
{
    std::vector<std::pair<uint32_t, uint32_t>> p;
    for (const Visit& v : visits)
        p.push_back({v.x, v.y});
    return p;
}

// 160 x 160 pixels: 10 x 10 blocks of 8 x 8 samples; only block `index`
// tested, against an unrelated reference so that it never matches.
Scene SingleFailingBlock(uint32_t index, uint32_t radius)
{
    std::mt19937 rng(23);
    Scene s = Sized(160, 160, Entry(40, 0));
    FillRandom(s.cur, rng);
    FillRandom(s.ref, rng);
    // T = 0 asks for an exact copy of 64 random samples, which the unrelated reference does not
    // hold, so the whole window is searched.
    s.map[index] = Entry(radius, 0);
    return s;
}

TEST(BlockMatchScan, FailingBlockIsComparedAtEveryAdmittedPositionInScanOrder)
{
    struct {
        uint32_t index;
        uint32_t xMin, xMax, yMin, yMax;
        size_t count;
    } const cases[] = {
        {0, 0, 3, 0, 3, 16},      // top-left corner, R = 3
        {55, 37, 43, 37, 43, 49}, // interior (x0 = y0 = 40), R = 3
        {99, 69, 72, 69, 72, 16}, // bottom-right corner
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.index);
        // Starts at the value the test does not expect, so a result left unwritten is noticed.
        int32_t result = 0;
        const std::vector<Visit> visits = ProbeScan(SingleFailingBlock(c.index, 3), &result);
        EXPECT_EQ(result, 1);
        EXPECT_EQ(visits.size(), c.count);
        EXPECT_EQ(Positions(visits), ScanOrder(c.xMin, c.xMax, c.yMin, c.yMax));
    }
}

TEST(BlockMatchScan, WindowReachesColumnsThatBelongToNoBlock)
{
    int32_t result = 0;
    // Planted at column 0 the copy lies left of the window, so the block fails and the probe sees
    // all of it: columns 3 to 12, rows 0 to 5.
    const std::vector<Visit> visits = ProbeScan(NoBlockStrip(0), &result);
    EXPECT_EQ(result, 1);
    EXPECT_EQ(Positions(visits), ScanOrder(3, 12, 0, 5));
}

TEST(BlockMatchScan, FirstMatchEndsTheBlocksSearch)
{
    Scene s = SingleFailingBlock(55, 3);
    s.ref.bytes = s.cur.bytes; // matches at zero displacement, T = 0
    int32_t result = 1;
    const std::vector<Visit> visits = ProbeScan(s, &result);
    EXPECT_EQ(result, 0);
    std::vector<std::pair<uint32_t, uint32_t>> expected = ScanOrder(37, 43, 37, 43);
    // Rows 37 to 39 are scanned in full, 21 positions, then 37 to 40 of row 40, which makes 25.
    expected.resize(3 * 7 + 4); // up to and including (40, 40)
    EXPECT_EQ(Positions(visits), expected);
}

TEST(BlockMatchScan, FirstFailingBlockEndsTheTest)
{
    int32_t result = 0;
    const std::vector<Visit> visits = ProbeScan(FirstFailureEnds(), &result);
    EXPECT_EQ(result, 1);
    // ASSERT, because back() on an empty list is undefined.
    ASSERT_FALSE(visits.empty());
    EXPECT_EQ(visits.back().block, 1u);
    for (const Visit& v : visits)
        EXPECT_LE(v.block, 1u);
}

} // namespace
