// Half-scale luma extraction: sample j of output row i is byte
// 2*i*pitch + 4*j of the YUY2 frame (luma of pixel 2j of row 2i).
// Only the first W16/2 samples of each output row are written, W16 being the
// width rounded down to a multiple of 16; the source bytes read are the first
// 2*W16 bytes of every even row below 2*(H/2), and nothing else.
// All offsets are 64-bit, so rows more than 4 GiB from the start are reached.
#ifndef KEST_HISTORY_HALF_LUMA_H
#define KEST_HISTORY_HALF_LUMA_H

#include <stdint.h>

// The reduction works on whole runs of 16 source pixels: of every row it
// reads the first KestHalfLumaSourceWidth(W) pixels and writes half as many
// samples. The remaining W mod 16 pixels of a row are never read.
static const uint32_t kHalfLumaPixelRun = 16;

inline uint32_t KestHalfLumaSourceWidth(uint32_t width)
{
    return width & ~(kHalfLumaPixelRun - 1);
}

// Every half-scale buffer carries this many bytes after its (W/2)*(H/2)
// samples, so that wide kernels may load past the last sample of the last
// row without leaving the allocation. The bytes never take part in a result.
static const uint32_t kHalfLumaPadding = 64;

// The reduction, row by row with the kernels of the strongest set the CPU
// runs (half_luma_kernels.h). Unaligned loads and stores throughout; keeps no
// state, so any number of threads may run it at once.
void ExtractHalfLuma(const uint8_t* frame, uint8_t* dst, uint32_t pitch, uint32_t width,
                     uint32_t height);

// Bytes of the frame buffer that the extraction reads, counted from its
// first byte: 2*(H/2-1)*pitch + 2*W16, or 0 when it reads none (H < 2 or
// W < 16). Cannot overflow 64 bits for 32-bit arguments.
uint64_t KestHalfLumaBytesRead(uint32_t pitch, uint32_t width, uint32_t height);

// What a frame is reduced into, as the readers of the history ask for it:
// the contract's image above; the mean image, the same (W/2) x (H/2) samples
// with sample j of row i the rounded mean (sum + 2) >> 2 of the luma of
// pixels 2j and 2j+1 of rows 2i and 2i+1 (the same last (W mod 16) / 2
// samples of a row left out, reading 0); and the luma of every pixel the mean
// takes, from which the mean started one pixel right, down or both is made
// (the phases of the mean image, detect/block_match.h).
static const uint32_t kReducePoint = 1u;
static const uint32_t kReduceMean = 2u;
static const uint32_t kReduceLuma = 4u;

// The luma plane: rows 0 .. 2 (H/2) - 1, pixels 0 .. W16 - 1 of the frame,
// and one more column and row, copies of the last ones, so that a mean
// started one pixel right or down has all four of its pixels. Row y at
// y x KestLumaStride.
inline uint64_t KestLumaStride(uint32_t width)
{
    return (uint64_t)KestHalfLumaSourceWidth(width) + 1;
}

inline uint64_t KestLumaRows(uint32_t height)
{
    return 2 * (uint64_t)(height / 2) + 1;
}

// Where a frame's reductions go: null for those not asked for. point and mean
// hold (W/2) x (H/2) samples at a stride of W/2, luma KestLumaRows rows of
// KestLumaStride bytes.
struct ReducedPlanes {
    uint8_t* point;
    uint8_t* mean;
    uint8_t* luma;
};

// The reductions, row by row with the kernels of the strongest set the CPU
// runs (or the given table).
void KestReduceFrame(const uint8_t* frame, uint32_t pitch, uint32_t width, uint32_t height,
                     const ReducedPlanes& planes);
struct HalfLumaKernels;
void KestReduceFrameWith(const HalfLumaKernels& k, const uint8_t* frame, uint32_t pitch,
                         uint32_t width, uint32_t height, const ReducedPlanes& planes);

// Bytes of the frame buffer that the given reductions (kReduce... bits) read,
// counted from its first byte: the contract's image alone reads as
// KestHalfLumaBytesRead says; the mean and the luma read every row below
// 2 (H/2), (2 (H/2) - 1) x pitch + 2 W16. 0 when they read nothing.
uint64_t KestReductionBytesRead(uint32_t reductions, uint32_t pitch, uint32_t width,
                                uint32_t height);

#endif
