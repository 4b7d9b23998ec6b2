#include "raster/stamp_shape.h"

#include <pixman.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <iterator>
#include <memory>
#include <new>
#include <numbers>
#include <vector>

#if defined(__x86_64__) || defined(__i386__)
#include <emmintrin.h>
#define KETTO_X86 1
#endif

#include "api/ketto_limits.h"
#include "api/ketto_orient.h"
#include "platform/errors.h"
#include "raster/kernel_forms.h"

namespace {

// The sizes Smaller and Bigger step through: close together near 100%, where a painter fits a
// stamp to its place, and further apart towards the ends.
constexpr int Ladder[] = {5, 8, 10, 12, 15, 20, 25, 33, 50, 67, 75, 100, 125, 150, 200, 250, 300, 400, 500, 600, 800};

int NormalAngle(int angle) { return ((angle % 360) + 360) % 360; }

// The picture's size after scaling and before turning; false beyond the program's limits.
bool ScaledSize(const TStampShape &shape, int width, int height, int &scaledWidth, int &scaledHeight)
{
    if (width <= 0 || height <= 0 || shape.Percent <= 0)
        return false;
    const double w = std::max(1.0, std::round(double(width) * shape.Percent / 100.0));
    const double h = std::max(1.0, std::round(double(height) * shape.Percent / 100.0));
    if (w > KETTO_MAX_SIDE || h > KETTO_MAX_SIDE || !KettoSizeAllowed(int64_t(w), int64_t(h)))
        return false;
    scaledWidth = int(w);
    scaledHeight = int(h);
    return true;
}

// Mirror and flip in the picture's own frame, then quarter turns clockwise: pixels only move.
// Each of the eight results is one orientation, as api/ketto_orient.h numbers them, indexed
// here by quarter turns, flip and mirror.
constexpr int Orientations[4][2][2] = {{{1, 2}, {4, 3}}, {{6, 7}, {5, 8}}, {{3, 4}, {2, 1}}, {{8, 5}, {7, 6}}};

TBitmap Permute(const TBitmap &source, bool mirror, bool flip, int quarters)
{
    const int w = source.Width(), h = source.Height();
    const int orientation = Orientations[quarters][flip][mirror];
    const bool across = KettoOrientationSwapsSides(orientation);
    TBitmap out;
    out.Allocate(across ? h : w, across ? w : h);
    KettoOrientCopy(reinterpret_cast<const uint8_t *>(source.Bits()), ptrdiff_t(w) * 4,
                    reinterpret_cast<uint8_t *>(out.MutableBits()), ptrdiff_t(out.Width()) * 4, size_t(w), size_t(h),
                    4, orientation);
    out.TakeAlphaFromPixels();
    return out;
}

uint32_t Premultiplied(uint32_t p)
{
    const uint32_t a = p >> 24;
    if (a == 255)
        return p;
    if (a == 0)
        return 0;
    const auto channel = [a](uint32_t c) { return (c * a + 127) / 255; };
    return (a << 24) | (channel((p >> 16) & 0xFF) << 16) | (channel((p >> 8) & 0xFF) << 8) | channel(p & 0xFF);
}

// Turning a premultiplied colour back to straight divides by the pixel's alpha, three times a
// pixel, and a division costs far more than the rest of the conversion. Each alpha has a
// multiplier that gives the same quotient for every numerator the conversion can meet (below
// 2^16): with m = ceil(2^24 / a), the error m * a - 2^24 is below a, so n * m / 2^24 is short
// of n / a's next whole number by more than the error adds.
constexpr int ReciprocalShift = 24;
constexpr std::array<uint32_t, 256> Reciprocals = [] {
    std::array<uint32_t, 256> m{};
    for (uint32_t a = 1; a < 256; ++a)
        m[a] = ((uint32_t(1) << ReciprocalShift) + a - 1) / a;
    return m;
}();

constexpr uint32_t StraightChannel(uint32_t c, uint32_t a)
{
    const uint32_t n = c * 255 + a / 2;
    return std::min<uint32_t>(255, uint32_t((uint64_t(n) * Reciprocals[a]) >> ReciprocalShift));
}

constexpr bool ReciprocalsDivideExactly()
{
    for (uint32_t a = 1; a < 255; ++a)
        for (uint32_t c = 0; c < 256; ++c)
            if (StraightChannel(c, a) != std::min<uint32_t>(255, (c * 255 + a / 2) / a))
                return false;
    return true;
}
static_assert(ReciprocalsDivideExactly());

uint32_t Straight(uint32_t p)
{
    const uint32_t a = p >> 24;
    if (a == 255)
        return p;
    // A transparent pixel keeps no colour: it is never seen, and a zero compares equal anywhere.
    if (a == 0)
        return 0;
    return (a << 24) | (StraightChannel((p >> 16) & 0xFF, a) << 16) | (StraightChannel((p >> 8) & 0xFF, a) << 8) |
           StraightChannel(p & 0xFF, a);
}

void ToStraightPortable(uint32_t *bits, size_t count)
{
    for (size_t i = 0; i < count; ++i)
        bits[i] = Straight(bits[i]);
}

#ifdef KETTO_X86
// Only partly transparent pixels change: an opaque pixel is its own straight form, and so is
// one that is all zero. A shaped picture is mostly one or the other, so a group of four with
// neither is found without a look at the channels of each pixel.
__attribute__((target("sse2"))) void ToStraightSse2(uint32_t *bits, size_t count)
{
    size_t i = 0;
    const __m128i zero = _mm_setzero_si128(), opaque = _mm_set1_epi32(255);
    for (; i + 4 <= count; i += 4) {
        const __m128i pixels = _mm_loadu_si128(reinterpret_cast<const __m128i *>(bits + i));
        const __m128i unchanged =
            _mm_or_si128(_mm_cmpeq_epi32(_mm_srli_epi32(pixels, 24), opaque), _mm_cmpeq_epi32(pixels, zero));
        if (_mm_movemask_epi8(unchanged) != 0xFFFF)
            for (size_t j = i; j < i + 4; ++j)
                bits[j] = Straight(bits[j]);
    }
    ToStraightPortable(bits + i, count - i);
}
#endif

constexpr StraightAlphaKernels StraightForms[] = {
    {"portable", KETTO_CPU_PORTABLE, ToStraightPortable},
#ifdef KETTO_X86
    {"sse2", KETTO_CPU_SSE2, ToStraightSse2},
#endif
};

// The premultiplied form of a picture with alpha. A painter who varies each stamp's size or
// angle shapes the same picture again and again, so the form of the last picture is kept, with
// a copy of the picture that shares its pixels: a picture written to since then was given
// pixels of its own first, so it no longer matches. A large picture's form is made in the
// caller's own buffer instead, so that a stamp used once does not hold twice its memory for the
// rest of the session.
const uint32_t *PremultipliedPixels(const TBitmap &source, std::vector<uint32_t> &own)
{
    constexpr size_t KeptPixels = size_t(1) << 20;
    thread_local TBitmap keptSource;
    thread_local std::vector<uint32_t> kept;
    const size_t count = size_t(source.Width()) * source.Height();
    if (keptSource.SharesPixelsWith(source) && kept.size() == count)
        return kept.data();
    std::vector<uint32_t> &form = count <= KeptPixels ? kept : own;
    keptSource = TBitmap();
    try {
        form.resize(count);
    } catch (const std::bad_alloc &) {
        form = {};
        RaiseOutOfResources();
    }
    std::transform(source.Bits(), source.Bits() + count, form.begin(), Premultiplied);
    if (&form == &kept)
        keptSource = source;
    return form.data();
}

struct PixmanImage {
    pixman_image_t *image;
    explicit PixmanImage(pixman_image_t *i) : image(i)
    {
        if (!image)
            RaiseOutOfResources();
    }
    ~PixmanImage() { pixman_image_unref(image); }
    PixmanImage(const PixmanImage &) = delete;
    PixmanImage &operator=(const PixmanImage &) = delete;
};

pixman_image_t *Wrap(const uint32_t *bits, int width, int height)
{
    // pixman only reads a source image, though its interface takes writable memory.
    return pixman_image_create_bits(PIXMAN_a8r8g8b8, width, height, const_cast<uint32_t *>(bits), width * 4);
}

// The weights of a box filter of the given size over each source pixel's box, at 256 phases.
// pixman integrates every kernel at every phase to make them, which takes about as long as a
// twentieth of shaping a stamp of 256 pixels; a painter stamps at one size again and again, so
// the weights of the last size are kept.
const std::vector<pixman_fixed_t> &BoxFilter(pixman_fixed_t width, pixman_fixed_t height)
{
    thread_local pixman_fixed_t keptWidth = 0, keptHeight = 0;
    thread_local std::vector<pixman_fixed_t> kept;
    if (kept.empty() || width != keptWidth || height != keptHeight) {
        int count = 0;
        pixman_fixed_t *params = pixman_filter_create_separable_convolution(
            &count, width, height, PIXMAN_KERNEL_BOX, PIXMAN_KERNEL_BOX, PIXMAN_KERNEL_BOX, PIXMAN_KERNEL_BOX, 8, 8);
        if (!params)
            RaiseOutOfResources();
        kept.clear();
        try {
            kept.assign(params, params + count);
        } catch (const std::bad_alloc &) {
            std::free(params);
            RaiseOutOfResources();
        }
        std::free(params);
        keptWidth = width;
        keptHeight = height;
    }
    return kept;
}

// Scales the source to scaledWidth by scaledHeight and turns it clockwise by angle degrees about
// its middle, into a picture of outWidth by outHeight, resampled in premultiplied alpha.
TBitmap Resample(const TBitmap &source, int scaledWidth, int scaledHeight, int angle, int outWidth, int outHeight)
{
    const int w = source.Width(), h = source.Height();
    // An opaque picture is its own premultiplied form and is read where it lies.
    std::vector<uint32_t> premultiplied;
    const uint32_t *sourceBits = source.HasAlpha() ? PremultipliedPixels(source, premultiplied) : source.Bits();

    TBitmap out;
    out.Allocate(outWidth, outHeight);
    const PixmanImage from(Wrap(sourceBits, w, h));
    const PixmanImage to(Wrap(out.MutableBits(), outWidth, outHeight));

    // The transform takes each pixel of the shaped picture back to the point of the source it
    // shows: from the shaped picture's middle, turned back, scaled back, to the source's middle.
    const double sx = double(scaledWidth) / w, sy = double(scaledHeight) / h;
    const double radians = angle * std::numbers::pi / 180.0;
    const double c = std::cos(radians), s = std::sin(radians);
    pixman_f_transform back{};
    back.m[0][0] = c / sx;
    back.m[0][1] = s / sx;
    back.m[0][2] = w / 2.0 - (c / sx) * (outWidth / 2.0) - (s / sx) * (outHeight / 2.0);
    back.m[1][0] = -s / sy;
    back.m[1][1] = c / sy;
    back.m[1][2] = h / 2.0 + (s / sy) * (outWidth / 2.0) - (c / sy) * (outHeight / 2.0);
    back.m[2][2] = 1.0;
    pixman_transform_t transform;
    if (!pixman_transform_from_pixman_f_transform(&transform, &back))
        RaiseOutOfResources();
    pixman_image_set_transform(from.image, &transform);

    if (sx < 1.0 || sy < 1.0) {
        // Each shaped pixel averages the source area it covers: a box the size of one shaped
        // pixel in the source, over each source pixel's own box. pixman moves each sample to the
        // middle of its subpixel phase; with 256 phases that is 1/512 of a pixel, which shifts no
        // colour by more than half a level, where 16 phases would shift a sharp edge by four.
        const std::vector<pixman_fixed_t> &params = BoxFilter(pixman_double_to_fixed(std::max(1.0, 1.0 / sx)),
                                                              pixman_double_to_fixed(std::max(1.0, 1.0 / sy)));
        if (!pixman_image_set_filter(from.image, PIXMAN_FILTER_SEPARABLE_CONVOLUTION, params.data(),
                                     int(params.size())))
            RaiseOutOfResources();
    } else {
        pixman_image_set_filter(from.image, PIXMAN_FILTER_BILINEAR, nullptr, 0);
    }
    // Unturned, the edges continue the picture, so an opaque picture keeps opaque edges; turned,
    // the area around the picture is transparent, so its edges are smooth against the corners.
    pixman_image_set_repeat(from.image, angle == 0 ? PIXMAN_REPEAT_PAD : PIXMAN_REPEAT_NONE);
    pixman_image_composite32(PIXMAN_OP_SRC, from.image, nullptr, to.image, 0, 0, 0, 0, 0, 0, outWidth, outHeight);

    uint32_t *bits = out.MutableBits();
    const size_t count = size_t(outWidth) * outHeight;
    if (angle == 0 && !source.HasAlpha()) {
        // The filter's weights are rounded, and an opaque picture must stay wholly opaque.
        for (size_t i = 0; i < count; ++i)
            bits[i] |= 0xFF000000u;
    } else {
        KernelForms::Fastest<StraightForms>().toStraight(bits, count);
    }
    out.TakeAlphaFromPixels();
    return out;
}

} // namespace

