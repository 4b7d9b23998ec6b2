#include "raster/pixel_rows.h"

#include <algorithm>
#include <cstring>

#include "raster/kernel_forms.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define KETTO_X86 1
#endif

namespace {

constexpr uint32_t Opaque = 0xFF000000u;

void Bgr24ToPixelsPortable(const uint8_t *src, uint32_t *dst, size_t count)
{
    for (size_t x = 0; x < count; ++x, src += 3)
        dst[x] = Opaque | (uint32_t(src[2]) << 16) | (uint32_t(src[1]) << 8) | src[0];
}

void Bgrx32ToPixelsPortable(const uint8_t *src, uint32_t *dst, size_t count)
{
    for (size_t x = 0; x < count; ++x, src += 4)
        dst[x] = Opaque | (uint32_t(src[2]) << 16) | (uint32_t(src[1]) << 8) | src[0];
}

bool Bgra32ToPixelsPortable(const uint8_t *src, uint32_t *dst, size_t count)
{
    uint32_t all = Opaque;
    for (size_t x = 0; x < count; ++x, src += 4) {
        const uint32_t p = uint32_t(src[0]) | (uint32_t(src[1]) << 8) | (uint32_t(src[2]) << 16) |
                           (uint32_t(src[3]) << 24);
        dst[x] = p;
        all &= p;
    }
    return (all & Opaque) != Opaque;
}

void PixelsToBgr24Portable(const uint32_t *src, uint8_t *dst, size_t count)
{
    for (size_t x = 0; x < count; ++x, dst += 3) {
        const uint32_t p = src[x];
        dst[0] = static_cast<uint8_t>(p);
        dst[1] = static_cast<uint8_t>(p >> 8);
        dst[2] = static_cast<uint8_t>(p >> 16);
    }
}

#ifdef KETTO_X86

// Four pixels of three bytes spread to four bytes each, the fourth byte zero.
#define KETTO_SPREAD_MASK 0, 1, 2, -1, 3, 4, 5, -1, 6, 7, 8, -1, 9, 10, 11, -1
// Four pixels of four bytes packed to three bytes each, the last four bytes zero.
#define KETTO_PACK_MASK 0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1

__attribute__((target("sse2"))) void Bgrx32ToPixelsSse2(const uint8_t *src, uint32_t *dst, size_t count)
{
    const __m128i alpha = _mm_set1_epi32(static_cast<int>(Opaque));
    size_t x = 0;
    for (; x + 4 <= count; x += 4) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(src + 4 * x));
        _mm_storeu_si128(reinterpret_cast<__m128i *>(dst + x), _mm_or_si128(v, alpha));
    }
    Bgrx32ToPixelsPortable(src + 4 * x, dst + x, count - x);
}

__attribute__((target("sse2"))) bool Bgra32ToPixelsSse2(const uint8_t *src, uint32_t *dst, size_t count)
{
    __m128i all = _mm_set1_epi32(-1);
    size_t x = 0;
    for (; x + 4 <= count; x += 4) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(src + 4 * x));
        _mm_storeu_si128(reinterpret_cast<__m128i *>(dst + x), v);
        all = _mm_and_si128(all, v);
    }
    // The alpha bytes are the top bytes of the four lanes, so all four are opaque exactly when
    // every one of them compares equal to 0xFF.
    const __m128i opaque = _mm_set1_epi32(static_cast<int>(Opaque));
    const bool transparent = _mm_movemask_epi8(_mm_cmpeq_epi32(_mm_and_si128(all, opaque), opaque)) != 0xFFFF;
    return Bgra32ToPixelsPortable(src + 4 * x, dst + x, count - x) || transparent;
}

