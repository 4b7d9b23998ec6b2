// Row conversions between a file's pixel bytes and the bitmap's 32-bit pixels, the inner loops
// of the BMP reader and writer. Each has a portable form, kept as the reference the others are
// tested against, and forms that use the processor's vector instructions where it has them;
// the fastest one this processor runs is chosen once (api/ketto_cpu.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "api/ketto_cpu.h"

struct PixelRowKernels {
    const char *name;
    KettoCpuFeature needs;
    // count pixels of blue, green, red bytes into opaque pixels
    void (*bgr24ToPixels)(const uint8_t *src, uint32_t *dst, size_t count);
    // count pixels of blue, green, red and an ignored byte into opaque pixels
    void (*bgrx32ToPixels)(const uint8_t *src, uint32_t *dst, size_t count);
    // count pixels of blue, green, red and straight alpha bytes, copied as they are; true when
    // any of them is less than opaque
    bool (*bgra32ToPixels)(const uint8_t *src, uint32_t *dst, size_t count);
    // count pixels into blue, green, red bytes
    void (*pixelsToBgr24)(const uint32_t *src, uint8_t *dst, size_t count);
    // bgr24ToPixels with its stores sent past the caches where the form can, ordered before
    // any store that follows the call
    void (*bgr24ToPixelsPastCache)(const uint8_t *src, uint32_t *dst, size_t count);
};

// Every form this processor can run, the portable reference first and the fastest last.
std::span<const PixelRowKernels> AvailablePixelRowKernels();

// The fastest form; no input byte is read and no output byte written outside the count given.
void Bgr24ToPixels(const uint8_t *src, uint32_t *dst, size_t count);
void Bgrx32ToPixels(const uint8_t *src, uint32_t *dst, size_t count);
void PixelsToBgr24(const uint32_t *src, uint8_t *dst, size_t count);
// Copies pixels that carry their alpha and tells, from the same pass, whether any is less than
// opaque: a decoded picture learns whether it needs the transparent paths without being read
// a second time.
bool Bgra32ToPixels(const uint8_t *src, uint32_t *dst, size_t count);

// Bgr24ToPixels for a picture much larger than the caches, which cannot hold it until it is
// used anyway: its stores go straight to memory, without first reading every line they fill
// and without pushing everything else out of the caches. Twice as fast for a large picture;
// for a small one, which is used while it is still in the caches, the ordinary form is faster.
void Bgr24ToPixelsPastCache(const uint8_t *src, uint32_t *dst, size_t count);
// Pictures of this many bytes or more are written past the caches.
inline constexpr size_t PastCachePictureBytes = size_t(16) << 20;