std::span<const StraightAlphaKernels> AvailableStraightAlphaKernels() { return KernelForms::Runnable<StraightForms>(); }

int TStampShape::SmallerPercent(int percent)
{
    int smaller = percent;
    for (int step : Ladder)
        if (step < percent)
            smaller = step;
    return smaller;
}

int TStampShape::BiggerPercent(int percent)
{
    for (int step : Ladder)
        if (step > percent)
            return step;
    return percent;
}

int TStampShape::Turned(int angle, int degrees) { return NormalAngle(NormalAngle(angle) + NormalAngle(degrees)); }

bool ShapedSize(const TStampShape &shape, int width, int height, int &shapedWidth, int &shapedHeight)
{
    int w, h;
    if (!ScaledSize(shape, width, height, w, h))
        return false;
    const int angle = NormalAngle(shape.Angle);
    double outWidth, outHeight;
    if (angle % 90 == 0) {
        const bool across = angle % 180 != 0;
        outWidth = across ? h : w;
        outHeight = across ? w : h;
    } else {
        // The turned picture's bounding box. The small allowance keeps a side that is a whole
        // number but for rounding from growing by a pixel.
        const double radians = angle * std::numbers::pi / 180.0;
        const double c = std::abs(std::cos(radians)), s = std::abs(std::sin(radians));
        outWidth = std::max(1.0, std::ceil(w * c + h * s - 1e-6));
        outHeight = std::max(1.0, std::ceil(w * s + h * c - 1e-6));
    }
    if (outWidth > KETTO_MAX_SIDE || outHeight > KETTO_MAX_SIDE ||
        !KettoSizeAllowed(int64_t(outWidth), int64_t(outHeight)))
        return false;
    shapedWidth = int(outWidth);
    shapedHeight = int(outHeight);
    return true;
}