// Each step loads 16 bytes for the 12 it uses, so it runs while 16 input bytes remain (six
// pixels); the writer's stores of 16 bytes for 12 likewise stop while 16 output bytes remain.
__attribute__((target("ssse3"))) void Bgr24ToPixelsSsse3(const uint8_t *src, uint32_t *dst, size_t count)
{
    const __m128i spread = _mm_setr_epi8(KETTO_SPREAD_MASK);
    const __m128i alpha = _mm_set1_epi32(static_cast<int>(Opaque));
    size_t x = 0;
    for (; x + 6 <= count; x += 4) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(src + 3 * x));
        _mm_storeu_si128(reinterpret_cast<__m128i *>(dst + x), _mm_or_si128(_mm_shuffle_epi8(v, spread), alpha));
    }
    Bgr24ToPixelsPortable(src + 3 * x, dst + x, count - x);
}

__attribute__((target("ssse3"))) void PixelsToBgr24Ssse3(const uint32_t *src, uint8_t *dst, size_t count)
{
    const __m128i pack = _mm_setr_epi8(KETTO_PACK_MASK);
    size_t x = 0;
    for (; x + 6 <= count; x += 4) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(src + x));
        _mm_storeu_si128(reinterpret_cast<__m128i *>(dst + 3 * x), _mm_shuffle_epi8(v, pack));
    }
    PixelsToBgr24Portable(src + x, dst + 3 * x, count - x);
}

// Eight pixels a step, one group of four in each 128-bit lane; the second lane's load and
// store reach 28 bytes past the step's start, so the loop runs while ten pixels remain.
__attribute__((target("avx2"))) void Bgr24ToPixelsAvx2(const uint8_t *src, uint32_t *dst, size_t count)
{
    const __m256i spread = _mm256_setr_epi8(KETTO_SPREAD_MASK, KETTO_SPREAD_MASK);
    const __m256i alpha = _mm256_set1_epi32(static_cast<int>(Opaque));
    size_t x = 0;
    for (; x + 10 <= count; x += 8) {
        const uint8_t *s = src + 3 * x;
        const __m256i v = _mm256_inserti128_si256(
            _mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i *>(s))),
            _mm_loadu_si128(reinterpret_cast<const __m128i *>(s + 12)), 1);
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(dst + x),
                            _mm256_or_si256(_mm256_shuffle_epi8(v, spread), alpha));
    }
    Bgr24ToPixelsSsse3(src + 3 * x, dst + x, count - x);
}

// The same with streaming stores, which need 32-byte aligned addresses: the pixels before the
// first aligned one go through the ordinary form, as do the last few.
__attribute__((target("avx2"))) void Bgr24ToPixelsAvx2PastCache(const uint8_t *src, uint32_t *dst, size_t count)
{
    const size_t misaligned = reinterpret_cast<uintptr_t>(dst) & 31;
    size_t x = std::min(count, misaligned % 4 == 0 ? ((32 - misaligned) & 31) / 4 : count);
    Bgr24ToPixelsSsse3(src, dst, x);
    const __m256i spread = _mm256_setr_epi8(KETTO_SPREAD_MASK, KETTO_SPREAD_MASK);
    const __m256i alpha = _mm256_set1_epi32(static_cast<int>(Opaque));
    for (; x + 10 <= count; x += 8) {
        const uint8_t *s = src + 3 * x;
        const __m256i v = _mm256_inserti128_si256(
            _mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i *>(s))),
            _mm_loadu_si128(reinterpret_cast<const __m128i *>(s + 12)), 1);
        _mm256_stream_si256(reinterpret_cast<__m256i *>(dst + x),
                            _mm256_or_si256(_mm256_shuffle_epi8(v, spread), alpha));
    }
    Bgr24ToPixelsSsse3(src + 3 * x, dst + x, count - x);
    // Streaming stores are weakly ordered; the fence puts them before whatever comes next.
    _mm_sfence();
}

__attribute__((target("avx2"))) void Bgrx32ToPixelsAvx2(const uint8_t *src, uint32_t *dst, size_t count)
{
    const __m256i alpha = _mm256_set1_epi32(static_cast<int>(Opaque));
    size_t x = 0;
    for (; x + 8 <= count; x += 8) {
        const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(src + 4 * x));
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(dst + x), _mm256_or_si256(v, alpha));
    }
    Bgrx32ToPixelsSse2(src + 4 * x, dst + x, count - x);
}

