#include "raster/composite.h"

#include <algorithm>
#include <array>

#include "raster/block_rows.h"
#include "raster/kernel_forms.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define KETTO_X86 1
#endif

namespace {

constexpr uint32_t Opaque = 0xFF000000u;

uint32_t ChannelOver(uint32_t s, uint32_t d, uint32_t a)
{
    // s * a + d * (255 - a) is a whole number, so adding 127 before the division rounds halves
    // up; none occur, as 255 is odd.
    return (s * a + d * (255 - a) + 127) / 255;
}

void OverPortable(const uint32_t *src, uint32_t *dst, size_t count)
{
    for (size_t x = 0; x < count; ++x) {
        const uint32_t s = src[x], d = dst[x], a = s >> 24;
        dst[x] = Opaque | (ChannelOver((s >> 16) & 0xFF, (d >> 16) & 0xFF, a) << 16) |
                 (ChannelOver((s >> 8) & 0xFF, (d >> 8) & 0xFF, a) << 8) | ChannelOver(s & 0xFF, d & 0xFF, a);
    }
}

#ifdef KETTO_X86

// The vector forms work on each channel's source and destination bytes side by side, weighted
// by a and 255 - a in one multiply-add of unsigned weights by signed bytes. The bytes are
// shifted down by 128 to fit a signed byte; as the weights add up to 255 the sum is then
// t - 128 * 255 for t = s * a + d * (255 - a), which stays inside 16 signed bits. Adding
// 128 * 255 + 127 back gives t + 127 (at most 65152, so it fits 16 unsigned bits), and the high
// half of its product with 0x8081, shifted right by 7, is its quotient by 255 for every 16-bit
// value.
//
// Stamps are mostly wholly opaque or wholly transparent, so a step whose pixels all have
// a = 255 copies them and one whose pixels all have a = 0 leaves the destination alone (only
// making it opaque where it was not).

// Within each 128-bit lane: the alpha byte of the lane's first two pixels, or of its last two,
// spread over the 16-bit lanes that hold those pixels' channels.
#define KETTO_FIRST_ALPHAS 3, 3, 3, 3, 3, 3, 3, 3, 7, 7, 7, 7, 7, 7, 7, 7
#define KETTO_LAST_ALPHAS 11, 11, 11, 11, 11, 11, 11, 11, 15, 15, 15, 15, 15, 15, 15, 15

__attribute__((target("ssse3"))) inline __m128i Over4(__m128i s, __m128i d)
{
    const __m128i bias = _mm_set1_epi8(-128);
    // Each 16-bit lane's high byte inverted: the weights a and 255 - a.
    const __m128i complement = _mm_set1_epi16(static_cast<short>(0xFF00));
    const __m128i unbias = _mm_set1_epi16(32767), reciprocal = _mm_set1_epi16(static_cast<short>(0x8081));
    const __m128i sb = _mm_xor_si128(s, bias), db = _mm_xor_si128(d, bias);
    const __m128i first = _mm_xor_si128(_mm_shuffle_epi8(s, _mm_setr_epi8(KETTO_FIRST_ALPHAS)), complement);
    const __m128i last = _mm_xor_si128(_mm_shuffle_epi8(s, _mm_setr_epi8(KETTO_LAST_ALPHAS)), complement);
    __m128i lo = _mm_maddubs_epi16(first, _mm_unpacklo_epi8(sb, db));
    __m128i hi = _mm_maddubs_epi16(last, _mm_unpackhi_epi8(sb, db));
    lo = _mm_srli_epi16(_mm_mulhi_epu16(_mm_add_epi16(lo, unbias), reciprocal), 7);
    hi = _mm_srli_epi16(_mm_mulhi_epu16(_mm_add_epi16(hi, unbias), reciprocal), 7);
    return _mm_or_si128(_mm_packus_epi16(lo, hi), _mm_set1_epi32(static_cast<int>(Opaque)));
}

__attribute__((target("avx2"))) inline __m256i Over8(__m256i s, __m256i d)
{
    const __m256i bias = _mm256_set1_epi8(-128);
    const __m256i complement = _mm256_set1_epi16(static_cast<short>(0xFF00));
    const __m256i unbias = _mm256_set1_epi16(32767), reciprocal = _mm256_set1_epi16(static_cast<short>(0x8081));
    const __m256i sb = _mm256_xor_si256(s, bias), db = _mm256_xor_si256(d, bias);
    const __m256i first = _mm256_xor_si256(
        _mm256_shuffle_epi8(s, _mm256_setr_epi8(KETTO_FIRST_ALPHAS, KETTO_FIRST_ALPHAS)), complement);
    const __m256i last = _mm256_xor_si256(
        _mm256_shuffle_epi8(s, _mm256_setr_epi8(KETTO_LAST_ALPHAS, KETTO_LAST_ALPHAS)), complement);
    __m256i lo = _mm256_maddubs_epi16(first, _mm256_unpacklo_epi8(sb, db));
    __m256i hi = _mm256_maddubs_epi16(last, _mm256_unpackhi_epi8(sb, db));
    lo = _mm256_srli_epi16(_mm256_mulhi_epu16(_mm256_add_epi16(lo, unbias), reciprocal), 7);
    hi = _mm256_srli_epi16(_mm256_mulhi_epu16(_mm256_add_epi16(hi, unbias), reciprocal), 7);
    // The packing works within each lane, as the unpacking did, so the pixels keep their order.
    return _mm256_or_si256(_mm256_packus_epi16(lo, hi), _mm256_set1_epi32(static_cast<int>(Opaque)));
}

// Eight pixels a step, in two vectors that are judged together: with one vector a step, the
// extra tests and mispredicted branches where runs begin and end cost more than the shortcuts
// save.
__attribute__((target("ssse3"))) void OverSsse3(const uint32_t *src, uint32_t *dst, size_t count)
{
    const __m128i opaque = _mm_set1_epi32(static_cast<int>(Opaque)), zero = _mm_setzero_si128();
    const auto allSet = [](__m128i mask) { return _mm_movemask_epi8(mask) == 0xFFFF; };
    size_t x = 0;
    for (; x + 8 <= count; x += 8) {
        const __m128i s0 = _mm_loadu_si128(reinterpret_cast<const __m128i *>(src + x));
        const __m128i s1 = _mm_loadu_si128(reinterpret_cast<const __m128i *>(src + x + 4));
        auto *out = reinterpret_cast<__m128i *>(dst + x);
        const __m128i a0 = _mm_and_si128(s0, opaque), a1 = _mm_and_si128(s1, opaque);
        if (allSet(_mm_and_si128(_mm_cmpeq_epi32(a0, opaque), _mm_cmpeq_epi32(a1, opaque)))) {
            _mm_storeu_si128(out, s0);
            _mm_storeu_si128(out + 1, s1);
            continue;
        }
        const __m128i d0 = _mm_loadu_si128(out), d1 = _mm_loadu_si128(out + 1);
        if (allSet(_mm_cmpeq_epi32(_mm_or_si128(a0, a1), zero))) {
            if (!allSet(_mm_cmpeq_epi32(_mm_and_si128(_mm_and_si128(d0, d1), opaque), opaque))) {
                _mm_storeu_si128(out, _mm_or_si128(d0, opaque));
                _mm_storeu_si128(out + 1, _mm_or_si128(d1, opaque));
            }
            continue;
        }
        _mm_storeu_si128(out, Over4(s0, d0));
        _mm_storeu_si128(out + 1, Over4(s1, d1));
    }
    if (x + 4 <= count) {
        auto *out = reinterpret_cast<__m128i *>(dst + x);
        _mm_storeu_si128(out, Over4(_mm_loadu_si128(reinterpret_cast<const __m128i *>(src + x)), _mm_loadu_si128(out)));
        x += 4;
    }
    OverPortable(src + x, dst + x, count - x);
}

__attribute__((target("avx2"))) void OverAvx2(const uint32_t *src, uint32_t *dst, size_t count)
{
    const __m256i opaque = _mm256_set1_epi32(static_cast<int>(Opaque));
    size_t x = 0;
    for (; x + 8 <= count; x += 8) {
        const __m256i s = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(src + x));
        auto *out = reinterpret_cast<__m256i *>(dst + x);
        if (_mm256_testc_si256(s, opaque)) {
            _mm256_storeu_si256(out, s);
            continue;
        }
        const __m256i d = _mm256_loadu_si256(out);
        if (_mm256_testz_si256(s, opaque)) {
            if (!_mm256_testc_si256(d, opaque))
                _mm256_storeu_si256(out, _mm256_or_si256(d, opaque));
            continue;
        }
        _mm256_storeu_si256(out, Over8(s, d));
    }
    // The compiler clears the upper halves of the 256-bit registers before a return but not
    // before this tail call, and while they hold data every older-encoded SSE instruction that
    // runs afterwards, in this program or any library, pays for it.
    _mm256_zeroupper();
    OverSsse3(src + x, dst + x, count - x);
}

