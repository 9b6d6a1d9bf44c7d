// The NEON set of the half-scale extraction (AArch64, where NEON is part of
// the architecture).
#include <arm_neon.h>

#include "half_luma_kernels.h"

// LD4 splits 64 source bytes (32 pixels) into four registers by byte
// position modulo 4; the first holds bytes 0, 4, 8, ... 60, the luma of the
// even pixels: 16 samples, with nothing to mask or pack.
static inline void MainStep(const uint8_t* src, uint8_t* dst)
{
    vst1q_u8(dst, vld4q_u8(src).val[0]);
}

// 16 source pixels (32 bytes) to 8 samples; only those 8 bytes are stored.
static inline void TailStep(const uint8_t* src, uint8_t* dst)
{
    vst1_u8(dst, vld4_u8(src).val[0]);
}

// Steps of 32 and 16 pixels load exactly the bytes of the row.
static const uint32_t kExtractRowOverRead = 0;
static_assert(kExtractRowOverRead <= kHostFramePadding,
              "a host's frame has nothing readable past its rows");

// As in the SSE2 set: the next row read (two rows down) is asked for while
// this one is reduced. PRFM never faults, and the address is formed as an
// integer.
static inline void PrefetchAhead(const uint8_t* src, uint64_t ahead)
{
    __builtin_prefetch(reinterpret_cast<const void*>(reinterpret_cast<uintptr_t>(src) + ahead));
}

static void ExtractRow(const uint8_t* src, uint8_t* dst, uint32_t pixels, uint64_t ahead)
{
    const uint64_t pixels32 = pixels & ~31u;
    uint64_t done = 0; // source pixels; 2*done needs 33 bits
    for (; done < pixels32; done += 32) {
        if (ahead)
            PrefetchAhead(src + 2 * done, ahead);
        MainStep(src + 2 * done, dst + done / 2);
    }
    if (done < pixels)
        TailStep(src + 2 * done, dst + done / 2);
}

// LD4 gives the luma of the even pixels in its first register and of the odd
// ones in its third; the four luma of each sample are added in 16 bits and
// RSHRN narrows (sum + 2) >> 2 back to bytes.
static inline uint8x16_t MeanOf16(const uint8_t* a, const uint8_t* b)
{
    const uint8x16x4_t ra = vld4q_u8(a), rb = vld4q_u8(b);
    const uint16x8_t low = vaddq_u16(vaddl_u8(vget_low_u8(ra.val[0]), vget_low_u8(ra.val[2])),
                                     vaddl_u8(vget_low_u8(rb.val[0]), vget_low_u8(rb.val[2])));
    const uint16x8_t high =
        vaddq_u16(vaddl_high_u8(ra.val[0], ra.val[2]), vaddl_high_u8(rb.val[0], rb.val[2]));
    return vcombine_u8(vrshrn_n_u16(low, 2), vrshrn_n_u16(high, 2));
}

static inline uint8x8_t MeanOf8(const uint8_t* a, const uint8_t* b)
{
    const uint8x8x4_t ra = vld4_u8(a), rb = vld4_u8(b);
    const uint16x8_t sums =
        vaddq_u16(vaddl_u8(ra.val[0], ra.val[2]), vaddl_u8(rb.val[0], rb.val[2]));
    return vrshrn_n_u16(sums, 2);
}

// Steps of 32 and 16 pixels load exactly the bytes of both rows.
static const uint32_t kMeanRowOverRead = 0;
static_assert(kMeanRowOverRead <= kHostFramePadding,
              "a host's frame has nothing readable past its rows");

static void MeanRow(const uint8_t* rowA, const uint8_t* rowB, uint8_t* dst, uint32_t pixels,
                    uint64_t ahead)
{
    const uint64_t pixels32 = pixels & ~31u;
    uint64_t done = 0;
    for (; done < pixels32; done += 32) {
        if (ahead) {
            PrefetchAhead(rowA + 2 * done, ahead);
            PrefetchAhead(rowB + 2 * done, ahead);
        }
        vst1q_u8(dst + done / 2, MeanOf16(rowA + 2 * done, rowB + 2 * done));
    }
    if (done < pixels)
        vst1_u8(dst + done / 2, MeanOf8(rowA + 2 * done, rowB + 2 * done));
}

// LD2 splits 32 bytes (16 pixels) into the luma and the chroma bytes.
static const uint32_t kLumaRowOverRead = 0;
static_assert(kLumaRowOverRead <= kHostFramePadding,
              "a host's frame has nothing readable past its rows");

static void LumaRow(const uint8_t* src, uint8_t* dst, uint32_t pixels)
{
    for (uint64_t done = 0; done < pixels; done += 16)
        vst1q_u8(dst + done, vld2q_u8(src + 2 * done).val[0]);
}

void KestHalfLumaNeon(HalfLumaKernels* k)
{
    k->extractRow = ExtractRow;
    k->meanRow = MeanRow;
    k->lumaRow = LumaRow;
    k->extractRowOverRead = kExtractRowOverRead;
    k->meanRowOverRead = kMeanRowOverRead;
    k->lumaRowOverRead = kLumaRowOverRead;
}
