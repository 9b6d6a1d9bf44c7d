// Differential fuzzer of the block match: the product path with every kernel
// set this CPU runs (from the registry), the scan-order SSE2 kernel where it
// is built, and their all-blocks variants must agree with the scalar
// reference on frames, block sizes and maps drawn from the input. Frames and
// the scratch buffer are heap blocks of exactly the size the kernels may
// touch (the samples plus the history's padding), so AddressSanitizer sees
// any access past them.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <vector>

#include "block_match.h"
#include "block_match_internal.h"
#include "block_match_oracles.h"
#include "half_luma.h"
#include "kest_cpu.h"
#include "kest_platform.h"

namespace {

[[noreturn]] void Breach(const char* what, int a, int b)
{
    fprintf(stderr, "block match disagreement: %s (%d, %d)\n", what, a, b);
    fflush(stderr);
    abort();
}

class Input {
public:
    Input(const uint8_t* data, size_t size) : data_(data), size_(size) {}
    uint8_t U8() { return pos_ < size_ ? data_[pos_++] : 0; }
    uint16_t U16() { return (uint16_t)(U8() | (uint16_t)U8() << 8); }
    uint32_t U32() { return (uint32_t)U16() | (uint32_t)U16() << 16; }

private:
    const uint8_t* data_;
    size_t size_;
    size_t pos_ = 0;
};

uint32_t DrawBlock(Input& in)
{
    uint8_t mode = in.U8();
    if (mode % 4 == 0)
        return KestRoundBlockSize(in.U16()); // as the detector takes a size from a record
    return 16 * (1 + mode % 4);
}

struct Plane {
    uint8_t* p = nullptr;
    uint32_t stride = 0;
    size_t bytes = 0;
    ~Plane() { free(p); }
    void Allocate(uint32_t fw, uint32_t fh, uint32_t strideValue)
    {
        stride = strideValue;
        bytes = (size_t)(fh - 1) * stride + fw + kHalfLumaPadding;
        p = (uint8_t*)malloc(bytes);
        memset(p, 0x5A, bytes);
    }
};

uint32_t Noise(uint32_t& x)
{
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    return x;
}

void FillReference(Input& in, Plane& ref, uint32_t fw, uint32_t fh)
{
    uint8_t mode = in.U8();
    uint32_t seed = in.U32() | 1;
    uint8_t base = in.U8();
    for (uint32_t y = 0; y < fh; ++y) {
        uint8_t* row = ref.p + (size_t)y * ref.stride;
        for (uint32_t x = 0; x < fw; ++x) {
            switch (mode % 4) {
            case 0:
                row[x] = (uint8_t)Noise(seed);
                break;
            case 1:
                row[x] = (uint8_t)(base + x * 3 + y * 5);
                break;
            case 2:
                row[x] = base;
                break;
            default:
                row[x] = (uint8_t)((x / 4 + y / 4) % 2 ? base : base + 90);
                break;
            }
        }
    }
}

// The current frame as the reference moved, disturbed or replaced, so that
// matches come at displaced positions, near the limit, or not at all.
void FillCurrent(Input& in, const Plane& ref, Plane& cur, uint32_t fw, uint32_t fh)
{
    uint8_t mode = in.U8();
    int dx = (int)(in.U8() % 17) - 8;
    int dy = (int)(in.U8() % 17) - 8;
    uint8_t amplitude = in.U8();
    uint32_t seed = in.U32() | 1;
    for (uint32_t y = 0; y < fh; ++y) {
        uint8_t* row = cur.p + (size_t)y * cur.stride;
        for (uint32_t x = 0; x < fw; ++x) {
            int sx = (int)x + dx;
            int sy = (int)y + dy;
            bool inside = sx >= 0 && sy >= 0 && sx < (int)fw && sy < (int)fh;
            uint8_t moved = inside ? ref.p[(size_t)sy * ref.stride + sx] : amplitude;
            uint8_t same = ref.p[(size_t)y * ref.stride + x];
            switch (mode % 5) {
            case 0:
                row[x] = same;
                break;
            case 1:
                row[x] = moved;
                break;
            case 2: {
                int v = same + (int)(Noise(seed) % (amplitude % 48 + 1)) - amplitude % 48 / 2;
                row[x] = (uint8_t)(v < 0 ? 0 : v > 255 ? 255 : v);
                break;
            }
            case 3:
                row[x] = (uint8_t)Noise(seed);
                break;
            default:
                row[x] = (x / 8 + y / 8) % 7 == amplitude % 7 ? (uint8_t)~moved : moved;
                break;
            }
        }
    }
}

void FillMap(Input& in, std::vector<uint16_t>& map)
{
    uint8_t mode = in.U8();
    uint16_t uniform = in.U16();
    for (size_t i = 0; i < map.size(); ++i) {
        switch (mode % 4) {
        case 0:
            map[i] = uniform;
            break;
        case 1:
            map[i] = in.U16();
            break;
        case 2:
            map[i] = (uint16_t)((in.U8() % 24) << 8 | in.U8() % 41);
            break;
        default:
            map[i] = (uint16_t)(i % 5 == 0 ? 40 + i : uniform % 10 | (uniform >> 8) << 8);
            break;
        }
    }
}

// The reference's luma plane (half_luma.h): drawn up from the reference's
// samples, noisy, or noise, rows 0 to 2 fh with the last column and row
// copies as the history makes them.
void FillLuma(Input& in, const Plane& ref, Plane& luma, uint32_t fw, uint32_t fh)
{
    const uint8_t mode = in.U8();
    uint32_t seed = in.U32() | 1;
    const uint32_t used = 2 * (fw & ~7u);
    const uint64_t rows = 2 * (uint64_t)fh + 1;
    memset(luma.p, 0x5A, luma.bytes);
    for (uint64_t y = 0; y < rows && used; ++y) {
        uint8_t* row = luma.p + y * luma.stride;
        for (uint32_t x = 0; x < used; ++x) {
            const uint8_t up = ref.p[(size_t)(y / 2 < fh ? y / 2 : fh - 1) * ref.stride + x / 2];
            switch (mode % 3) {
            case 0:
                row[x] = up;
                break;
            case 1:
                row[x] = (uint8_t)(up + Noise(seed) % 9 - 4);
                break;
            default:
                row[x] = (uint8_t)Noise(seed);
                break;
            }
        }
        row[used] = row[used - 1];
    }
    if (used && rows >= 2)
        memcpy(luma.p + (rows - 1) * luma.stride, luma.p + (rows - 2) * luma.stride, used + 1);
}

// The tolerant policy's room for a grid, each part a heap block of exactly
// its bytes.
struct Workspace {
    uint8_t* window;
    uint64_t* projections;
    uint8_t* pending;
    BlockMatchWorkspace parts;
    explicit Workspace(const BlockGrid& g)
        : window((uint8_t*)malloc(KestWindowBytes(g) + 1)),
          projections((uint64_t*)malloc(KestProjectionBytes(g) + 8)),
          pending((uint8_t*)malloc(KestPendingBytes(g) + 1)), parts{window, projections, pending}
    {
    }
    ~Workspace()
    {
        free(window);
        free(projections);
        free(pending);
    }
};

// One implementation of the walk: the first-block test and the all-blocks
// variant.
struct Walk {
    std::function<int32_t(const BlockMatchInput&)> first;
    std::function<int32_t(const BlockMatchInput&, uint8_t*)> all;
};

// The product path with every set this CPU runs (the C set first), then the
// faithful kernel where it is built; the sets are named once on standard
// error, so that a run shows what it covered.
const std::vector<Walk>& Walks()
{
    static const std::vector<Walk> walks = [] {
        std::vector<Walk> all;
        const KestKernelRegistry<BlockMatchKernels> registry = KestBlockMatchSets();
        fprintf(stderr, "block match sets:");
        for (size_t n = 0; n < registry.count; ++n) {
            BlockMatchKernels k = {};
            const bool runs = KestKernelTableOf(registry, n, KestCpuFeatures(), &k);
            fprintf(stderr, " %s%s", registry.sets[n].name, runs ? "" : " (not on this CPU)");
            if (runs)
                all.push_back({[k](const BlockMatchInput& in) { return KestBlockMatchWith(k, in); },
                               [k](const BlockMatchInput& in, uint8_t* failed) {
                                   return KestBlockMatchAllWith(k, in, failed);
                               }});
        }
#if KEST_KERNEL_SET_SSE2
        all.push_back({KestBlockMatchFaithful, KestBlockMatchAllFaithful});
        fprintf(stderr, ", scan-order sse2");
#endif
        fprintf(stderr, "\n");
        return all;
    }();
    return walks;
}

// A buffer of shared sums for one grid, its leading bytes zero, with the
// sharing the tests that share it wait by.
class SharedSumsBuffer {
public:
    SharedSumsBuffer() { sharing.Init(); }
    void Reset(const BlockGrid& g)
    {
        bytes.assign(KestSharedSumsBytes(g), 0xA5);
        std::fill(bytes.begin(), bytes.begin() + KestSharedSumsClearBytes(g), 0);
    }
    SharedSums View() { return {bytes.empty() ? nullptr : bytes.data(), &sharing}; }

private:
    std::vector<uint8_t> bytes;
    CKestSumsSharing sharing;
};

SharedSumsBuffer& Shared()
{
    static SharedSumsBuffer buffer;
    return buffer;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    Input in(data, size);
    uint32_t frameWidth = 16 + in.U8() % 145;  // pixels
    uint32_t frameHeight = 16 + in.U8() % 113; // rows
    uint32_t blockWidth = DrawBlock(in);
    uint32_t blockHeight = DrawBlock(in);
    uint32_t fw = frameWidth / 2;
    uint32_t fh = frameHeight / 2;

    Plane ref, cur;
    ref.Allocate(fw, fh, fw + in.U8() % 40);
    cur.Allocate(fw, fh, fw + in.U8() % 40);
    FillReference(in, ref, fw, fh);
    FillCurrent(in, ref, cur, fw, fh);

    uint32_t columns = frameWidth / blockWidth;
    uint32_t rows = frameHeight / blockHeight;
    std::vector<uint16_t> map((size_t)columns * rows);
    FillMap(in, map);
    size_t scratchBytes = (size_t)(blockWidth / 2) * (blockHeight / 2);
    if (scratchBytes > (1u << 20))
        scratchBytes = 1; // such a block never fits the frame: never copied
    std::vector<uint8_t> scratchReference(scratchBytes);

    BlockMatchInput input;
    input.current = cur.p;
    input.reference = ref.p;
    input.currentStride = cur.stride;
    input.referenceStride = ref.stride;
    input.grid = KestBlockGridOf(frameWidth, frameHeight, blockWidth, blockHeight);
    input.sensitivityMap = map.empty() ? nullptr : map.data();

    // The reference, then every kernel with its own exact scratch block.
    uint8_t* scratch = (uint8_t*)malloc(scratchBytes);
    memset(scratch, 0, scratchBytes);
    input.blockScratch = scratch;
    int32_t expected = KestBlockMatchReference(input);
    memcpy(scratchReference.data(), scratch, scratchBytes);

    const std::vector<Walk>& walks = Walks();
    for (size_t k = 0; k < walks.size(); ++k) {
        memset(scratch, 0, scratchBytes);
        int32_t result = walks[k].first(input);
        if (result != expected)
            Breach("first-block result differs from the scalar reference", (int)k, expected);
        if (memcmp(scratch, scratchReference.data(), scratchBytes) != 0)
            Breach("scratch does not hold the block that ended the test", (int)k, expected);
    }

    // The all-blocks walks against the C set's.
    std::vector<uint8_t> failedReference(map.size(), 2);
    std::vector<uint8_t> failed(map.size(), 2);
    int32_t anyReference = walks[0].all(input, failedReference.data());
    if (anyReference != expected)
        Breach("all-blocks result differs from the first-block result", anyReference, expected);
    for (size_t k = 1; k < walks.size(); ++k) {
        std::fill(failed.begin(), failed.end(), 2);
        int32_t any = walks[k].all(input, failed.data());
        if (any != expected || failed != failedReference)
            Breach("all-blocks verdicts differ between kernels", (int)k, any);
    }
    // The product entry with shared sums, as regions that share them run it:
    // twice on one buffer (the second takes what the first filled, which may
    // have stopped early), and the all-blocks walk on a fresh one.
    SharedSumsBuffer& shared = Shared();
    shared.Reset(input.grid);
    input.shared = shared.View();
    for (int again = 0; again < 2; ++again) {
        memset(scratch, 0, scratchBytes);
        if (KestBlockMatch(input) != expected)
            Breach("result with shared sums differs from the scalar reference", again, expected);
        if (memcmp(scratch, scratchReference.data(), scratchBytes) != 0)
            Breach("scratch with shared sums does not hold the block that ended the test", again,
                   expected);
    }
    shared.Reset(input.grid);
    input.shared = shared.View();
    std::fill(failed.begin(), failed.end(), 2);
    if (KestBlockMatchAll(input, failed.data()) != expected || failed != failedReference)
        Breach("all-blocks verdicts with shared sums differ", 0, expected);
    input.shared = SharedSums{nullptr, nullptr};

    // A detection policy from the rest of the input (the contract's when the
    // input ends here): every set's walk against the reference's.
    const uint8_t policyBits = in.U8();
    BlockMatchPolicy policy;
    policy.minFailing = in.U8() % 6;
    policy.everyBlock = policyBits & 1;
    policy.edgeAware = policyBits & 2;
    policy.lightTolerant = policyBits & 4;
    const size_t bitBytes = map.size() / 8 + 1;
    std::vector<uint8_t> bitsReference(bitBytes, 0xEE), bits(bitBytes, 0xEE);
    BlockMatchResult reference;
    reference.failedBits = bitsReference.data();
    memset(scratch, 0, scratchBytes);
    const int32_t expectedWith = KestBlockMatchReferenceWith(input, policy, &reference);
    memcpy(scratchReference.data(), scratch, scratchBytes);
    const KestKernelRegistry<BlockMatchKernels> registry = KestBlockMatchSets();
    for (size_t n = 0; n < registry.count; ++n) {
        BlockMatchKernels k = {};
        if (!KestKernelTableOf(registry, n, KestCpuFeatures(), &k))
            continue;
        std::fill(bits.begin(), bits.end(), 0xEE);
        memset(scratch, 0, scratchBytes);
        BlockMatchResult result;
        result.failedBits = bits.data();
        const int32_t got = KestBlockMatchDetailedWith(k, input, policy, &result);
        const bool boxSame = result.failing == 0 || (result.firstColumn == reference.firstColumn &&
                                                     result.lastColumn == reference.lastColumn &&
                                                     result.firstRow == reference.firstRow &&
                                                     result.lastRow == reference.lastRow);
        if (got != expectedWith || result.failing != reference.failing ||
            result.complete != reference.complete || !boxSame)
            Breach("a policy's verdict or report differs from the reference", (int)n, got);
        if (!std::equal(bits.begin(), bits.begin() + (map.size() + 7) / 8, bitsReference.begin()))
            Breach("a policy's failing blocks differ from the reference", (int)n, got);
        if (memcmp(scratch, scratchReference.data(), scratchBytes) != 0)
            Breach("a policy's scratch differs from the reference", (int)n, got);
    }
    // The same policy with shared sums.
    shared.Reset(input.grid);
    input.shared = shared.View();
    std::fill(bits.begin(), bits.end(), 0xEE);
    memset(scratch, 0, scratchBytes);
    BlockMatchResult sharedResult;
    sharedResult.failedBits = bits.data();
    const int32_t gotShared = KestBlockMatchDetailed(input, policy, &sharedResult);
    input.shared = SharedSums{nullptr, nullptr};
    if (gotShared != expectedWith || sharedResult.failing != reference.failing ||
        sharedResult.complete != reference.complete ||
        !std::equal(bits.begin(), bits.begin() + (map.size() + 7) / 8, bitsReference.begin()) ||
        memcmp(scratch, scratchReference.data(), scratchBytes) != 0)
        Breach("a policy with shared sums differs from the reference", 0, gotShared);

    // The tolerant policy from the rest of the input, on the same frames as
    // mean images with a luma plane drawn for the reference (exactly its
    // bytes and the padding), and the policy's room in heap blocks of
    // exactly their sizes: every set against the reference.
    BlockMatchPolicy tolerant = policy;
    tolerant.noiseFloor = in.U8() % 40;
    const uint8_t tolerantBits = in.U8();
    tolerant.halfPixel = tolerantBits & 1;
    tolerant.globalShift = (tolerantBits >> 1) % 12;
    tolerant.speckShare = in.U8() % 20;
    if (!tolerant.Tolerant())
        tolerant.noiseFloor = 1;
    const uint64_t lumaStride = KestLumaStride(frameWidth);
    Plane luma;
    luma.stride = (uint32_t)lumaStride;
    luma.bytes = (size_t)(lumaStride * KestLumaRows(frameHeight)) + kHalfLumaPadding;
    luma.p = (uint8_t*)malloc(luma.bytes);
    FillLuma(in, ref, luma, fw, fh);
    BlockMatchInput tolerantInput = input;
    tolerantInput.referenceLuma = luma.p;
    tolerantInput.referenceLumaStride = lumaStride;
    Workspace room(input.grid);
    tolerantInput.workspace = &room.parts;
    std::fill(bitsReference.begin(), bitsReference.end(), 0xEE);
    BlockMatchResult tolerantReference;
    tolerantReference.failedBits = bitsReference.data();
    const int32_t expectedTolerant =
        KestBlockMatchReferenceWith(tolerantInput, tolerant, &tolerantReference);
    for (size_t n = 0; n < registry.count; ++n) {
        BlockMatchKernels k = {};
        if (!KestKernelTableOf(registry, n, KestCpuFeatures(), &k))
            continue;
        std::fill(bits.begin(), bits.end(), 0xEE);
        BlockMatchResult result;
        result.failedBits = bits.data();
        const int32_t got = KestBlockMatchDetailedWith(k, tolerantInput, tolerant, &result);
        const bool boxSame =
            result.failing == 0 || (result.firstColumn == tolerantReference.firstColumn &&
                                    result.lastColumn == tolerantReference.lastColumn &&
                                    result.firstRow == tolerantReference.firstRow &&
                                    result.lastRow == tolerantReference.lastRow);
        if (got != expectedTolerant || result.failing != tolerantReference.failing ||
            result.complete != tolerantReference.complete || !boxSame ||
            !std::equal(bits.begin(), bits.begin() + (map.size() + 7) / 8, bitsReference.begin()))
            Breach("the tolerant policy differs from the reference", (int)n, got);
    }
    free(scratch);
    return 0;
}
