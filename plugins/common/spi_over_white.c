#include "common/spi_over_white.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define SPI_X86 1
#endif

/*
 * Compositing over white runs once per pixel of every picture with alpha, after the library
 * has decoded it, so it is what a module adds to the library's own cost. The vector forms do
 * SpiOverWhitePixel's arithmetic in 16-bit lanes, where every step of it fits.
 */
static void SpiOverWhitePortable(const uint8_t *bgra, uint8_t *bgr, size_t count)
{
    for (size_t x = 0; x < count; x++, bgra += 4, bgr += 3)
        SpiOverWhitePixel(bgra, bgr);
}

#ifdef SPI_X86
/* Each 32-bit group of bytes is one pixel: the masks spread its alpha over the group, and keep
 * three of its four bytes once it is done. */
#define SPI_ALPHA_MASK 3, 3, 3, 3, 7, 7, 7, 7, 11, 11, 11, 11, 15, 15, 15, 15
#define SPI_PACK_MASK 0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1

/* Eight channels in 16-bit lanes, with their alphas beside them and 255 - value already taken. */
__attribute__((target("ssse3"))) static inline __m128i SpiOverWhite8(__m128i alpha, __m128i rest)
{
    const __m128i t = _mm_sub_epi16(_mm_set1_epi16((short)65152), _mm_mullo_epi16(alpha, rest));
    return _mm_srli_epi16(_mm_mulhi_epu16(t, _mm_set1_epi16((short)0x8081)), 7);
}

__attribute__((target("avx2"))) static inline __m256i SpiOverWhite16(__m256i alpha, __m256i rest)
{
    const __m256i t =
        _mm256_sub_epi16(_mm256_set1_epi16((short)65152), _mm256_mullo_epi16(alpha, rest));
    return _mm256_srli_epi16(_mm256_mulhi_epu16(t, _mm256_set1_epi16((short)0x8081)), 7);
}

/* Four pixels a step. Each store writes 16 bytes for the 12 it means, so the loop stops while
 * six pixels remain, and a row never writes into its neighbour. */
__attribute__((target("ssse3"))) static void SpiOverWhiteSsse3(const uint8_t *bgra, uint8_t *bgr,
                                                                size_t count)
{
    const __m128i zero = _mm_setzero_si128(), ones = _mm_set1_epi8(-1);
    const __m128i spread = _mm_setr_epi8(SPI_ALPHA_MASK), pack = _mm_setr_epi8(SPI_PACK_MASK);
    size_t x = 0;
    for (; x + 6 <= count; x += 4) {
        const __m128i in = _mm_loadu_si128((const __m128i *)(bgra + 4 * x));
        const __m128i alpha = _mm_shuffle_epi8(in, spread), rest = _mm_xor_si128(in, ones);
        const __m128i lo =
            SpiOverWhite8(_mm_unpacklo_epi8(alpha, zero), _mm_unpacklo_epi8(rest, zero));
        const __m128i hi =
            SpiOverWhite8(_mm_unpackhi_epi8(alpha, zero), _mm_unpackhi_epi8(rest, zero));
        _mm_storeu_si128((__m128i *)(bgr + 3 * x), _mm_shuffle_epi8(_mm_packus_epi16(lo, hi), pack));
    }
    SpiOverWhitePortable(bgra + 4 * x, bgr + 3 * x, count - x);
}

/* Eight pixels a step, four in each 128-bit lane; the second lane's store reaches 28 bytes
 * past the step's start, so the loop stops while ten pixels remain. */
__attribute__((target("avx2"))) static void SpiOverWhiteAvx2(const uint8_t *bgra, uint8_t *bgr,
                                                              size_t count)
{
    const __m256i zero = _mm256_setzero_si256(), ones = _mm256_set1_epi8(-1);
    const __m256i spread = _mm256_setr_epi8(SPI_ALPHA_MASK, SPI_ALPHA_MASK);
    const __m256i pack = _mm256_setr_epi8(SPI_PACK_MASK, SPI_PACK_MASK);
    size_t x = 0;
    for (; x + 10 <= count; x += 8) {
        const __m256i in = _mm256_loadu_si256((const __m256i *)(bgra + 4 * x));
        const __m256i alpha = _mm256_shuffle_epi8(in, spread), rest = _mm256_xor_si256(in, ones);
        const __m256i lo =
            SpiOverWhite16(_mm256_unpacklo_epi8(alpha, zero), _mm256_unpacklo_epi8(rest, zero));
        const __m256i hi =
            SpiOverWhite16(_mm256_unpackhi_epi8(alpha, zero), _mm256_unpackhi_epi8(rest, zero));
        const __m256i out = _mm256_shuffle_epi8(_mm256_packus_epi16(lo, hi), pack);
        _mm_storeu_si128((__m128i *)(bgr + 3 * x), _mm256_castsi256_si128(out));
        _mm_storeu_si128((__m128i *)(bgr + 3 * x + 12), _mm256_extracti128_si256(out, 1));
    }
    SpiOverWhiteSsse3(bgra + 4 * x, bgr + 3 * x, count - x);
}
#endif

/* Each vector form ends its rows with the form before it. */
static const SpiOverWhiteForm SpiOverWhiteTable[] = {
    {"portable", KETTO_CPU_PORTABLE, SpiOverWhitePortable},
#ifdef SPI_X86
    {"ssse3", KETTO_CPU_SSSE3, SpiOverWhiteSsse3},
    {"avx2", KETTO_CPU_AVX2, SpiOverWhiteAvx2},
#endif
};

size_t SpiOverWhiteForms(const SpiOverWhiteForm **forms)
{
    static size_t kept;
    *forms = SpiOverWhiteTable;
    return KETTO_CPU_FORMS(&kept, SpiOverWhiteTable);
}

void SpiOverWhite(const uint8_t *bgra, uint8_t *bgr, size_t count)
{
    const SpiOverWhiteForm *forms;
    const size_t runnable = SpiOverWhiteForms(&forms);
    forms[runnable - 1].run(bgra, bgr, count);
}
