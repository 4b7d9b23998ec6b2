#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "raster/composite.h"
#include "test_support.h"

namespace {

// One channel by the formula in real numbers, rounded half up, independent of the integer
// arithmetic the program uses.
uint32_t ChannelByFormula(uint32_t s, uint32_t d, uint32_t a)
{
    return static_cast<uint32_t>(std::floor((s * a + d * (255.0 - a)) / 255.0 + 0.5));
}

uint32_t OverByFormula(uint32_t s, uint32_t d)
{
    uint32_t out = 0xFF000000u;
    for (int shift = 0; shift < 24; shift += 8)
        out |= ChannelByFormula((s >> shift) & 0xFF, (d >> shift) & 0xFF, s >> 24) << shift;
    return out;
}

std::vector<uint32_t> Pixels(const TBitmap &b)
{
    return std::vector<uint32_t>(b.Bits(), b.Bits() + size_t(b.Width()) * b.Height());
}

// Every (s, d) pair of channel values for one alpha lies in one row of 65536 pixels, pixel
// hi * 256 + lo; blue, green and red each take the pairs in another order, so that a form which
// mixes up its channels fails too.
TEST(CompositeRows, EveryFormFollowsTheFormulaForEveryChannelValueAndAlpha)
{
    const auto kernels = AvailableCompositeRowKernels();
    ASSERT_STREQ(kernels[0].name, "portable");
    constexpr uint32_t n = 65536;
    std::vector<uint32_t> src(n), base(n), dst(n);
    std::vector<uint8_t> want(n);
    const auto pairs = [](uint32_t i, int channel) {
        const uint32_t hi = i >> 8, lo = i & 0xFF;
        const uint32_t s[] = {hi, lo, 255 - hi}, d[] = {lo, hi, lo ^ 0xA5};
        return std::pair{s[channel], d[channel]};
    };
    for (uint32_t a = 0; a < 256; ++a) {
        for (uint32_t i = 0; i < n; ++i) {
            src[i] = a << 24;
            base[i] = 0xFF000000u;
            for (int c = 0; c < 3; ++c) {
                const auto [s, d] = pairs(i, c);
                src[i] |= s << (8 * c);
                base[i] |= d << (8 * c);
            }
            want[i] = static_cast<uint8_t>(ChannelByFormula(i >> 8, i & 0xFF, a));
        }
        for (const CompositeRowKernels &k : kernels) {
            dst = base;
            k.over(src.data(), dst.data(), n);
            for (uint32_t i = 0; i < n; ++i)
                for (int c = 0; c < 3; ++c) {
                    const auto [s, d] = pairs(i, c);
                    const uint32_t got = (dst[i] >> (8 * c)) & 0xFF;
                    if (got != want[s * 256 + d] || dst[i] >> 24 != 0xFF)
                        FAIL() << k.name << ": s " << s << ", d " << d << ", a " << a << " in channel " << c
                               << " gives pixel " << std::hex << dst[i];
                }
        }
    }
}

// Widths 1 to 67 cross each form's step and its tail, and pixels that start at every word within
// 32 bytes cross the vector widths. The source ends exactly at its last pixel, so the sanitizer
// build catches a read past it, and the destination is fenced by guard pixels that must stay as
// they were. The sources hold runs of opaque and transparent pixels at every phase, and rows
// wholly opaque or transparent but for one pixel, so a form that judges a run by some of its
// pixels fails; some destination pixels are not opaque, which every form must make opaque.
TEST(CompositeRows, EveryFormStaysInsideItsCount)
{
    constexpr size_t guard = 16;
    constexpr uint32_t fence = 0x5A5A5A5Au;
    for (const CompositeRowKernels &k : AvailableCompositeRowKernels()) {
        SCOPED_TRACE(k.name);
        for (size_t count = 1; count <= 67; ++count)
            for (size_t offset = 0; offset < 8; ++offset) {
                const size_t phase = offset * 5 + count, odd = (offset * 9 + count) % count;
                const auto runs = [&](size_t i) {
                    const size_t step = (i + phase) % 40;
                    return step < 16 ? 255u : step < 32 ? 0u : uint32_t(step * 37 % 256);
                };
                const std::pair<const char *, std::function<uint32_t(size_t)>> alphas[] = {
                    {"runs", runs},
                    {"opaque but one", [&](size_t i) { return i == odd ? 128u : 255u; }},
                    {"transparent but one", [&](size_t i) { return i == odd ? 128u : 0u; }},
                };
                for (const auto &[pattern, alpha] : alphas) {
                    SCOPED_TRACE(std::string(pattern) + ", width " + std::to_string(count) + ", offset " +
                                 std::to_string(offset));
                    std::vector<uint32_t> src(offset + count), dst(guard + offset + count + guard, fence);
                    std::vector<uint32_t> want(count);
                    uint32_t *out = dst.data() + guard + offset;
                    for (size_t i = 0; i < count; ++i) {
                        src[offset + i] = alpha(i) << 24 | uint32_t((i * 2654435761u) & 0xFFFFFF);
                        out[i] = ((i + phase) % 23 ? 0xFF000000u : 0x40000000u) | uint32_t(i * 40503u & 0xFFFFFF);
                        want[i] = OverByFormula(src[offset + i], out[i]);
                    }
                    k.over(src.data() + offset, out, count);
                    EXPECT_EQ(std::vector<uint32_t>(out, out + count), want);
                    for (size_t i = 0; i < guard + offset; ++i)
                        ASSERT_EQ(dst[i], fence) << "written before the row";
                    for (size_t i = guard + offset + count; i < dst.size(); ++i)
                        ASSERT_EQ(dst[i], fence) << "written after the row";
                }
            }
    }
}

// A source whose alphas cover 0, 255 and values between, with colours that differ pixel by pixel.
TBitmap StampWithAlpha(int width, int height)
{
    TBitmap stamp = Pattern(width, height, 2);
    const uint32_t alphas[] = {255, 0, 128, 1, 254, 77, 255};
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            uint32_t &p = stamp.ScanLine(y)[x];
            p = (p & 0xFFFFFF) | alphas[(x + 3 * y) % 7] << 24;
        }
    return stamp;
}

