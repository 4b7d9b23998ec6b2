// Stamps with straight (not premultiplied) alpha drawn onto the opaque canvas. A source pixel's
// top byte is its alpha a, and each colour channel of the result is
//
//     round((s * a + d * (255 - a)) / 255)
//
// exactly, halves rounded up, with the result's top byte 0xFF: a = 255 gives the source pixel,
// a = 0 the destination pixel made opaque. The row loop has a portable form, kept as the
// reference the others are tested against, and forms that use the processor's vector
// instructions where it has them; the fastest one this processor runs is chosen once
// (api/ketto_cpu.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "api/ketto_cpu.h"
#include "raster/bitmap.h"

struct CompositeRowKernels {
    const char *name;
    KettoCpuFeature needs;
    // count source pixels over count destination pixels, as above
    void (*over)(const uint32_t *src, uint32_t *dst, size_t count);
};

// Every form this processor can run, the portable reference first and the fastest last.
std::span<const CompositeRowKernels> AvailableCompositeRowKernels();

// Draws the source block at (sx, sy) over dest at (dx, dy). Pixels outside either bitmap are
// left out, and a block whose width or height is 0 or less does nothing, as for BitBlt.
void CompositeOver(TCanvas &dest, int dx, int dy, int width, int height, const TBitmap &source, int sx,
                   int sy);

// Replaces a picture with straight alpha by the opaque picture it gives over white.
void FlattenOverWhite(TBitmap &picture);
