// Half-scale luma extraction: sample j of output row i is byte
// 2*i*pitch + 4*j of the YUY2 frame (luma of pixel 2j of row 2i).
// Only the first W16/2 samples of each output row are written, W16 being the
// width rounded down to a multiple of 16; the source bytes read are the first
// 2*W16 bytes of every even row below 2*(H/2).
#ifndef KEST_HISTORY_HALF_LUMA_H
#define KEST_HISTORY_HALF_LUMA_H

#include <stdint.h>

// SSE2 path, used by the library.
void ExtractHalfLuma(const uint8_t* frame, uint8_t* dst, uint32_t pitch, uint32_t width,
                     uint32_t height);

// Plain scalar twin: the reference.
void ExtractHalfLumaScalar(const uint8_t* frame, uint8_t* dst, uint32_t pitch, uint32_t width,
                           uint32_t height);

// Bytes of the frame buffer that the extraction reads (0 when it reads none),
// computed in 64 bits.
uint64_t HalfLumaBytesRead(uint32_t pitch, uint32_t width, uint32_t height);

#endif