__attribute__((target("avx2"))) bool Bgra32ToPixelsAvx2(const uint8_t *src, uint32_t *dst, size_t count)
{
    __m256i all = _mm256_set1_epi32(-1);
    size_t x = 0;
    for (; x + 8 <= count; x += 8) {
        const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(src + 4 * x));
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(dst + x), v);
        all = _mm256_and_si256(all, v);
    }
    const __m256i opaque = _mm256_set1_epi32(static_cast<int>(Opaque));
    const bool transparent =
        _mm256_movemask_epi8(_mm256_cmpeq_epi32(_mm256_and_si256(all, opaque), opaque)) != -1;
    return Bgra32ToPixelsSse2(src + 4 * x, dst + x, count - x) || transparent;
}

__attribute__((target("avx2"))) void PixelsToBgr24Avx2(const uint32_t *src, uint8_t *dst, size_t count)
{
    const __m256i pack = _mm256_setr_epi8(KETTO_PACK_MASK, KETTO_PACK_MASK);
    size_t x = 0;
    for (; x + 10 <= count; x += 8) {
        const __m256i v = _mm256_shuffle_epi8(
            _mm256_loadu_si256(reinterpret_cast<const __m256i *>(src + x)), pack);
        uint8_t *d = dst + 3 * x;
        _mm_storeu_si128(reinterpret_cast<__m128i *>(d), _mm256_castsi256_si128(v));
        _mm_storeu_si128(reinterpret_cast<__m128i *>(d + 12), _mm256_extracti128_si256(v, 1));
    }
    PixelsToBgr24Ssse3(src + x, dst + 3 * x, count - x);
}

#endif

// Each vector form ends its rows with the forms before it; the SSSE3 form copies four-byte
// pixels with SSE2 alone, which has all it needs for them.
constexpr PixelRowKernels Forms[] = {
    {"portable", KETTO_CPU_PORTABLE, Bgr24ToPixelsPortable, Bgrx32ToPixelsPortable, Bgra32ToPixelsPortable,
     PixelsToBgr24Portable, Bgr24ToPixelsPortable},
#ifdef KETTO_X86
    {"ssse3", KETTO_CPU_SSSE3, Bgr24ToPixelsSsse3, Bgrx32ToPixelsSse2, Bgra32ToPixelsSse2, PixelsToBgr24Ssse3,
     Bgr24ToPixelsSsse3},
    {"avx2", KETTO_CPU_AVX2, Bgr24ToPixelsAvx2, Bgrx32ToPixelsAvx2, Bgra32ToPixelsAvx2, PixelsToBgr24Avx2,
     Bgr24ToPixelsAvx2PastCache},
#endif
};

const PixelRowKernels &Best() { return KernelForms::Fastest<Forms>(); }

} // namespace

std::span<const PixelRowKernels> AvailablePixelRowKernels() { return KernelForms::Runnable<Forms>(); }

void Bgr24ToPixels(const uint8_t *src, uint32_t *dst, size_t count) { Best().bgr24ToPixels(src, dst, count); }

void Bgrx32ToPixels(const uint8_t *src, uint32_t *dst, size_t count) { Best().bgrx32ToPixels(src, dst, count); }

bool Bgra32ToPixels(const uint8_t *src, uint32_t *dst, size_t count)
{
    return Best().bgra32ToPixels(src, dst, count);
}

void PixelsToBgr24(const uint32_t *src, uint8_t *dst, size_t count) { Best().pixelsToBgr24(src, dst, count); }

void Bgr24ToPixelsPastCache(const uint8_t *src, uint32_t *dst, size_t count)
{
    Best().bgr24ToPixelsPastCache(src, dst, count);
}