#endif

// Each vector form ends its rows with the form before it.
constexpr CompositeRowKernels Forms[] = {
    {"portable", KETTO_CPU_PORTABLE, OverPortable},
#ifdef KETTO_X86
    {"ssse3", KETTO_CPU_SSSE3, OverSsse3},
    {"avx2", KETTO_CPU_AVX2, OverAvx2},
#endif
};

} // namespace

std::span<const CompositeRowKernels> AvailableCompositeRowKernels() { return KernelForms::Runnable<Forms>(); }

void CompositeOver(TCanvas &dest, int dx, int dy, int width, int height, const TBitmap &source, int sx, int sy)
{
    const auto over = KernelForms::Fastest<Forms>().over;
    BlockRows::CombineRows(dest, dx, dy, width, height, source.Canvas(), sx, sy,
                           [over](uint32_t *d, const uint32_t *s, int n) { over(s, d, static_cast<size_t>(n)); });
}

void FlattenOverWhite(TBitmap &picture)
{
    // The row loop needs a destination to read, so each stretch of a row goes over a white
    // stretch kept on the stack and is copied back; a white picture of the full size would cost
    // an allocation as large as the picture.
    if (picture.Empty())
        return;
    constexpr size_t stretch = 256;
    std::array<uint32_t, stretch> white;
    const auto over = KernelForms::Fastest<Forms>().over;
    const size_t width = static_cast<size_t>(picture.Width());
    for (int y = 0; y < picture.Height(); ++y) {
        uint32_t *row = picture.ScanLine(y);
        for (size_t x = 0; x < width; x += stretch) {
            const size_t n = std::min(stretch, width - x);
            white.fill(0xFFFFFFFFu);
            over(row + x, white.data(), n);
            std::copy_n(white.data(), n, row + x);
        }
    }
    picture.TakeAlphaFromPixels();
}