bool ShapePicture(const TBitmap &source, const TStampShape &shape, TBitmap &out)
{
    out = TBitmap();
    int outWidth, outHeight, scaledWidth, scaledHeight;
    if (source.Empty() || !ShapedSize(shape, source.Width(), source.Height(), outWidth, outHeight) ||
        !ScaledSize(shape, source.Width(), source.Height(), scaledWidth, scaledHeight))
        return false;
    if (shape.IsIdentity()) {
        out = source;
        return true;
    }
    try {
        const int angle = NormalAngle(shape.Angle);
        if (angle % 90 == 0) {
            // Scaled unturned, then turned exactly, so a right angle adds no blur of its own.
            const TBitmap scaled = shape.Percent == 100 ? source
                                                         : Resample(source, scaledWidth, scaledHeight, 0,
                                                                    scaledWidth, scaledHeight);
            out = Permute(scaled, shape.Mirror, shape.Flip, angle / 90);
        } else {
            const TBitmap mirrored = shape.Mirror || shape.Flip ? Permute(source, shape.Mirror, shape.Flip, 0) : source;
            out = Resample(mirrored, scaledWidth, scaledHeight, angle, outWidth, outHeight);
        }
    } catch (const EOutOfResources &) {
        out = TBitmap();
        return false;
    }
    return true;
}