struct Block {
    int dx, dy, w, h, sx, sy;
};

// Against a 7 x 5 destination and a 4 x 6 source: inside, cut by each edge of either bitmap,
// wholly outside, empty or negative, and at the ends of the int range.
const Block Blocks[] = {
    {2, 1, 3, 3, 1, 1},         {-2, -1, 4, 6, 0, 0},      {5, 3, 4, 6, 0, 0},     {1, 1, 5, 5, -2, -3},
    {1, 0, 4, 6, 2, 3},         {7, 0, 2, 2, 0, 0},        {0, -6, 4, 6, 0, 0},    {0, 0, 4, 6, 4, 0},
    {0, 0, 2, 2, -2, 0},        {1, 1, 0, 2, 0, 0},        {1, 1, 2, -1, 0, 0},    {INT_MIN, INT_MIN, INT_MAX, INT_MAX, 0, 0},
    {0, 0, INT_MAX, INT_MAX, 0, 0}, {INT_MAX, 1, INT_MAX, 2, 0, 0}, {1, 1, INT_MAX, INT_MAX, INT_MIN, INT_MIN},
    {-1, -1, INT_MAX, INT_MAX, 0, 0},
};

TEST(CompositeOver, ClipsAsBitBltAndMatchesThePixelReference)
{
    const TBitmap source = StampWithAlpha(4, 6);
    for (const Block &k : Blocks) {
        SCOPED_TRACE("block " + std::to_string(k.dx) + "," + std::to_string(k.dy) + " " + std::to_string(k.w) +
                     "x" + std::to_string(k.h) + " from " + std::to_string(k.sx) + "," + std::to_string(k.sy));
        TBitmap dest = Pattern(7, 5, 1);
        std::vector<uint32_t> want = Pixels(dest);
        for (int64_t y = 0; y < dest.Height(); ++y)
            for (int64_t x = 0; x < dest.Width(); ++x) {
                const int64_t i = x - k.dx, j = y - k.dy, fromX = k.sx + i, fromY = k.sy + j;
                if (i >= 0 && j >= 0 && i < k.w && j < k.h && fromX >= 0 && fromY >= 0 &&
                    fromX < source.Width() && fromY < source.Height()) {
                    uint32_t &d = want[size_t(y * dest.Width() + x)];
                    d = OverByFormula(source.ScanLine(int(fromY))[fromX], d);
                }
            }
        CompositeOver(dest.Canvas(), k.dx, k.dy, k.w, k.h, source, k.sx, k.sy);
        EXPECT_EQ(Pixels(dest), want);
    }
}

// Drawing a picture over itself, or over a copy that still shares its pixels, must read every
// source pixel as it was before the first write, and must leave the sharing copy alone.
TEST(CompositeOver, ReadsTheSourceBeforeWritingOverIt)
{
    const TBitmap original = StampWithAlpha(6, 5);
    const auto before = Pixels(original);
    const auto want = [&](int dx, int dy) {
        std::vector<uint32_t> out = before;
        for (int y = dy; y < 5; ++y)
            for (int x = dx; x < 6; ++x)
                out[size_t(y * 6 + x)] = OverByFormula(before[size_t((y - dy) * 6 + x - dx)], before[size_t(y * 6 + x)]);
        return out;
    };
    for (const auto &[dx, dy] : {std::pair{1, 1}, std::pair{2, 0}}) {
        SCOPED_TRACE(std::to_string(dx) + "," + std::to_string(dy));
        TBitmap self = original;
        CompositeOver(self.Canvas(), dx, dy, 6, 5, self, 0, 0);
        EXPECT_EQ(Pixels(self), want(dx, dy));

        TBitmap dest = original;
        const TBitmap sharing = dest;
        CompositeOver(dest.Canvas(), dx, dy, 6, 5, sharing, 0, 0);
        EXPECT_EQ(Pixels(dest), want(dx, dy));
        EXPECT_EQ(Pixels(sharing), before);
    }
}

// Rows wider than the stretch the flattening works in, and a copy that shares the pixels.
TEST(FlattenOverWhite, GivesThePictureOverWhiteAndLeavesSharingCopiesAlone)
{
    TBitmap picture = StampWithAlpha(301, 3);
    picture.TakeAlphaFromPixels();
    ASSERT_TRUE(picture.HasAlpha());
    const TBitmap sharing = picture;
    const auto before = Pixels(picture);
    FlattenOverWhite(picture);
    // What is left is an opaque picture, which the opaque paths draw.
    EXPECT_FALSE(picture.HasAlpha());
    EXPECT_TRUE(sharing.HasAlpha());
    std::vector<uint32_t> want;
    for (uint32_t p : before)
        want.push_back(OverByFormula(p, 0xFFFFFFFFu));
    EXPECT_EQ(Pixels(picture), want);
    EXPECT_EQ(Pixels(sharing), before);

    TBitmap empty(0, 4);
    FlattenOverWhite(empty);
    EXPECT_TRUE(empty.Empty());
}

} // namespace
