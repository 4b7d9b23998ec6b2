// Shaped stamps: sizes and angles, the exact moves, resampling held to straightforward
// reference resamplers written here (area averaging for reduction, bilinear for growth and
// turns, all in premultiplied alpha), the refusal of pictures too large, the random variation
// and the cache of shaped pictures.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <numbers>
#include <random>
#include <string>
#include <vector>

#include "raster/shaped_picture_cache.h"
#include "raster/stamp_shape.h"

namespace {

using Paint = std::function<uint32_t(int x, int y)>;

TBitmap Picture(int width, int height, const Paint &paint)
{
    TBitmap picture;
    picture.Allocate(width, height);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            picture.ScanLine(y)[x] = paint(x, y);
    picture.TakeAlphaFromPixels();
    return picture;
}

// Premultiplied channels in real numbers, alpha last.
struct Premul {
    double c[4] = {0, 0, 0, 0};
};

Premul ToPremul(uint32_t p)
{
    const double a = p >> 24;
    return {{((p >> 16) & 0xFF) * a / 255, ((p >> 8) & 0xFF) * a / 255, (p & 0xFF) * a / 255, a}};
}

// The source pixel, or transparent outside (pad: the nearest edge pixel instead).
Premul SourceAt(const TBitmap &source, int x, int y, bool pad)
{
    if (pad) {
        x = std::clamp(x, 0, source.Width() - 1);
        y = std::clamp(y, 0, source.Height() - 1);
    } else if (x < 0 || y < 0 || x >= source.Width() || y >= source.Height()) {
        return {};
    }
    return ToPremul(source.ScanLine(y)[x]);
}

// Bilinear sampling at a point of the source, pixel centres at half-integers. The weights are
// taken in steps of 1/128 of a pixel, as pixman's bilinear filter takes them: where a picture's
// edge meets transparency its alpha climbs 255 levels in a pixel, so a finer step would differ
// by two levels there for that reason alone.
Premul Bilinear(const TBitmap &source, double x, double y, bool pad)
{
    const double fx = x - 0.5, fy = y - 0.5;
    const int x0 = int(std::floor(fx)), y0 = int(std::floor(fy));
    const double tx = std::floor((fx - x0) * 128) / 128, ty = std::floor((fy - y0) * 128) / 128;
    Premul out;
    for (int j = 0; j < 2; ++j)
        for (int i = 0; i < 2; ++i) {
            const double weight = (i ? tx : 1 - tx) * (j ? ty : 1 - ty);
            const Premul p = SourceAt(source, x0 + i, y0 + j, pad);
            for (int k = 0; k < 4; ++k)
                out.c[k] += weight * p.c[k];
        }
    return out;
}

// The reduction every shaped pixel should be: the average of the source area it covers.
Premul AreaAverage(const TBitmap &source, int x, int y, double scale)
{
    const double left = x / scale, right = (x + 1) / scale, top = y / scale, bottom = (y + 1) / scale;
    Premul sum;
    for (int sy = int(std::floor(top)); sy < int(std::ceil(bottom)); ++sy)
        for (int sx = int(std::floor(left)); sx < int(std::ceil(right)); ++sx) {
            const double w = (std::min<double>(right, sx + 1) - std::max<double>(left, sx)) *
                             (std::min<double>(bottom, sy + 1) - std::max<double>(top, sy));
            const Premul p = SourceAt(source, sx, sy, true);
            for (int k = 0; k < 4; ++k)
                sum.c[k] += w * p.c[k];
        }
    for (double &c : sum.c)
        c *= scale * scale;
    return sum;
}

// The largest difference, in premultiplied levels, between the shaped picture and the
// reference rounded to levels, at every pixel.
double WorstDifference(const TBitmap &shaped, const std::function<Premul(int x, int y)> &reference)
{
    double worst = 0;
    for (int y = 0; y < shaped.Height(); ++y)
        for (int x = 0; x < shaped.Width(); ++x) {
            const Premul got = ToPremul(shaped.ScanLine(y)[x]), want = reference(x, y);
            for (int k = 0; k < 4; ++k)
                worst = std::max(worst, std::abs(std::round(got.c[k]) - std::round(want.c[k])));
        }
    return worst;
}

uint32_t Noise(std::mt19937 &random) { return random(); }

// A picture whose colours and alpha change smoothly, as photographs and clip-art mostly do
// between their edges.
uint32_t Smooth(int x, int y)
{
    const uint32_t r = 20 + 2 * x, g = 20 + 2 * y, b = 200 - x - y, a = 100 + x + y / 2;
    return a << 24 | r << 16 | g << 8 | b;
}

TEST(StampShape, SizeStepsClimbTheLadderThroughOneHundredAndStopAtItsEnds)
{
    struct Case {
        int from, smaller, bigger;
    } cases[] = {{100, 75, 125}, {5, 5, 8}, {800, 600, 800}, {40, 33, 50}, {3, 3, 5}, {900, 800, 900}};
    for (const Case &c : cases) {
        EXPECT_EQ(TStampShape::SmallerPercent(c.from), c.smaller) << c.from;
        EXPECT_EQ(TStampShape::BiggerPercent(c.from), c.bigger) << c.from;
    }
    int percent = 100, steps = 0;
    while (TStampShape::BiggerPercent(percent) != percent && steps < 100)
        percent = TStampShape::BiggerPercent(percent), ++steps;
    EXPECT_EQ(percent, 800);
    while (TStampShape::SmallerPercent(percent) != percent && steps < 200)
        percent = TStampShape::SmallerPercent(percent), ++steps;
    EXPECT_EQ(percent, 5);
    EXPECT_EQ(TStampShape::Turned(0, -15), 345);
    EXPECT_EQ(TStampShape::Turned(345, 15), 0);
    EXPECT_EQ(TStampShape::Turned(-735, 0), 345);
}

TEST(StampShape, ShapedSizesKeepAtLeastOnePixelAndRefuseWhatCannotBeHeld)
{
    struct Case {
        int width, height, percent, angle;
        bool held;
        int shapedWidth, shapedHeight;
    } cases[] = {
        {64, 64, 50, 0, true, 32, 32},
        {40, 30, 100, 90, true, 30, 40},
        {40, 30, 100, -90, true, 30, 40},
        {40, 30, 200, 180, true, 80, 60},
        {1, 1, 5, 0, true, 1, 1},
        {3, 2, 5, 45, true, 2, 2},
        {100, 50, 100, 45, true, 107, 107},
        {100, 100, 100, 30, true, 137, 137},
        // 800% of 2049 by 2049 is more pixels than the program holds; of a side of 2^20, a side
        // longer than it holds; a size of 0% or less is no size.
        {2049, 2049, 800, 0, false, 0, 0},
        {1 << 20, 1, 200, 0, false, 0, 0},
        {0x7FFFFFFF, 0x7FFFFFFF, 800, 30, false, 0, 0},
        {10, 10, 0, 0, false, 0, 0},
        {0, 10, 100, 0, false, 0, 0},
    };
    for (const Case &c : cases) {
        int w = 0, h = 0;
        const bool held = ShapedSize({c.percent, c.angle, false, false}, c.width, c.height, w, h);
        EXPECT_EQ(held, c.held) << c.width << "x" << c.height << " at " << c.percent << "%, " << c.angle;
        if (held && c.held) {
            EXPECT_EQ(w, c.shapedWidth) << c.width << "x" << c.height << " at " << c.percent << "%, " << c.angle;
            EXPECT_EQ(h, c.shapedHeight) << c.width << "x" << c.height << " at " << c.percent << "%, " << c.angle;
        }
    }
}

TEST(StampShape, RightAnglesMirrorAndFlipMovePixelsExactly)
{
    // Six pixels, with colours and alphas that any blending would change.
    const uint32_t p[] = {0, 0x80102030, 0xFF405060, 0x01FFFFFF, 0x7F000001, 0xFEABCDEF, 0x00123456};
    const TBitmap source = Picture(3, 2, [&](int x, int y) { return p[1 + y * 3 + x]; });
    struct Case {
        TStampShape shape;
        int width, height;
        std::vector<int> labels; // row by row, of the source's pixels numbered 1 to 6
    } cases[] = {
        {{100, 0, true, false}, 3, 2, {3, 2, 1, 6, 5, 4}},
        {{100, 0, false, true}, 3, 2, {4, 5, 6, 1, 2, 3}},
        {{100, 90, false, false}, 2, 3, {4, 1, 5, 2, 6, 3}},
        {{100, 180, false, false}, 3, 2, {6, 5, 4, 3, 2, 1}},
        {{100, 270, false, false}, 2, 3, {3, 6, 2, 5, 1, 4}},
        {{100, -90, false, false}, 2, 3, {3, 6, 2, 5, 1, 4}},
        {{100, 90, true, false}, 2, 3, {6, 3, 5, 2, 4, 1}},
        {{100, 0, true, true}, 3, 2, {6, 5, 4, 3, 2, 1}},
    };
    for (const Case &c : cases) {
        TBitmap shaped;
        ASSERT_TRUE(ShapePicture(source, c.shape, shaped));
        ASSERT_EQ(shaped.Width(), c.width);
        ASSERT_EQ(shaped.Height(), c.height);
        EXPECT_TRUE(shaped.HasAlpha());
        for (int i = 0; i < 6; ++i)
            EXPECT_EQ(shaped.ScanLine(i / c.width)[i % c.width], p[c.labels[i]])
                << "angle " << c.shape.Angle << " mirror " << c.shape.Mirror << " flip " << c.shape.Flip << " pixel " << i;
    }
}

// The same moves on a picture whose sides run past the square tiles the move walks in, held to
// where mirror and flip, then the quarter turns, take each pixel.
TEST(StampShape, RightAnglesMoveEveryPixelOfALargerPicture)
{
    const int w = 37, h = 70;
    const TBitmap source = Picture(w, h, [](int x, int y) { return 0x80000000u | uint32_t(x) << 8 | uint32_t(y); });
    for (int quarters = 0; quarters < 4; ++quarters)
        for (const bool mirror : {false, true})
            for (const bool flip : {false, true}) {
                SCOPED_TRACE(testing::Message() << quarters << " quarters, mirror " << mirror << ", flip " << flip);
                TBitmap shaped;
                ASSERT_TRUE(ShapePicture(source, {100, 90 * quarters, mirror, flip}, shaped));
                ASSERT_EQ(shaped.Width(), quarters % 2 ? h : w);
                for (int y = 0; y < h; ++y)
                    for (int x = 0; x < w; ++x) {
                        const int x1 = mirror ? w - 1 - x : x, y1 = flip ? h - 1 - y : y;
                        const int shown[4][2] = {{x1, y1}, {h - 1 - y1, x1}, {w - 1 - x1, h - 1 - y1}, {y1, w - 1 - x1}};
                        const auto [ox, oy] = shown[quarters];
                        ASSERT_EQ(shaped.ScanLine(oy)[ox], source.ScanLine(y)[x]) << "pixel " << x << ", " << y;
                    }
            }
}

// Every form that turns premultiplied pixels back to straight alpha against the portable one,
// on every alpha with every channel value (above the alpha too, which rounding can leave),
// among opaque and all-zero pixels that a form may pass over, placed so that each group of four
// holds a mix of them at every place. Lengths that end inside a group check the tail.
TEST(StampShape, EveryStraightAlphaFormMatchesThePortableLoop)
{
    const auto kernels = AvailableStraightAlphaKernels();
    ASSERT_STREQ(kernels[0].name, "portable");
    std::vector<uint32_t> premultiplied;
    for (uint32_t a = 0; a < 256; ++a)
        for (uint32_t c = 0; c < 256; ++c) {
            const size_t i = premultiplied.size();
            if (i % 7 == 2)
                premultiplied.push_back(0xFF000000u | uint32_t(i * 2654435761u & 0xFFFFFF));
            else if (i % 11 == 5)
                premultiplied.push_back(0);
            premultiplied.push_back(a << 24 | c << 16 | (255 - c) << 8 | (c ^ a));
        }
    for (const StraightAlphaKernels &k : kernels)
        for (const size_t start : {size_t(0), size_t(1), size_t(3)})
            for (const size_t count : {premultiplied.size() - start, size_t(1), size_t(5), size_t(7), size_t(13)}) {
                SCOPED_TRACE(std::string(k.name) + ", " + std::to_string(count) + " pixels from " +
                             std::to_string(start));
                std::vector<uint32_t> want(premultiplied.begin() + long(start),
                                           premultiplied.begin() + long(start + count));
                std::vector<uint32_t> got = want;
                kernels[0].toStraight(want.data(), count);
                k.toStraight(got.data(), count);
                ASSERT_EQ(got, want);
            }
}

TEST(StampShape, ReductionAveragesTheCoveredAreaInPremultipliedAlpha)
{
    // Noise is where averaging and plain bilinear sampling differ most: bilinear at 50% reads
    // one pixel in four.
    std::mt19937 random(7);
    const TBitmap noise = Picture(64, 48, [&](int, int) { return Noise(random); });
    const TBitmap smooth = Picture(100, 100, Smooth);
    struct Case {
        const TBitmap *source;
        int percent;
    } cases[] = {{&noise, 50}, {&noise, 25}, {&smooth, 30}, {&smooth, 10}};
    for (const Case &c : cases) {
        TBitmap shaped;
        ASSERT_TRUE(ShapePicture(*c.source, {c.percent, 0, false, false}, shaped));
        ASSERT_EQ(shaped.Width(), c.source->Width() * c.percent / 100);
        const double scale = c.percent / 100.0;
        EXPECT_LE(WorstDifference(shaped, [&](int x, int y) { return AreaAverage(*c.source, x, y, scale); }), 1.0)
            << c.percent << "%";
    }
}

TEST(StampShape, GrowthAndTurnsAreBilinearInPremultipliedAlphaWithTransparentCorners)
{
    const TBitmap smooth = Picture(40, 30, Smooth);
    TBitmap grown;
    ASSERT_TRUE(ShapePicture(smooth, {200, 0, false, false}, grown));
    ASSERT_EQ(grown.Width(), 80);
    EXPECT_LE(WorstDifference(grown, [&](int x, int y) { return Bilinear(smooth, (x + 0.5) / 2, (y + 0.5) / 2, true); }),
              1.0);

    for (const int angle : {30, 45, 345}) {
        TBitmap turned;
        ASSERT_TRUE(ShapePicture(smooth, {100, angle, false, false}, turned));
        const double r = angle * std::numbers::pi / 180, c = std::cos(r), s = std::sin(r);
        const double cx = turned.Width() / 2.0, cy = turned.Height() / 2.0;
        // The point each shaped pixel shows, turned back about the middles.
        const auto reference = [&](int x, int y) {
            const double u = x + 0.5 - cx, v = y + 0.5 - cy;
            return Bilinear(smooth, c * u + s * v + 20, -s * u + c * v + 15, false);
        };
        EXPECT_LE(WorstDifference(turned, reference), 1.0) << angle;
        EXPECT_EQ(turned.ScanLine(0)[0] >> 24, 0u) << angle;
        EXPECT_EQ(turned.ScanLine(turned.Height() - 1)[turned.Width() - 1] >> 24, 0u) << angle;
    }
}

// Shaping keeps the premultiplied form of the last picture with alpha, for the next shape of the
// same picture. A picture written to since, or another picture of the same size, must be shaped
// from its own pixels, and so must a copy that was shaped while it still shared them.
TEST(StampShape, APictureWrittenToOrReplacedIsShapedFromItsOwnPixels)
{
    const TStampShape half{50, 0, false, false};
    const auto matches = [&](const TBitmap &source) {
        TBitmap shaped;
        return ShapePicture(source, half, shaped) &&
               WorstDifference(shaped, [&](int x, int y) { return AreaAverage(source, x, y, 0.5); }) <= 1.0;
    };
    TBitmap picture = Picture(40, 30, Smooth);
    const TBitmap before = picture;
    ASSERT_TRUE(matches(picture));
    // Half the alpha everywhere: written through the picture, which shares its pixels with
    // `before` and, until it is written to, with what shaping keeps.
    for (int y = 0; y < picture.Height(); ++y)
        for (int x = 0; x < picture.Width(); ++x)
            picture.ScanLine(y)[x] = (picture.ScanLine(y)[x] & 0xFFFFFFu) | ((picture.ScanLine(y)[x] >> 25) << 24);
    EXPECT_TRUE(matches(picture)) << "written to";
    EXPECT_TRUE(matches(before)) << "the copy made before the write";
    std::mt19937 random(3);
    EXPECT_TRUE(matches(Picture(40, 30, [&](int, int) { return Noise(random); }))) << "another picture";
    // A picture too large to keep the form of, and the small one again after it.
    EXPECT_TRUE(matches(Picture(1100, 1000, Smooth))) << "a large picture";
    EXPECT_TRUE(matches(picture)) << "the written picture again";
}

TEST(StampShape, AKeyColourMadeTransparentFirstLeavesNoFringe)
{
    // A GIF-like picture: a magenta key colour around a green square.
    const uint32_t magenta = 0xFFFF00FF, green = 0xFF00FF00;
    const TBitmap gif = Picture(32, 32, [&](int x, int y) { return x >= 8 && x < 23 && y >= 9 && y < 24 ? green : magenta; });
    for (const TStampShape &shape : {TStampShape{50, 0}, TStampShape{30, 0}, TStampShape{100, 30}, TStampShape{150, 15}}) {
        TBitmap keyed = gif;
        KeyColourToAlpha(keyed, 0x00FF00FF);
        EXPECT_FALSE(gif.SharesPixelsWith(keyed));
        TBitmap shaped;
        ASSERT_TRUE(ShapePicture(keyed, shape, shaped));
        int seen = 0;
        for (int y = 0; y < shaped.Height(); ++y)
            for (int x = 0; x < shaped.Width(); ++x) {
                const uint32_t p = shaped.ScanLine(y)[x];
                if (p >> 24 == 0)
                    continue;
                ++seen;
                // No red or blue of the key colour shows in any pixel that is seen.
                ASSERT_EQ(p & 0x00FF00FFu, 0u) << shape.Percent << "% " << shape.Angle << " at " << x << "," << y;
            }
        EXPECT_GT(seen, 0);
    }
}

TEST(StampShape, TinyPicturesKeepAPixelAndHugeOnesAreRefusedWithoutAllocating)
{
    const TBitmap dot = Picture(1, 1, [](int, int) { return 0xFF112233u; });
    for (const TStampShape &shape : {TStampShape{5, 0}, TStampShape{5, 90, true, true}, TStampShape{1, 0}}) {
        TBitmap shaped;
        ASSERT_TRUE(ShapePicture(dot, shape, shaped));
        EXPECT_EQ(shaped.Width(), 1);
        EXPECT_EQ(shaped.Height(), 1);
    }
    // Turned, the one pixel's corners reach into a second row and column.
    TBitmap turnedDot;
    ASSERT_TRUE(ShapePicture(dot, {5, 30}, turnedDot));
    EXPECT_EQ(turnedDot.Width(), 2);
    EXPECT_EQ(turnedDot.Height(), 2);
    TBitmap shaped;
    ASSERT_TRUE(ShapePicture(dot, {5, 0}, shaped));
    EXPECT_EQ(shaped.ScanLine(0)[0], 0xFF112233u);
    EXPECT_FALSE(shaped.HasAlpha());

    const TBitmap big(2049, 2049);
    shaped = dot;
    EXPECT_FALSE(ShapePicture(big, {800, 0}, shaped));
    EXPECT_TRUE(shaped.Empty());
    EXPECT_FALSE(ShapePicture(big, {800, 45}, shaped));
    EXPECT_FALSE(ShapePicture(TBitmap(), {50, 0}, shaped));
}

TEST(StampShape, AnOpaquePictureScaledStaysOpaqueAndTheIdentitySharesItsPixels)
{
    const TBitmap opaque = Picture(30, 20, [](int x, int y) { return 0xFF000000u | uint32_t(x * 8) << 8 | uint32_t(y * 12); });
    for (const int percent : {10, 33, 75, 125, 400}) {
        TBitmap shaped;
        ASSERT_TRUE(ShapePicture(opaque, {percent, 90, true, false}, shaped));
        EXPECT_FALSE(shaped.HasAlpha()) << percent;
    }
    TBitmap same;
    ASSERT_TRUE(ShapePicture(opaque, {}, same));
    EXPECT_TRUE(same.SharesPixelsWith(opaque));
}

TEST(ShapeVariation, ASessionReplaysFromAFreshGeneratorAndStaysWithinItsRanges)
{
    struct Case {
        TStampShape base;
        TShapeVariation ranges;
    } cases[] = {
        {{}, {}},
        {{200, 90, true, false}, {25, 400, 180, false}},
        {{50, 0}, {150, 50, 0, true}}, // a range given the wrong way round
    };
    for (const Case &c : cases) {
        TShapeRandom first, second;
        const int low = std::min(c.ranges.MinPercent, c.ranges.MaxPercent);
        const int high = std::max(c.ranges.MinPercent, c.ranges.MaxPercent);
        bool mirrorsVaried = false;
        for (int i = 0; i < 200; ++i) {
            const TStampShape a = VaryShape(c.base, c.ranges, first), b = VaryShape(c.base, c.ranges, second);
            ASSERT_EQ(a, b) << i;
            EXPECT_GE(a.Percent, c.base.Percent * low / 100 - 1);
            EXPECT_LE(a.Percent, std::min(800, c.base.Percent * high / 100 + 1));
            const int turn = (a.Angle - c.base.Angle + 540) % 360 - 180;
            EXPECT_LE(std::abs(turn), c.ranges.AngleRange);
            if (!c.ranges.RandomMirror)
                EXPECT_EQ(a.Mirror, c.base.Mirror);
            mirrorsVaried |= a.Mirror != c.base.Mirror;
            EXPECT_EQ(a.Flip, c.base.Flip);
        }
        EXPECT_EQ(mirrorsVaried, c.ranges.RandomMirror);
    }
}

TEST(ShapeVariation, EveryStampDrawsTheSameNumberOfValuesWhateverTheRanges)
{
    TShapeRandom a, b;
    VaryShape({}, {}, a);
    VaryShape({}, {100, 100, 0, false}, b);
    EXPECT_EQ(a.State(), b.State());
    // Ranges that vary nothing give the base shape.
    EXPECT_EQ(VaryShape({150, 30, true, false}, {100, 100, 0, false}, a), (TStampShape{150, 30, true, false}));
}

TEST(ShapedPictureCache, ServesOnlyTheSameDecodedPictureNameShapeAndKeyRule)
{
    TShapedPictureCache cache;
    const TBitmap decoded = Picture(10, 10, [](int x, int y) { return 0xFF000000u | uint32_t(x * 20 + y); });
    const TStampShape half{50, 0};
    TBitmap shaped;
    ASSERT_TRUE(ShapePicture(decoded, half, shaped));
    EXPECT_EQ(cache.Find("a.png", decoded, half, 0), nullptr);
    const TBitmap &kept = cache.Keep("a.png", decoded, half, 0, std::move(shaped));
    const TBitmap sameDecoded = decoded;
    EXPECT_EQ(cache.Find("a.png", sameDecoded, half, 0), &kept);

    TBitmap redecoded = decoded;
    redecoded.ScanLine(0)[0] = 0xFF000000u;
    EXPECT_EQ(cache.Find("a.png", redecoded, half, 0), nullptr);
    EXPECT_EQ(cache.Find("b.png", decoded, half, 0), nullptr);
    EXPECT_EQ(cache.Find("a.png", decoded, half, 1), nullptr);
    EXPECT_EQ(cache.Find("a.png", decoded, {50, 15}, 0), nullptr);
    EXPECT_EQ(cache.Hits, 1u);
    EXPECT_EQ(cache.Misses, 5u);
}

TEST(ShapedPictureCache, StaysWithinItsBudgetDroppingTheLeastRecentlyUsed)
{
    TShapedPictureCache cache;
    // Each entry counts its 10 by 10 decoded picture and its 5 by 5 shaped one: 500 bytes.
    cache.SetBudget(1200);
    std::vector<TBitmap> pictures;
    for (int i = 0; i < 3; ++i)
        pictures.push_back(Picture(10, 10, [i](int, int) { return 0xFF000000u | uint32_t(i); }));
    const TStampShape half{50, 0};
    const std::string names[] = {"p0", "p1", "p2"};
    for (int i = 0; i < 2; ++i) {
        TBitmap shaped;
        ASSERT_TRUE(ShapePicture(pictures[i], half, shaped));
        cache.Keep(names[i], pictures[i], half, 0, std::move(shaped));
    }
    ASSERT_NE(cache.Find(names[0], pictures[0], half, 0), nullptr);
    TBitmap shaped;
    ASSERT_TRUE(ShapePicture(pictures[2], half, shaped));
    cache.Keep(names[2], pictures[2], half, 0, std::move(shaped));
    EXPECT_EQ(cache.Count(), 2u);
    EXPECT_EQ(cache.Used(), 1000u);
    EXPECT_NE(cache.Find(names[0], pictures[0], half, 0), nullptr);
    EXPECT_EQ(cache.Find(names[1], pictures[1], half, 0), nullptr);

    // A newer decoded picture of a file takes the place of the older one's shape.
    ASSERT_TRUE(ShapePicture(pictures[1], half, shaped));
    cache.Keep(names[0], pictures[1], half, 0, std::move(shaped));
    EXPECT_EQ(cache.Count(), 2u);
    EXPECT_EQ(cache.Find(names[0], pictures[0], half, 0), nullptr);
    EXPECT_NE(cache.Find(names[0], pictures[1], half, 0), nullptr);

    // A picture larger than the whole budget is given back but not kept.
    const TBitmap large = Picture(20, 20, [](int, int) { return 0xFF000000u; });
    TBitmap largeShaped;
    ASSERT_TRUE(ShapePicture(large, half, largeShaped));
    const TBitmap &given = cache.Keep("q", large, half, 0, std::move(largeShaped));
    EXPECT_EQ(given.Width(), 10);
    EXPECT_EQ(cache.Count(), 2u);
    cache.SetBudget(0);
    EXPECT_EQ(cache.Count(), 0u);
    EXPECT_EQ(cache.Used(), 0u);
}

} // namespace
