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

#endif
