// Every implementation of the block test against the scalar reference on
// thousands of random and structured scenes (fixed seed): same verdict, same
// blockScratch afterwards, and for the all-blocks variant the same per-block
// answers.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "block_frames.h"
#include "block_test_internal.h"

using namespace block_frames;

namespace {

// One generated case. cur and ref have half the frame's width and height, map holds an entry for
// each whole block, and description identifies the scene when a check fails.
struct RandomScene {
    uint32_t frameWidth, frameHeight, blockWidth, blockHeight;
    HalfFrame cur, ref;
    std::vector<uint16_t> map;
    std::string description;
};

// Both ends are included, and lo must not exceed hi.
uint32_t Uniform(std::mt19937& rng, uint32_t lo, uint32_t hi)
{
    return std::uniform_int_distribution<uint32_t>(lo, hi)(rng);
}

bool Chance(std::mt19937& rng, double p) { return std::bernoulli_distribution(p)(rng); }

// A frame dimension for the given block size: a few blocks plus a strip that
// belongs to no block, now and then smaller than one block.
uint32_t FrameDimension(std::mt19937& rng, uint32_t block, uint32_t most)
{
    // This can be 0, so frames with no pixels and frames with no whole block are tested too.
    if (Chance(rng, 0.03)) return Uniform(rng, 0, block - 1);
    // The limit covers whole blocks, not the strip: with block 48 and most 336 there are 1 to 7
    // blocks, and a strip of up to 47 can bring the size to 383.
    const uint32_t blocks = Uniform(rng, 1, std::max<uint32_t>(1, most / block));
    return block * blocks + (Chance(rng, 0.7) ? Uniform(rng, 0, block - 1) : 0);
}

uint16_t RandomEntry(std::mt19937& rng)
{
    // Each chance applies to what the earlier ones left: 10% of radii are 40 to 255, 67.5% are 0
    // to 6, about 19% are 7 to 16 and the remaining 3% or so are 17 to 39.
    uint32_t radius;
    if (Chance(rng, 0.1))
        radius = Uniform(rng, 40, 255);
    else if (Chance(rng, 0.75))
        radius = Uniform(rng, 0, 6);
    else if (Chance(rng, 0.85))
        radius = Uniform(rng, 7, 16);
    else
        radius = Uniform(rng, 17, 39);
    const uint32_t threshold = Chance(rng, 0.6) ? Uniform(rng, 0, 20) : Uniform(rng, 0, 255);
    return Entry(radius, threshold);
}

RandomScene MakeScene(std::mt19937& rng)
{
    RandomScene s;
    s.blockWidth = 16 * Uniform(rng, 1, 4);
    s.blockHeight = 16 * Uniform(rng, 1, 4);
    s.frameWidth = FrameDimension(rng, s.blockWidth, 336);
    s.frameHeight = FrameDimension(rng, s.blockHeight, 224);
    const uint32_t fw = s.frameWidth / 2, fh = s.frameHeight / 2;
    // The third argument exceeds the width by 1 to 9 a quarter of the time, drawn separately for
    // cur and ref so that the two can differ.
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
        if (Chance(rng, 0.45)) {
            // Uniform is unsigned, so 0 to 12 is drawn and 6 taken off, for a shift of -6 to 6.
            dx = static_cast<int>(Uniform(rng, 0, 12)) - 6;
            dy = static_cast<int>(Uniform(rng, 0, 12)) - 6;
        }
        MakeShifted(s.cur, s.ref, dx, dy, rng);
        d += " shift " + std::to_string(dx) + "," + std::to_string(dy);
        // Noise, offset and local changes are drawn independently and can all land on the same
        // ref.
        if (Chance(rng, 0.5)) {
            const int a = static_cast<int>(Uniform(rng, 0, 40));
            AddNoise(s.ref, rng, a);
            d += " noise " + std::to_string(a);
        }
        if (Chance(rng, 0.3)) {
            const int o = static_cast<int>(Uniform(rng, 0, 50)) - 25;
            AddOffset(s.ref, o);
            d += " offset " + std::to_string(o);
        }
        if (Chance(rng, 0.3)) {
            AddLocalChanges(s.ref, rng, static_cast<int>(Uniform(rng, 1, 6)));
            d += " local";
        }
    }
    // Integer division leaves the strips out: 100x70 with 32x16 blocks gives 3 * 4 = 12 entries.
    // With no whole block the map still gets one entry.
    const uint32_t blocks = (s.frameWidth / s.blockWidth) * (s.frameHeight / s.blockHeight);
    s.map.resize(std::max<uint32_t>(1, blocks));
    const bool uniformMap = Chance(rng, 0.2);
    // Drawn even when the map is not uniform. All scenes share one generator, so adding or
    // removing a draw anywhere changes every scene after it.
    const uint16_t one = RandomEntry(rng);
    for (uint16_t& e : s.map) e = uniformMap ? one : RandomEntry(rng);
    s.description = std::to_string(s.frameWidth) + "x" + std::to_string(s.frameHeight) + " blocks " +
                    std::to_string(s.blockWidth) + "x" + std::to_string(s.blockHeight) + d;
    return s;
}

struct Outcome {
    int32_t result;
    std::vector<uint8_t> scratch;
};

Outcome RunScene(const RandomScene& s, int32_t (*run)(const BlockTestInput&))
{
    Outcome o;
    // Each run starts from the same non-zero fill, so a byte that only one implementation writes
    // shows up as a difference unless it happens to write 0x5A.
    o.scratch.assign((s.blockWidth / 2) * (s.blockHeight / 2), 0x5A);
    o.result = run(InputOf(s.cur, s.ref, s.frameWidth, s.frameHeight, s.blockWidth, s.blockHeight,
                           s.map, o.scratch));
    return o;
}

TEST(BlockTestDifferential, EveryImplementationAgreesWithTheScalarReference)
{
    std::mt19937 rng(20240601);
    const std::vector<Variant> variants = AllVariants();
    int motion = 0, still = 0;
    for (int n = 0; n < 3000; ++n) {
        const RandomScene s = MakeScene(rng);
        // The first variant serves as the reference, so AllVariants must list the scalar one
        // first.
        const Outcome reference = RunScene(s, variants[0].run);
        (reference.result ? motion : still) += 1;
        for (size_t v = 1; v < variants.size(); ++v) {
            const Outcome o = RunScene(s, variants[v].run);
            // ASSERT ends the test at the first mismatch; the case number and description tell
            // which scene and variant it was.
            ASSERT_EQ(o.result, reference.result) << "case " << n << " " << s.description << " / "
                                                  << variants[v].name;
            ASSERT_EQ(o.scratch, reference.scratch) << "case " << n << " " << s.description
                                                    << " / " << variants[v].name;
        }
    }
    // Both verdicts must be well represented, or the comparison proves little.
    EXPECT_GT(motion, 600);
    // Each verdict needs more than a fifth of the 3000 scenes, so changing the chances in
    // MakeScene can fail here even when all implementations agree.
    EXPECT_GT(still, 600);
}

}  // namespace
