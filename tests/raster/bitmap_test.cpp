/*
 * Exercises the raster operations of TBitmap and its canvas: block copies, black fills, outlined
 * rectangles, key-colour copies, and the bitmap's own sharing, resizing and size limits. Every
 * block test builds its expected pixels with Reference, which walks each destination pixel and
 * asks whether it falls inside the block. Clipping at every edge and at the ends of the int range
 * is therefore checked without restating the clipping rules. The key-colour copy is compared
 * twice: against its two-pass definition from raster_reference.h, and each machine-specific row
 * kernel against the portable one. Each case rebuilds its destination, so no case sees another's
 * writes.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <string>
#include <tuple>
#include <vector>

#include "api/ketto_limits.h"
#include "raster/bitmap.h"
#include "platform/errors.h"
#include "raster_reference.h"
#include "test_support.h"

namespace {

// Copies width times height pixels from Bits() in row order. The size_t cast keeps the product out
// of int arithmetic.
std::vector<uint32_t> Pixels(const TBitmap &b)
{
    return std::vector<uint32_t>(b.Bits(), b.Bits() + size_t(b.Width()) * b.Height());
}

// The reference for every block operation: walk the destination pixel by pixel, find the block
// offset that lands there, and apply `op` when that offset lies inside the block (and, for a
// copy, its source pixel inside the source).
template <typename Op>
std::vector<uint32_t> Reference(const TBitmap &dest, int64_t dx, int64_t dy, int64_t w, int64_t h, Op op)
{
    // Starts from the destination's current pixels, so every pixel outside the block is expected
    // to stay as it was.
    std::vector<uint32_t> out = Pixels(dest);
    for (int64_t y = 0; y < dest.Height(); ++y)
        for (int64_t x = 0; x < dest.Width(); ++x) {
            // Offsets are 64-bit because a corner may be INT_MIN or INT_MAX. For example, x = 0
            // with dx = INT_MIN gives i = 2^31, which does not fit in int.
            const int64_t i = x - dx, j = y - dy;
            // Block {1,1,3,2}: pixel (3,2) gives i = 2, j = 1 and is inside, while (4,1) gives i =
            // 3 and is left alone. A zero or negative w or h makes this test false everywhere, so
            // such blocks must write nothing.
            if (i >= 0 && i < w && j >= 0 && j < h)
                op(out[size_t(y * dest.Width() + x)], i, j);
        }
    return out;
}

// dx, dy are the destination corner, w, h the size and sx, sy the source corner; PatBlt cases
// ignore sx and sy.
struct Block {
    int dx, dy, w, h, sx, sy;
};

// Blocks against a 7 x 5 destination and a 4 x 6 source: inside, cut at each edge of either
// bitmap, wholly outside on each side, empty or negative, and at the ends of the int range.
const Block Blocks[] = {
    {1, 1, 3, 2, 0, 0},   {0, 0, 4, 6, 0, 0},     {-2, 1, 4, 3, 0, 0},   {1, -2, 3, 4, 0, 0},
    {5, 1, 4, 3, 0, 0},   {1, 3, 3, 4, 0, 0},     {1, 1, 3, 3, -1, -1},  {1, 1, 3, 3, 2, 4},
    {7, 0, 3, 3, 0, 0},   {-3, 0, 3, 3, 0, 0},    {0, -3, 3, 3, 0, 0},   {0, 5, 3, 3, 0, 0},
    {0, 0, 3, 3, 4, 0},   {0, 0, 3, 3, 0, 6},     {0, 0, 3, 3, -3, 0},   {1, 1, 0, 3, 0, 0},
    {1, 1, 3, 0, 0, 0},   {1, 1, -2, 3, 0, 0},    {1, 1, 3, -1, 0, 0},   {INT_MAX, 0, 10, 3, 0, 0},
    {INT_MIN, 0, INT_MAX, 3, 0, 0}, {0, 0, INT_MAX, INT_MAX, 0, 0}, {2, 2, INT_MAX, INT_MAX, INT_MIN, INT_MIN},
    {-1, -1, INT_MAX, INT_MAX, 0, 0},
};

std::string Describe(const Block &b)
{
    // Used as the SCOPED_TRACE text, so a failing case names its block.
    return "block " + std::to_string(b.dx) + "," + std::to_string(b.dy) + " " + std::to_string(b.w) +
           "x" + std::to_string(b.h) + " from " + std::to_string(b.sx) + "," + std::to_string(b.sy);
}

TEST(BitBlt, CopyMatchesThePixelReference)
{
    // The source is only read, so one copy serves every case; the destination is rebuilt inside
    // the loop.
    const TBitmap source = Pattern(4, 6, 2);
    for (const Block &k : Blocks) {
        SCOPED_TRACE(Describe(k));
        TBitmap dest = Pattern(7, 5, 1);
        const auto want = Reference(dest, k.dx, k.dy, k.w, k.h, [&](uint32_t &d, int64_t i, int64_t j) {
            // The source pixel is the source corner plus the block offset. Block {1,1,3,3,-1,-1}
            // therefore leaves destination row 1 and column 1 untouched, because their source lies
            // at -1.
            const int64_t x = k.sx + i, y = k.sy + j;
            if (x >= 0 && y >= 0 && x < source.Width() && y < source.Height())
                d = source.ScanLine(int(y))[x];
        });
        // SRCCOPY must report success even for empty, negative or wholly outside blocks that draw
        // nothing.
        EXPECT_TRUE(BitBlt(dest.Canvas(), k.dx, k.dy, k.w, k.h, source.Canvas(), k.sx, k.sy, SRCCOPY));
        EXPECT_EQ(Pixels(dest), want);
    }
}

TEST(BitBlt, CopyWithinOneBitmapReadsTheSourceBeforeWriting)
{
    // Two overlapping moves, one in each direction, and one block running past the right and
    // bottom edges. The expectation reads from an untouched twin, so the copy must act as if all
    // source pixels were read before any write.
    for (const Block &k : {Block{1, 1, 4, 3, 0, 0}, Block{0, 0, 4, 3, 1, 1}, Block{2, 0, 5, 5, 0, 0}}) {
        SCOPED_TRACE(Describe(k));
        TBitmap b = Pattern(7, 5, 3);
        const TBitmap before = Pattern(7, 5, 3);
        const auto want = Reference(b, k.dx, k.dy, k.w, k.h, [&](uint32_t &d, int64_t i, int64_t j) {
            const int64_t x = k.sx + i, y = k.sy + j;
            // No test for negative coordinates is needed here, since sx and sy are only 0 or 1.
            if (x < before.Width() && y < before.Height())
                d = before.ScanLine(int(y))[x];
        });
        BitBlt(b.Canvas(), k.dx, k.dy, k.w, k.h, b.Canvas(), k.sx, k.sy, SRCCOPY);
        EXPECT_EQ(Pixels(b), want);
    }
}

TEST(BitBlt, CopyFromASharingCopyLeavesTheSourceAlone)
{
    TBitmap dest = Pattern(5, 5, 4);
    // The assignment makes source share dest's pixels, as the TBitmap tests below require. Writing
    // into dest must therefore not change source.
    const TBitmap source = dest;
    const auto before = Pixels(source);
    BitBlt(dest.Canvas(), 1, 0, 4, 5, source.Canvas(), 0, 0, SRCCOPY);
    EXPECT_EQ(Pixels(source), before);
    // Destination (1,2) receives source (0,2), which is index 2*5+0 of the pixels taken before the
    // copy.
    EXPECT_EQ(dest.ScanLine(2)[1], before[2 * 5 + 0]);
}

TEST(PatBlt, BlacknessMatchesThePixelReference)
{
    for (const Block &k : Blocks) {
        SCOPED_TRACE(Describe(k));
        TBitmap dest = Pattern(7, 5, 5);
        const auto want = Reference(dest, k.dx, k.dy, k.w, k.h,
                                    [](uint32_t &d, int64_t, int64_t) { d = 0xFF000000u; });
        EXPECT_TRUE(PatBlt(dest.Canvas(), k.dx, k.dy, k.w, k.h, BLACKNESS));
        EXPECT_EQ(Pixels(dest), want);
    }
}

TEST(RasterOperations, UnknownOperationsAreRefusedAndWriteNothing)
{
    TBitmap dest = Pattern(4, 4, 6);
    const TBitmap source = Pattern(4, 4, 7);
    const auto before = Pixels(dest);
    // BitBlt accepts only SRCCOPY and PatBlt only BLACKNESS here. Every other code returns false,
    // and the whole destination is compared afterwards to show nothing was written.
    EXPECT_FALSE(BitBlt(dest.Canvas(), 0, 0, 4, 4, source.Canvas(), 0, 0, BLACKNESS));
    EXPECT_FALSE(BitBlt(dest.Canvas(), 0, 0, 4, 4, source.Canvas(), 0, 0, 0x00660046)); // SRCINVERT
    EXPECT_FALSE(BitBlt(dest.Canvas(), 0, 0, 4, 4, source.Canvas(), 0, 0, 0x008800C6)); // SRCAND
    EXPECT_FALSE(BitBlt(dest.Canvas(), 0, 0, 4, 4, source.Canvas(), 0, 0, 0x00EE0086)); // SRCPAINT
    EXPECT_FALSE(PatBlt(dest.Canvas(), 0, 0, 4, 4, SRCCOPY));
    EXPECT_EQ(Pixels(dest), before);
}

TEST(Rectangle, OutlineAndFillMatchThePixelReference)
{
    // Corners are x1,y1,x2,y2 with x2 and y2 exclusive. {-1,-1,8,6} puts the whole outline outside
    // the 7 x 5 bitmap, so every visible pixel is expected in the brush colour. {3,1,3,4} has zero
    // width and {-4,-4,0,0} lies wholly outside.
    const int cases[][4] = {
        {1, 1, 5, 4},     {2, 0, 3, 5},   {1, 1, 3, 3},     {-1, -1, 3, 3},   {4, 2, 9, 8},
        {-1, -1, 8, 6},   {0, 0, 7, 5},   {3, 1, 3, 4},     {5, 1, 2, 4},     {8, 0, 10, 3},
        {0, 5, 3, 9},     {-4, -4, 0, 0}, {6, 4, 7, 5},     {INT_MIN, INT_MIN, INT_MAX, INT_MAX},
        {INT_MAX - 1, 0, INT_MAX, 3},
    };
    for (const auto &r : cases) {
        SCOPED_TRACE(std::to_string(r[0]) + "," + std::to_string(r[1]) + " - " +
                     std::to_string(r[2]) + "," + std::to_string(r[3]));
        TBitmap b = Pattern(7, 5, 8);
        b.Canvas().Pen.Color = clYellow;
        b.Canvas().Brush.Color = clTeal;
        const int64_t x1 = r[0], y1 = r[1], x2 = r[2], y2 = r[3];
        // Sizes are computed in 64 bits because INT_MAX - INT_MIN overflows int.
        const auto want = Reference(b, x1, y1, x2 - x1, y2 - y1, [&](uint32_t &d, int64_t i, int64_t j) {
            // The one-pixel outline sits on the first and last column and row of the whole
            // rectangle, visible or not. For {1,1,5,4}, columns 1 and 4 and rows 1 and 3 take the
            // pen colour, and (2,2) and (3,2) take the brush colour.
            const bool edge = i == 0 || j == 0 || i == x2 - x1 - 1 || j == y2 - y1 - 1;
            d = edge ? 0xFFFFFF00u : 0xFF008080u;
        });
        b.Canvas().Rectangle(r[0], r[1], r[2], r[3]);
        EXPECT_EQ(Pixels(b), want);
    }
}

// The reference copy that the transparent copy's definition is built from.
TEST(BrushCopy, ReplacesTheKeyColourByTheBrushAndClips)
{
    // Where x+y is odd the pixel is the key; elsewhere the colour is offset by x, so each non-key
    // column differs.
    TBitmap source(4, 3);
    const uint32_t key = PixelFromColor(0x00123456), other = PixelFromColor(0x00ABCDEF);
    for (int y = 0; y < 3; ++y)
        for (int x = 0; x < 4; ++x)
            source.ScanLine(y)[x] = (x + y) % 2 ? key : other + uint32_t(x);
    const struct {
        TRect dest, from;
        // keyColour is a TColor; the second case adds PaletteRelative to it.
        TColor keyColour;
    } cases[] = {
        {{0, 0, 4, 3}, {0, 0, 4, 3}, 0x00123456},
        {{0, 0, 4, 3}, {0, 0, 4, 3}, 0x00123456 + PaletteRelative},
        {{3, 2, 7, 5}, {0, 0, 4, 3}, 0x00123456},
        {{-2, -1, 2, 2}, {0, 0, 4, 3}, 0x00123456},
        {{1, 1, 5, 4}, {1, 1, 5, 4}, 0x00123456},
        {{1, 1, 5, 4}, {-1, 0, 3, 3}, 0x00ABCDEF},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.dest.Left) + "," + std::to_string(c.dest.Top) + " from " +
                     std::to_string(c.from.Left) + "," + std::to_string(c.from.Top));
        TBitmap dest = Pattern(5, 4, 9);
        // Only the low 24 bits choose the key, so the PaletteRelative case is expected to match
        // the plain one.
        const uint32_t keyPixel = PixelFromColor(c.keyColour & 0xFFFFFF);
        // The copied size is the smaller rectangle in each direction. Reference then clips it to
        // both bitmaps, for example the 4 x 3 block at 3,2 against the 5 x 4 destination.
        const int64_t w = std::min(c.dest.Width(), c.from.Width());
        const int64_t h = std::min(c.dest.Height(), c.from.Height());
        const auto want = Reference(dest, c.dest.Left, c.dest.Top, w, h, [&](uint32_t &d, int64_t i, int64_t j) {
            const int64_t x = c.from.Left + i, y = c.from.Top + j;
            // Destination pixels whose source falls outside the source keep their colour. With
            // from {-1,0,3,3}, the first block column stays as it was.
            if (x < 0 || y < 0 || x >= source.Width() || y >= source.Height())
                return;
            const uint32_t s = source.ScanLine(int(y))[x];
            // Key pixels take the brush colour passed last, black here; all others are copied as
            // they are.
            d = s == keyPixel ? 0xFF000000u : s;
        });
        BrushCopy(dest, c.dest, source, c.from, c.keyColour, clBlack);
        EXPECT_EQ(Pixels(dest), want);
    }
}

// The one-pass transparent copy against its definition: the source with its key colour made
// white, combined with AND, then with its key colour made black, combined with OR.
TEST(CopyLeavingOutKey, EqualsTheMaskAndPaintComposition)
{
    TBitmap source = Pattern(4, 6, 2);
    // The key is taken from the pattern itself, so it is a colour the picture really holds; it is
    // then spread over a checkerboard.
    const uint32_t keyPixel = source.ScanLine(0)[0];
    for (int y = 0; y < source.Height(); ++y)
        for (int x = 0; x < source.Width(); ++x)
            if ((x + y) % 2 == 0)
                source.ScanLine(y)[x] = keyPixel;
    // The key is given palette-relative, which the transparent copy must treat like the plain
    // colour.
    const TColor key = ColorFromPixel(keyPixel) + PaletteRelative;
    for (const Block &k : Blocks) {
        SCOPED_TRACE(Describe(k));
        TBitmap want = Pattern(7, 5, 1);
        // The expectation comes from the two-pass definition described above, applied to a second
        // identical destination.
        CopyLeavingOutKeyByDefinition(want, k.dx, k.dy, k.w, k.h, source, k.sx, k.sy, key);
        TBitmap got = Pattern(7, 5, 1);
        CopyLeavingOutKey(got.Canvas(), k.dx, k.dy, k.w, k.h, source.Canvas(), k.sx, k.sy, key);
        EXPECT_EQ(Pixels(got), Pixels(want));
    }

    // Rows long enough to be copied several pixels at a time, the key colour scattered unevenly,
    // at offsets that leave 7, 6 and 4 pixels over at the end of each row, over a destination
    // whose pixels are not all opaque (the definition makes those under the key colour opaque).
    TBitmap wide = Pattern(39, 3, 4);
    // Key pixels fall where (x*x + y) % 3 == 0, so the gaps between them vary along a row.
    for (int y = 0; y < wide.Height(); ++y)
        for (int x = 0; x < wide.Width(); ++x)
            if ((x * x + y) % 3 == 0)
                wide.ScanLine(y)[x] = keyPixel;
    // Each call builds a fresh 45 x 4 destination, wider than any copied row. Every other pixel,
    // alternating by row, has its top byte cleared.
    const auto underneath = [] {
        TBitmap b = Pattern(45, 4, 1);
        for (int y = 0; y < b.Height(); ++y)
            for (int x = y % 2; x < b.Width(); x += 2)
                b.ScanLine(y)[x] &= 0x00FFFFFFu;
        return b;
    };
    // Widths 39 - at give rows of 39, 38 and 36 pixels.
    for (const int at : {0, 1, 3}) {
        SCOPED_TRACE("wide rows at " + std::to_string(at));
        TBitmap want = underneath();
        // The block starts on destination row 1 and source row 0, so destination row 0 and the
        // columns before `at` must stay unchanged.
        CopyLeavingOutKeyByDefinition(want, at, 1, 39 - at, 3, wide, at, 0, key);
        TBitmap got = underneath();
        CopyLeavingOutKey(got.Canvas(), at, 1, 39 - at, 3, wide.Canvas(), at, 0, key);
        EXPECT_EQ(Pixels(got), Pixels(want));
    }
}

// Every form of the transparent copy's row loop against the portable one, at widths that end
// inside and past each vector step. Near misses differ from the key colour in one bit, of a
// colour channel or of the top byte, so a form that compares fewer bits fails; the destination
// pixels are not all opaque, and pixels under the key colour must become opaque.
TEST(CopyLeavingOutKey, EveryRowFormMatchesThePortableLoop)
{
    // kernels[0] must be the portable loop because it is the reference; the rest are whatever
    // forms this build and machine offer.
    const auto kernels = AvailableKeyRowKernels();
    ASSERT_STREQ(kernels[0].name, "portable");
    // fence fills the slot after each row, to catch writes past the row's end.
    constexpr uint32_t key = 0xFF123456u, opaque = 0xFF000000u, fence = 0x5A5A5A5Au;
    const struct {
        const char *name;
        uint32_t (*source)(int x, int n);
    } patterns[] = {
        {"no key", [](int x, int) { return uint32_t(x) * 0x9E3779B1u | 0x01000000u; }},
        {"all key", [](int, int) { return key; }},
        {"near misses", [](int x, int) { return x % 2 ? key : key ^ (1u << (x * 7 % 32)); }},
        {"key only last", [](int x, int n) { return x == n - 1 ? key : key ^ 0x80000000u; }},
    };
    for (const KeyRowKernels &k : kernels)
        for (const auto &pattern : patterns)
            for (int n = 0; n <= 41; ++n) {
                SCOPED_TRACE(std::string(k.name) + ", " + pattern.name + ", width " + std::to_string(n));
                // Both rows carry one extra element. The source's is the key, so a form that reads
                // past the row would find something to write; the destination's is the fence.
                std::vector<uint32_t> source(size_t(n) + 1, key), want(size_t(n) + 1, fence);
                for (int x = 0; x < n; ++x) {
                    source[size_t(x)] = pattern.source(x, n);
                    // Every third destination pixel has top byte 0x40 and the rest 0xFF; the low
                    // 24 bits vary with x.
                    want[size_t(x)] = (x % 3 ? 0xFF000000u : 0x40000000u) | (uint32_t(x) * 40503u & 0xFFFFFF);
                }
                std::vector<uint32_t> got = want;
                // The portable result is written in place into want, starting from the same pixels
                // as got.
                kernels[0].leaveOutKey(want.data(), source.data(), n, key, opaque);
                k.leaveOutKey(got.data(), source.data(), n, key, opaque);
                EXPECT_EQ(got, want);
                EXPECT_EQ(got[size_t(n)], fence) << "written after the row";
            }
}

// Copies must share pixels until one is written, and reading must not unshare them.
TEST(TBitmap, CopiesSharePixelsUntilOneIsWritten)
{
    const TBitmap original = Pattern(3, 3, 10);
    const auto before = Pixels(original);

    // Each way of writing, applied to a fresh copy.
    const std::pair<const char *, void (*)(TBitmap &)> writes[] = {
        {"ScanLine", [](TBitmap &b) { b.ScanLine(1)[1] = 0xFF000000u; }},
        {"MutableBits", [](TBitmap &b) { b.MutableBits()[0] = 0xFF000000u; }},
        {"Rectangle", [](TBitmap &b) { b.Canvas().Rectangle(0, 0, 2, 2); }},
        {"PatBlt", [](TBitmap &b) { PatBlt(b.Canvas(), 0, 0, 1, 1, BLACKNESS); }},
        {"BitBlt", [](TBitmap &b) {
             // A new bitmap is white, as the resize test checks, so copying it over the pattern
             // changes a pixel.
             const TBitmap white(1, 1);
             BitBlt(b.Canvas(), 0, 0, 1, 1, white.Canvas(), 0, 0, SRCCOPY);
         }},
        {"SetSize", [](TBitmap &b) { b.SetSize(4, 3); }},
    };
    for (const auto &[name, write] : writes) {
        SCOPED_TRACE(name);
        TBitmap copy = original;
        // Both copy construction and assignment are checked.
        TBitmap assigned;
        assigned = original;
        EXPECT_TRUE(copy.SharesPixelsWith(original));
        EXPECT_TRUE(assigned.SharesPixelsWith(original));
        // Reading goes through a const reference so that the const ScanLine is used.
        const TBitmap &reader = copy;
        // before[4] is pixel (1,1) of the 3 x 3 bitmap.
        EXPECT_EQ(reader.ScanLine(1)[1], before[4]);
        EXPECT_TRUE(copy.SharesPixelsWith(original)) << "reading must not unshare";

        write(copy);
        EXPECT_FALSE(copy.SharesPixelsWith(original));
        EXPECT_NE(Pixels(copy), before);
        EXPECT_EQ(Pixels(original), before);
        // Unsharing moves only the written copy; the other copy still shares with original.
        EXPECT_TRUE(assigned.SharesPixelsWith(original));
    }
}

TEST(TBitmap, ResizingKeepsPixelsAndWhitensNewOnes)
{
    const TBitmap original = Pattern(3, 2, 11);
    const uint32_t white = 0xFFFFFFFFu;
    TBitmap b = original;
    // Growing keeps each old pixel at its x,y and makes the new ones opaque white.
    b.SetSize(4, 3);
    for (int y = 0; y < 3; ++y)
        for (int x = 0; x < 4; ++x)
            EXPECT_EQ(b.ScanLine(y)[x], x < 3 && y < 2 ? original.ScanLine(y)[x] : white) << x << "," << y;

    // Shrinking in each direction keeps the top-left pixels, here the first two of row 0.
    b.SetWidth(2);
    b.SetHeight(1);
    EXPECT_EQ(Pixels(b), (std::vector<uint32_t>{original.ScanLine(0)[0], original.ScanLine(0)[1]}));

    // A zero side makes the bitmap empty whatever the other side is.
    b.SetSize(0, 7);
    EXPECT_TRUE(b.Empty());
    // Growing from empty gives all-white pixels, as does a newly constructed bitmap.
    b.SetSize(2, 2);
    EXPECT_THAT(Pixels(b), ::testing::Each(white));
    EXPECT_THAT(Pixels(TBitmap(3, 1)), ::testing::Each(white));
}

// A bitmap of one colour, small from the heap and large from a mapping of its own, holds that
// colour everywhere, and a copy and a resize of the large one behave as for any other.
TEST(TBitmap, OneColourBitmapsOfEverySizeHoldTheirColour)
{
    // Two tiny sizes and two of about 16.8 million pixels each, whose last row or column does not
    // fill a 4096 step.
    const std::tuple<int, int, TColor> cases[] = {
        {1, 1, clBlack}, {7, 3, clTeal}, {4097, 4096, clBlack}, {4096, 4097, clYellow}};
    for (const auto &[w, h, colour] : cases) {
        SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h));
        TBitmap b(w, h, colour);
        ASSERT_EQ(b.Width(), w);
        ASSERT_EQ(b.Height(), h);
        const uint32_t want = PixelFromColor(colour);
        const uint32_t *p = b.Bits();
        // Counts every pixel equal to the colour, so a single wrong pixel anywhere fails.
        EXPECT_EQ(std::count(p, p + size_t(w) * h, want), ptrdiff_t(w) * h);

        TBitmap copy = b;
        // Writing the copy's last pixel must leave the original's pixel alone.
        copy.ScanLine(h - 1)[w - 1] = 0xFF010203u;
        EXPECT_EQ(b.ScanLine(h - 1)[w - 1], want);
        // Growing by one keeps the old last pixel and whitens the new column and row.
        b.SetSize(w + 1, h + 1);
        EXPECT_EQ(b.ScanLine(h - 1)[w - 1], want);
        EXPECT_EQ(b.ScanLine(h - 1)[w], 0xFFFFFFFFu);
        EXPECT_EQ(b.ScanLine(h)[0], 0xFFFFFFFFu);
    }
    EXPECT_TRUE(TBitmap(0, 5, clBlack).Empty());
    // A negative side is refused, as is 2^15 x 2^14 = 2^29 pixels.
    EXPECT_THROW(TBitmap(-1, 5, clBlack), EOutOfResources);
    EXPECT_THROW(TBitmap(1 << 15, 1 << 14, clBlack), EOutOfResources);
}

// Each refused size must throw EOutOfResources and leave the size and pixels unchanged.
TEST(TBitmap, SizesBeyondTheLimitsThrowAndChangeNothing)
{
    const std::pair<int, int> sizes[] = {
        {-1, 5}, {5, -1}, {KETTO_MAX_SIDE + 1, 1}, {1, KETTO_MAX_SIDE + 1}, {1 << 15, 1 << 14}, {INT_MAX, INT_MAX},
    };
    for (const auto &[w, h] : sizes) {
        SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h));
        TBitmap b = Pattern(3, 2, 12);
        const auto before = Pixels(b);
        try {
            b.SetSize(w, h);
            ADD_FAILURE() << "no error";
        } catch (const EOutOfResources &e) {
            // The message is compared with the platform's exact text.
            EXPECT_EQ(e.Message(), "ｼｽﾃﾑ ﾘｿｰｽが足りません");
        }
        EXPECT_EQ(b.Width(), 3);
        EXPECT_EQ(b.Height(), 2);
        EXPECT_EQ(Pixels(b), before);
        // The constructor refuses the same sizes.
        EXPECT_THROW(TBitmap(w, h), EOutOfResources);
    }
    // A side of exactly KETTO_MAX_SIDE is allowed.
    EXPECT_NO_THROW(TBitmap(KETTO_MAX_SIDE, 1));
}

TEST(TCanvas, PixelsConvertsToColoursAndAnswersInvalidOutside)
{
    TBitmap b(2, 2);
    b.ScanLine(1)[0] = 0xFF123456u;
    // Pixel 0xFF123456 reads back as 0x00563412: the three colour bytes are reversed and the top
    // byte is dropped.
    EXPECT_EQ(b.Canvas().Pixels(0, 1), 0x00563412u);
    EXPECT_EQ(b.Canvas().Pixels(1, 1), clWhite);
    // Any coordinate outside the bitmap, including the int extremes, answers CLR_INVALID, as does
    // every read from an empty bitmap.
    for (auto [x, y] : {std::pair{-1, 0}, {0, -1}, {2, 0}, {0, 2}, {INT_MIN, INT_MAX}})
        EXPECT_EQ(b.Canvas().Pixels(x, y), CLR_INVALID);
    EXPECT_EQ(TBitmap().Canvas().Pixels(0, 0), CLR_INVALID);
}

} // namespace
