// Turning decoded pictures the right way up, and reading which way that is from an EXIF
// block: the shared routines every module relies on, tested on their own.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "common/spi_exif.h"
#include "common/spi_orient.h"

namespace {

// A picture made from letters, top row first, one letter per pixel and rows split by '/'.
// Every byte of a pixel is its letter plus the byte's place in the pixel, so that a pixel
// taken apart or copied short shows.
struct Letters {
    SpiDib dib{};
    explicit Letters(const std::string &text, uint16_t bits)
    {
        const int32_t width = int32_t(text.find('/'));
        const int32_t height = int32_t((text.size() + 1) / (size_t(width) + 1));
        EXPECT_EQ(SpiDibCreate(&dib, width, height, bits, bits == 8 ? 256 : 0), SPI_OK);
        for (int i = 0; bits == 8 && i < 256; i++)
            dib.colors[i].rgbRed = uint8_t(255 - i);
        for (int32_t y = 0; y < height; y++)
            for (int32_t x = 0; x < width; x++)
                for (int b = 0; b < bits / 8; b++)
                    SpiDibRow(&dib, y)[x * (bits / 8) + b] =
                        uint8_t(text[size_t(y) * (width + 1) + x] + b);
    }
    ~Letters() { SpiDibDiscard(&dib); }
    std::string text() const
    {
        const int pixel = dib.header->biBitCount / 8;
        std::string out;
        for (int32_t y = 0; y < dib.height; y++) {
            if (y)
                out += '/';
            for (int32_t x = 0; x < dib.header->biWidth; x++) {
                const uint8_t *p = SpiDibRow(&dib, y) + x * pixel;
                for (int b = 1; b < pixel; b++)
                    EXPECT_EQ(p[b], p[0] + b) << "pixel " << x << ", " << y;
                out += char(p[0]);
            }
        }
        return out;
    }
};

// What each orientation shows of a picture stored as ABC over DEF.
TEST(SpiDibOrient, TurnsEveryOrientationAsTheNumbersMean)
{
    const struct {
        int orientation;
        const char *shown;
    } cases[] = {
        {0, "ABC/DEF"},     {1, "ABC/DEF"},     {2, "CBA/FED"},
        {3, "FED/CBA"},     {4, "DEF/ABC"},     {5, "AD/BE/CF"},
        {6, "DA/EB/FC"},    {7, "FC/EB/DA"},    {8, "CF/BE/AD"},
        {9, "ABC/DEF"},
    };
    for (uint16_t bits : {8, 24, 32})
        for (const auto &c : cases) {
            SCOPED_TRACE(testing::Message() << bits << " bits, orientation " << c.orientation);
            Letters picture("ABC/DEF", bits);
            ASSERT_EQ(SpiDibOrient(&picture.dib, c.orientation), SPI_OK);
            EXPECT_EQ(picture.text(), c.shown);
            const SpiBitmapInfoHeader &h = *picture.dib.header;
            EXPECT_EQ(h.biWidth * h.biHeight, 6);
            EXPECT_EQ(h.biHeight, picture.dib.height);
            EXPECT_EQ(h.biBitCount, bits);
            EXPECT_EQ(h.biSizeImage, SpiDibRowBytes(uint32_t(h.biWidth), bits) * h.biHeight);
            EXPECT_EQ(SpiBlockSize(picture.dib.bits), h.biSizeImage);
            if (bits == 8) {
                ASSERT_NE(picture.dib.colors, nullptr);
                EXPECT_EQ(picture.dib.colors[7].rgbRed, 248);
            }
        }
}

// Pictures taller and wider than the rows the routine takes at a time, with odd sides, come
// back to themselves after an orientation and its inverse.
TEST(SpiDibOrient, LargerPicturesComeBackAfterTheInverseTurn)
{
    const struct {
        int first, then;
    } pairs[] = {{2, 2}, {3, 3}, {4, 4}, {5, 5}, {6, 8}, {7, 7}, {8, 6}};
    std::mt19937 random(7);
    for (uint16_t bits : {8, 24, 32}) {
        SpiDib stored{};
        ASSERT_EQ(SpiDibCreate(&stored, 37, 41, bits, bits == 8 ? 256 : 0), SPI_OK);
        for (size_t i = 0; i < stored.header->biSizeImage; i++)
            stored.pixels[i] = uint8_t(random());
        const size_t used = size_t(37) * bits / 8;
        for (const auto &pair : pairs) {
            SCOPED_TRACE(testing::Message() << bits << " bits, " << pair.first << " then "
                                            << pair.then);
            SpiDib turned{};
            ASSERT_EQ(SpiDibCreate(&turned, 37, 41, bits, bits == 8 ? 256 : 0), SPI_OK);
            std::memcpy(turned.pixels, stored.pixels, stored.header->biSizeImage);
            ASSERT_EQ(SpiDibOrient(&turned, pair.first), SPI_OK);
            EXPECT_EQ(turned.header->biWidth, KettoOrientationSwapsSides(pair.first) ? 41 : 37);
            ASSERT_EQ(SpiDibOrient(&turned, pair.then), SPI_OK);
            ASSERT_EQ(turned.header->biWidth, 37);
            ASSERT_EQ(turned.height, 41);
            for (int32_t y = 0; y < 41; y++)
                ASSERT_EQ(std::memcmp(SpiDibRow(&turned, y), SpiDibRow(&stored, y), used), 0)
                    << "row " << y;
            SpiDibDiscard(&turned);
        }
        SpiDibDiscard(&stored);
    }
}

// An EXIF block: the TIFF header in either byte order, then one directory of the given
// entries (tag, type, count, value in the entry's first two bytes) at offset 8.
std::vector<uint8_t> Exif(bool big_endian, std::vector<std::array<uint32_t, 4>> entries,
                          bool named = false)
{
    std::vector<uint8_t> bytes;
    auto put = [&](uint32_t value, int size) {
        for (int i = 0; i < size; i++)
            bytes.push_back(uint8_t(value >> (big_endian ? 8 * (size - 1 - i) : 8 * i)));
    };
    if (named)
        bytes.insert(bytes.end(), {'E', 'x', 'i', 'f', 0, 0});
    bytes.insert(bytes.end(), {uint8_t(big_endian ? 'M' : 'I'), uint8_t(big_endian ? 'M' : 'I')});
    put(42, 2);
    put(8, 4);
    put(uint32_t(entries.size()), 2);
    for (const auto &e : entries) {
        put(e[0], 2);
        put(e[1], 2);
        put(e[2], 4);
        put(e[3], 2);
        put(0, 2);
    }
    put(0, 4); // no next directory
    return bytes;
}

TEST(SpiExifOrientation, ReadsOnlyAPlainOrientationOfTheFirstDirectory)
{
    using Entries = std::vector<std::array<uint32_t, 4>>;
    const Entries others = {{0x010F, 2, 4, 0}, {0x0112, 3, 1, 6}, {0x8769, 4, 1, 0}};
    auto moved = [](std::vector<uint8_t> bytes, uint8_t directory) {
        bytes[4] = directory; // little-endian offset of the first directory
        return bytes;
    };
    auto cut = [](std::vector<uint8_t> bytes, size_t size) {
        bytes.resize(size);
        return bytes;
    };
    const struct {
        const char *name;
        std::vector<uint8_t> block;
        int orientation;
    } cases[] = {
        {"little-endian", Exif(false, {{0x0112, 3, 1, 6}}), 6},
        {"big-endian", Exif(true, {{0x0112, 3, 1, 8}}), 8},
        {"after JPEG's name for it", Exif(true, {{0x0112, 3, 1, 3}}, true), 3},
        {"among other tags", Exif(false, others), 6},
        {"every value in range", Exif(false, {{0x0112, 3, 1, 7}}), 7},
        {"no orientation", Exif(false, {{0x010F, 2, 4, 0}}), 1},
        {"no entries", Exif(false, {}), 1},
        {"value 0", Exif(false, {{0x0112, 3, 1, 0}}), 1},
        {"value 9", Exif(true, {{0x0112, 3, 1, 9}}), 1},
        {"a LONG", Exif(false, {{0x0112, 4, 1, 6}}), 1},
        {"two values", Exif(false, {{0x0112, 3, 2, 6}}), 1},
        {"directory past the end", moved(Exif(false, {{0x0112, 3, 1, 6}}), 200), 1},
        {"directory inside the header", moved(Exif(false, {{0x0112, 3, 1, 6}}), 0), 1},
        {"directory whose count is the last byte", moved(Exif(false, {}), 13), 1},
        {"entries cut short", cut(Exif(false, {{0x0112, 3, 1, 6}}), 21), 1},
        {"only the header", cut(Exif(false, {{0x0112, 3, 1, 6}}), 8), 1},
        {"only the name", cut(Exif(false, {}, true), 6), 1},
        {"foreign", {'I', 'I', 43, 0, 8, 0, 0, 0, 0, 0}, 1},
        {"empty", {}, 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // A block of its own on the heap, so that the sanitizer build sees any read past it.
        const std::unique_ptr<uint8_t[]> block(new uint8_t[c.block.size()]);
        std::copy(c.block.begin(), c.block.end(), block.get());
        EXPECT_EQ(SpiExifOrientation(block.get(), c.block.size()), c.orientation);
    }
    EXPECT_EQ(SpiExifOrientation(nullptr, 0), 1);
}

} // namespace