void KeyColourToAlpha(TBitmap &picture, TColor key)
{
    if (picture.Empty())
        return;
    const uint32_t rgb = PixelFromColor(key) & 0xFFFFFFu;
    uint32_t *bits = picture.MutableBits();
    const size_t count = size_t(picture.Width()) * picture.Height();
    for (size_t i = 0; i < count; ++i)
        bits[i] = (bits[i] & 0xFFFFFFu) == rgb ? 0 : bits[i] | 0xFF000000u;
    picture.TakeAlphaFromPixels();
}

uint32_t TShapeRandom::Next()
{
    // A permuted congruential generator: a 64-bit linear congruential state, of which a
    // rotated, folded part is given out; its low bits are as random as its high ones.
    const uint64_t old = state_;
    state_ = old * 6364136223846793005ull + 1442695040888963407ull;
    const auto folded = static_cast<uint32_t>(((old >> 18u) ^ old) >> 27u);
    const auto rotation = static_cast<uint32_t>(old >> 59u);
    return (folded >> rotation) | (folded << ((32 - rotation) & 31));
}

TStampShape VaryShape(const TStampShape &base, const TShapeVariation &ranges, TShapeRandom &random)
{
    const uint32_t sizeDraw = random.Next(), angleDraw = random.Next(), mirrorDraw = random.Next();
    const int a = std::clamp(ranges.MinPercent, TStampShape::MinPercent, TStampShape::MaxPercent);
    const int b = std::clamp(ranges.MaxPercent, TStampShape::MinPercent, TStampShape::MaxPercent);
    const int low = std::min(a, b), high = std::max(a, b);
    const int factor = low + int(sizeDraw % uint32_t(high - low + 1));
    const int range = std::clamp(ranges.AngleRange, 0, 180);

    TStampShape shape = base;
    shape.Percent = std::clamp(int(std::lround(double(base.Percent) * factor / 100.0)), TStampShape::MinPercent,
                               TStampShape::MaxPercent);
    shape.Angle = TStampShape::Turned(base.Angle, int(angleDraw % uint32_t(2 * range + 1)) - range);
    shape.Mirror = base.Mirror != (ranges.RandomMirror && (mirrorDraw >> 31) != 0);
    return shape;
}
