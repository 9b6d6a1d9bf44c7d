// The half-scale extraction against its definition, through every kernel
// set and through the product's own entry, ExtractHalfLuma.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <random>
#include <vector>

#include "guarded_buffer.h"
#include "half_luma.h"
#include "half_luma_kernels.h"
#include "kernel_sets.h"

namespace {

typedef std::function<void(const uint8_t*, uint8_t*, uint32_t, uint32_t, uint32_t)> ExtractFn;

// The parameter names a kernel set, or "product" for ExtractHalfLuma itself.
const char kProductEntry[] = "product";

class ExtractHalfLumaTest : public testing::TestWithParam<std::string> {
protected:
    void SetUp() override
    {
        if (GetParam() == kProductEntry) {
            extract = ExtractHalfLuma;
            return;
        }
        HalfLumaKernels k;
        KEST_TABLE_OR_SKIP(KestHalfLumaSets(), GetParam(), &k);
        extract = [k](const uint8_t* frame, uint8_t* dst, uint32_t pitch, uint32_t width,
                      uint32_t height) {
            KestExtractHalfLumaWith(k, frame, dst, pitch, width, height);
        };
    }

    ExtractFn extract;
};

struct Size {
    uint32_t width;
    uint32_t height;
    uint32_t extraPitch; // bytes after the 2*W of every row
};

// The structured sizes, each for a reason: main steps with and without the
// tail step, tail only, widths below 16, heights below 2 and odd, wide pitch.
const Size kSizes[] = {
    {720, 576, 0}, {720, 576, 37}, {640, 480, 0}, {352, 288, 0}, {360, 288, 5},
    {24, 6, 0},    {40, 4, 3},     {16, 2, 0},    {16, 2, 100},  {48, 7, 11},
    {33, 3, 1},    {1000, 3, 500}, {15, 4, 0},    {8, 8, 9},     {1, 2, 0},
    {0, 4, 0},     {720, 1, 0},    {720, 5, 0},   {17, 0, 0},
};

const uint8_t kUnwritten = 0xA5;
const size_t kDstGuard = 32;

uint32_t PitchOf(const Size& s)
{
    return 2 * s.width + s.extraPitch;
}

std::string Describe(const Size& s)
{
    return std::to_string(s.width) + "x" + std::to_string(s.height) + " pitch " +
           std::to_string(PitchOf(s));
}

// Checks dst against the definition: sample j of row i is byte
// 2*i*pitch + 4*j for j below W16/2; every other byte keeps kUnwritten.
void ExpectReduced(const uint8_t* frame, const uint8_t* dst, const Size& s)
{
    uint32_t pitch = PitchOf(s);
    size_t stride = s.width / 2;
    size_t rows = s.height / 2;
    size_t written = (s.width & ~15u) / 2;
    size_t bad = 0;
    for (size_t i = 0; i < rows; ++i) {
        for (size_t j = 0; j < stride; ++j) {
            uint8_t want = j < written ? frame[2 * i * pitch + 4 * j] : kUnwritten;
            bad += dst[i * stride + j] != want;
        }
    }
    for (size_t k = rows * stride; k < rows * stride + kDstGuard; ++k)
        bad += dst[k] != kUnwritten;
    EXPECT_EQ(bad, 0u);
}

// Reduces frame into a buffer that starts one byte past a 16-byte boundary,
// so that the stores are unaligned too.
void CheckExtraction(const ExtractFn& extract, const uint8_t* frame, const Size& s)
{
    size_t samples = (size_t)(s.width / 2) * (s.height / 2);
    std::vector<uint8_t> dst(samples + kDstGuard + 1, kUnwritten);
    extract(frame, dst.data() + 1, PitchOf(s), s.width, s.height);
    ExpectReduced(frame, dst.data() + 1, s);
}

std::vector<uint8_t> RandomFrame(const Size& s, std::mt19937& rng)
{
    std::vector<uint8_t> frame((size_t)PitchOf(s) * s.height + 1);
    for (uint8_t& b : frame)
        b = (uint8_t)rng();
    return frame;
}

TEST_P(ExtractHalfLumaTest, MatchesTheDefinitionOnStructuredSizes)
{
    std::mt19937 rng(1);
    for (const Size& s : kSizes) {
        SCOPED_TRACE(Describe(s));
        // Every byte random: chroma, odd luma, odd rows, the pitch's extra
        // bytes and the last odd row all differ from what may be taken.
        std::vector<uint8_t> frame = RandomFrame(s, rng);
        CheckExtraction(extract, frame.data() + 1, s);
    }
}

TEST_P(ExtractHalfLumaTest, MatchesTheDefinitionOnRandomSizes)
{
    std::mt19937 rng(2);
    for (int round = 0; round < 300; ++round) {
        Size s = {(uint32_t)(rng() % 260), (uint32_t)(rng() % 12), (uint32_t)(rng() % 40)};
        SCOPED_TRACE(Describe(s));
        std::vector<uint8_t> frame = RandomFrame(s, rng);
        CheckExtraction(extract, frame.data() + (rng() % 2), s);
    }
}

TEST_P(ExtractHalfLumaTest, SixteenByTwoTakesEveryFourthByteOfRowZero)
{
    for (uint32_t pitch : {32u, 33u, 1000u}) {
        std::vector<uint8_t> frame(2 * pitch, 0xEE);
        for (uint32_t b = 0; b < 32; ++b)
            frame[b] = (uint8_t)(b + 1);
        uint8_t dst[8];
        extract(frame.data(), dst, pitch, 16, 2);
        for (uint32_t j = 0; j < 8; ++j)
            EXPECT_EQ(dst[j], 4 * j + 1) << j;
    }
}

TEST(KestHalfLumaBytesRead, CountsTheRowsAndBytesTaken)
{
    EXPECT_EQ(KestHalfLumaBytesRead(1440, 720, 576), 2u * 287 * 1440 + 2 * 720);
    EXPECT_EQ(KestHalfLumaBytesRead(2000, 720, 5), 2u * 1 * 2000 + 2 * 720);
    EXPECT_EQ(KestHalfLumaBytesRead(48, 24, 2), 2u * 16);
    EXPECT_EQ(KestHalfLumaBytesRead(80, 40, 4), 2u * 80 + 2 * 32);
    EXPECT_EQ(KestHalfLumaBytesRead(1440, 720, 1), 0u);
    EXPECT_EQ(KestHalfLumaBytesRead(1440, 720, 0), 0u);
    EXPECT_EQ(KestHalfLumaBytesRead(30, 15, 100), 0u);
    // The largest arguments still fit 64 bits.
    unsigned __int128 most =
        (unsigned __int128)2 * (0x7FFFFFFFu - 1) * 0xFFFFFFFFu + 2 * (unsigned __int128)0xFFFFFFF0u;
    EXPECT_EQ(KestHalfLumaBytesRead(0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu), (uint64_t)most);
}

// The input is placed to end right where an inaccessible page begins, and
// then to begin right where one ends: a read of any byte outside the count
// that KestHalfLumaBytesRead gives faults.
TEST_P(ExtractHalfLumaTest, ReadsNothingOutsideTheCountedBytes)
{
    std::mt19937 rng(3);
    for (const Size& s : kSizes) {
        SCOPED_TRACE(Describe(s));
        uint64_t bytes = KestHalfLumaBytesRead(PitchOf(s), s.width, s.height);
        GuardedBuffer buffer(bytes);
        ASSERT_TRUE(buffer.ok());
        for (uint8_t* p = buffer.begin(); p < buffer.end(); ++p)
            *p = (uint8_t)rng();
        CheckExtraction(extract, buffer.end() - bytes, s);
        CheckExtraction(extract, buffer.begin(), s);
    }
}

// Rows 2 and 4 lie 4 GiB and 8 GiB from the first: offsets taken in 32 bits
// would wrap back to row 0. Only the pages that are read are made accessible.
TEST_P(ExtractHalfLumaTest, ReachesRowsBeyondFourGiB)
{
    const uint32_t pitch = 0x80000000u;
    const Size s = {32, 6, pitch - 64};
    uint64_t bytes = KestHalfLumaBytesRead(pitch, s.width, s.height);
    ASSERT_EQ(bytes, (uint64_t)4 * pitch + 64);
    size_t page = (size_t)sysconf(_SC_PAGESIZE);
    size_t mapped = (size_t)bytes + page;
    uint8_t* base = (uint8_t*)mmap(nullptr, mapped, PROT_NONE,
                                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    ASSERT_NE(base, MAP_FAILED);
    for (uint64_t row = 0; row < 3; ++row) {
        uint8_t* start = base + 2 * row * pitch;
        ASSERT_EQ(mprotect(start, page, PROT_READ | PROT_WRITE), 0);
        for (uint32_t b = 0; b < 64; ++b)
            start[b] = (uint8_t)(0x40 * row + b);
    }
    uint8_t dst[48];
    extract(base, dst, pitch, s.width, s.height);
    for (uint32_t row = 0; row < 3; ++row)
        for (uint32_t j = 0; j < 16; ++j)
            EXPECT_EQ(dst[16 * row + j], (uint8_t)(0x40 * row + 4 * j)) << row << " " << j;
    munmap(base, mapped);
}

KEST_INSTANTIATE_FOR_SETS(ExtractHalfLumaTest, KestHalfLumaSets());
INSTANTIATE_TEST_SUITE_P(Entry, ExtractHalfLumaTest, testing::Values(kProductEntry),
                         kernel_sets::SetName());

} // namespace

// ---- The reductions of a whole frame ----

// Every reduction at once, of frames of any size: the contract's image as
// above, the mean image by its definition, the luma plane with its copied
// last column and row; every other byte untouched. The input ends where an
// inaccessible page begins, at the bytes the reductions read.
TEST(KestReduceFrame, GivesEveryReductionByItsDefinition)
{
    std::mt19937 rng(5);
    for (const Size& s : kSizes) {
        SCOPED_TRACE(Describe(s));
        const uint32_t pitch = PitchOf(s);
        const uint64_t bytes =
            KestReductionBytesRead(kReduceMean | kReduceLuma, pitch, s.width, s.height);
        GuardedBuffer buffer(bytes);
        ASSERT_TRUE(buffer.ok());
        uint8_t* frame = buffer.end() - bytes;
        for (uint64_t b = 0; b < bytes; ++b)
            frame[b] = (uint8_t)rng();
        const size_t half = (size_t)(s.width / 2) * (s.height / 2);
        const uint64_t lumaStride = KestLumaStride(s.width), lumaRows = KestLumaRows(s.height);
        std::vector<uint8_t> point(half + kDstGuard, kUnwritten),
            mean(half + kDstGuard, kUnwritten);
        std::vector<uint8_t> luma(lumaStride * lumaRows + kDstGuard, kUnwritten);
        KestReduceFrame(frame, pitch, s.width, s.height,
                        ReducedPlanes{point.data(), mean.data(), luma.data()});
        ExpectReduced(frame, point.data(), s);
        const uint32_t used = s.width & ~15u;
        size_t bad = 0;
        for (uint32_t i = 0; i < s.height / 2; ++i)
            for (uint32_t j = 0; j < s.width / 2; ++j) {
                const uint8_t* a = frame + 2 * (uint64_t)i * pitch + 4 * j;
                const int want =
                    2 * j < used ? (a[0] + a[2] + a[pitch] + a[pitch + 2] + 2) >> 2 : kUnwritten;
                bad += mean[(size_t)i * (s.width / 2) + j] != want;
            }
        const bool reduced = used && s.height >= 2;
        for (uint64_t r = 0; r < lumaRows; ++r)
            for (uint64_t p = 0; p < lumaStride; ++p) {
                const uint64_t sr = r < lumaRows - 1 ? r : r - 1, sp = p < used ? p : used - 1;
                bad +=
                    luma[r * lumaStride + p] != (reduced ? frame[sr * pitch + 2 * sp] : kUnwritten);
            }
        for (size_t k = 0; k < kDstGuard; ++k)
            bad += (mean[half + k] != kUnwritten) + (luma[lumaStride * lumaRows + k] != kUnwritten);
        EXPECT_EQ(bad, 0u);
    }
}

TEST(KestReductionBytesRead, CountsEveryRowForTheMeanAndTheLuma)
{
    EXPECT_EQ(KestReductionBytesRead(kReducePoint, 1440, 720, 576),
              KestHalfLumaBytesRead(1440, 720, 576));
    EXPECT_EQ(KestReductionBytesRead(kReduceMean, 1440, 720, 576), 575u * 1440 + 2 * 720);
    EXPECT_EQ(KestReductionBytesRead(kReduceLuma | kReducePoint, 2000, 720, 5),
              3u * 2000 + 2 * 720);
    EXPECT_EQ(KestReductionBytesRead(kReduceMean, 1440, 720, 1), 0u);
    EXPECT_EQ(KestReductionBytesRead(kReduceMean, 30, 15, 100), 0u);
    EXPECT_EQ(KestReductionBytesRead(kReduceMean, 0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu),
              0xFFFFFFFDull * 0xFFFFFFFFull + 2 * 0xFFFFFFF0ull);
}
