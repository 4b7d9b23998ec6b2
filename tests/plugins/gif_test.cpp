/*
 * Builds small GIF files with EncodeGif through the Gif helper, sometimes patches header bytes
 * afterwards, then decodes them with PictureInfo and DecodeFile and compares the palette indices
 * or colours against pictures written with Pattern or Drawn. Drawn turns letters into the colours
 * of kColours, which match the entries of kGlobal and kLocal plus black and white, so expected
 * pictures read as rows of letters. The patching helpers rely on the GIF layout: a 6-byte
 * signature, the screen size at bytes 6 to 9, the packed flags at byte 10 and the global table
 * from byte 13.
 */
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "plugin_test_support.h"

namespace plugin_test {
namespace {

// Global table: 0 red, 1 green, 2 blue, 3 grey.
const uint8_t kGlobal[] = {255, 0, 0, 0, 255, 0, 0, 0, 255, 128, 128, 128};
// Local table: 0 yellow, 1 cyan.
const uint8_t kLocal[] = {255, 255, 0, 0, 255, 255};

// r, g, b and '.' are the four global entries, y and c the two local ones, and k and w are the
// black and white that appear where an index has no table entry or the file has no table.
const std::map<char, uint32_t> kColours = {
    {'r', Rgb(255, 0, 0)},   {'g', Rgb(0, 255, 0)},     {'b', Rgb(0, 0, 255)},
    {'.', Rgb(128, 128, 128)}, {'y', Rgb(255, 255, 0)}, {'c', Rgb(0, 255, 255)},
    {'k', Rgb(0, 0, 0)},     {'w', Rgb(255, 255, 255)},
};

// A picture drawn as rows of colour letters separated by '/'.
std::vector<uint32_t> Drawn(const std::string &rows)
{
    std::vector<uint32_t> pixels;
    // A letter other than '/' that is missing from kColours makes at() throw, so a mistyped
    // expectation fails instead of matching by chance.
    for (char c : rows)
        if (c != '/')
            pixels.push_back(kColours.at(c));
    return pixels;
}

std::vector<uint8_t> Pattern(int width, int height, int colours)
{
    std::vector<uint8_t> pixels;
    // Each row is shifted by 3, so a 5x3 picture with 4 colours reads 0 1 2 3 0 / 3 0 1 2 3 / 2 3
    // 0 1 2, which is "rgb.r/.rgb./b.rgb" in kGlobal.
    for (int y = 0; y < height; y++)
        for (int x = 0; x < width; x++)
            pixels.push_back(uint8_t((x + 3 * y) % colours));
    return pixels;
}

GifFrameFixture Frame(int left, int top, int width, int height, const std::vector<uint8_t> &pixels)
{
    // The fixture keeps only a pointer to the vector's data, so the vector must outlive the
    // encoding; interlacing and transparency are set on the returned fixture by the tests that
    // need them.
    return GifFrameFixture{left, top, width, height, 0, nullptr, 0, pixels.data(), -1};
}

Bytes Gif(int width, int height, const std::vector<GifFrameFixture> &frames, int background = 3,
          int gif89 = 1, const uint8_t *global = kGlobal, int global_size = 4)
{
    EncodedFile file;
    // By default the background is index 3 (grey), the file is GIF89a and the global table holds
    // the four entries of kGlobal.
    int ok = EncodeGif(width, height, gif89, global, global_size, background, frames.data(),
                       int(frames.size()), &file);
    return Take(file, ok);
}

void SetScreenSize(Bytes &gif, int width, int height)
{
    // Both sizes are little-endian 16-bit values; only the header changes, so frames keep the
    // positions they were encoded with, which is how the tests push frames past the screen.
    gif[6] = uint8_t(width);
    gif[7] = uint8_t(width >> 8);
    gif[8] = uint8_t(height);
    gif[9] = uint8_t(height >> 8);
}

void DropGlobalTable(Bytes &gif)
{
    ASSERT_TRUE(gif[10] & 0x80);
    // The low three bits N give 2^(N+1) entries of 3 bytes each: the four-entry kGlobal has N = 1
    // and takes 3 << 2 = 12 bytes.
    size_t size = 3u << ((gif[10] & 7) + 1);
    gif.erase(gif.begin() + 13, gif.begin() + 13 + long(size));
    // The flag is cleared once the bytes are gone, so the header no longer announces a table that
    // the file lacks.
    gif[10] &= 0x7F;
}

TEST(GifModule, DecodesBothVersionsAsEightBitPictureOfTheScreen)
{
    const auto pixels = Pattern(5, 3, 4);
    for (int gif89 : {0, 1}) {
        SCOPED_TRACE(gif89 ? "GIF89a" : "GIF87a");
        const Bytes gif = Gif(5, 3, {Frame(0, 0, 5, 3, pixels)}, 3, gif89);
        ASSERT_EQ(std::string(gif.begin(), gif.begin() + 6), gif89 ? "GIF89a" : "GIF87a");

        const Info info = PictureInfo(GifModule(), gif);
        ASSERT_EQ(info.result, SPI_OK);
        EXPECT_EQ(info.width, 5);
        EXPECT_EQ(info.height, 3);
        EXPECT_EQ(info.depth, 8);
        EXPECT_EQ(info.text, nullptr);

        const Picture picture = DecodeFile(GifModule(), gif);
        ASSERT_EQ(picture.result, SPI_OK);
        EXPECT_EQ(picture.bit_count, 8);
        EXPECT_EQ(picture.indices, pixels);
        EXPECT_EQ(picture.rgb, Drawn("rgb.r/.rgb./b.rgb"));
        // Entries past the file's table are black, so no index can show stray colours.
        EXPECT_EQ(picture.palette[4], 0u);
        EXPECT_EQ(picture.palette[255], 0u);
    }
}

TEST(GifModule, DeinterlacesEveryPass)
{
    // Thirteen rows give each of the four passes some rows, the last ones partly filled.
    const auto pixels = Pattern(3, 13, 4);
    GifFrameFixture frame = Frame(0, 0, 3, 13, pixels);
    frame.interlaced = 1;
    const Picture picture = DecodeFile(GifModule(), Gif(3, 13, {frame}));
    ASSERT_EQ(picture.result, SPI_OK);
    EXPECT_EQ(picture.indices, pixels);
}

TEST(GifModule, TakesTheFirstFrameOfAnAnimation)
{
    const auto first = Pattern(4, 2, 4);
    // Every pixel of the second frame is index 2, unlike the pattern, so decoding the wrong frame
    // shows in the indices.
    const std::vector<uint8_t> second(8, 2);
    const Picture picture =
        DecodeFile(GifModule(), Gif(4, 2, {Frame(0, 0, 4, 2, first), Frame(0, 0, 4, 2, second)}));
    ASSERT_EQ(picture.result, SPI_OK);
    EXPECT_EQ(picture.indices, first);
}

TEST(GifModule, TransparentIndexKeepsItsPaletteColour)
{
    const auto pixels = Pattern(4, 2, 4);
    GifFrameFixture frame = Frame(0, 0, 4, 2, pixels);
    frame.transparent = 0;
    // Pixels of index 0 still come out red in rgb; the transparent index is neither dropped nor
    // recoloured.
    const Picture picture = DecodeFile(GifModule(), Gif(4, 2, {frame}));
    ASSERT_EQ(picture.result, SPI_OK);
    EXPECT_EQ(picture.indices, pixels);
    EXPECT_EQ(picture.rgb, Drawn("rgb./.rgb"));
}

struct Composition {
    const char *name;
    Bytes file;
    std::vector<uint32_t> expected;
};

std::vector<Composition> Compositions()
{
    const std::vector<uint8_t> blue(4, 2), cyan(4, 1), corner = {0, 1, 2, 3},
                               bilevel = {0, 1, 1, 0}, big = Pattern(4, 4, 4);
    std::vector<Composition> cases;

    cases.push_back({"frame inside the screen, background from the global table",
                     Gif(4, 3, {Frame(1, 1, 2, 2, blue)}), Drawn("..../.bb./.bb.")});

    // The frame uses local cyan (index 1) while background index 1 points to global green, so the
    // output needs colours from both tables: "ggcc".
    GifFrameFixture local = Frame(2, 0, 2, 2, cyan);
    local.local_rgb = kLocal;
    local.local_size = 2;
    cases.push_back({"frame with a local table gets the background colour added",
                     Gif(4, 2, {local}, 1), Drawn("ggcc/ggcc")});

    // A full local table without the background colour (red): its nearest entry stands in.
    std::vector<uint8_t> full_table(256 * 3, 250);
    // Entry 0 is (200,0,0) and all others are (250,250,250); the background is global red and the
    // table has no free slot, so the uncovered pixel takes the nearest entry, (200,0,0).
    full_table[0] = 200, full_table[1] = 0, full_table[2] = 0;
    GifFrameFixture crowded = Frame(0, 0, 1, 1, cyan);
    crowded.local_rgb = full_table.data();
    crowded.local_size = 256;
    cases.push_back({"full local table uses the nearest colour", Gif(2, 1, {crowded}, 0),
                     {Rgb(250, 250, 250), Rgb(200, 0, 0)}});

    cases.push_back({"background index past the global table is black",
                     Gif(3, 1, {Frame(0, 0, 1, 1, blue)}, 7), Drawn("bkk")});

    // Only the frame's first row and first two columns fall inside the 4x3 screen, at row 2,
    // columns 2 and 3, holding indices 0 and 1: red and green.
    Bytes clipped = Gif(6, 6, {Frame(2, 2, 4, 4, big)});
    SetScreenSize(clipped, 4, 3);
    cases.push_back(
        {"frame reaching past the screen is clipped", clipped, Drawn("..../..../..rg")});

    Bytes outside = Gif(6, 6, {Frame(4, 4, 2, 2, corner)});
    SetScreenSize(outside, 4, 2);
    cases.push_back(
        {"frame outside the screen leaves only background", outside, Drawn("..../....")});

    Bytes bare = Gif(4, 1, {Frame(0, 0, 4, 1, bilevel)}, 0, 1, kGlobal, 2);
    DropGlobalTable(bare);
    cases.push_back({"no colour table at all: black and white", bare, Drawn("kwwk")});

    // The frame uses only the first two indices, 0 and 1 (black and white), yet background index 1
    // still gives black, hence "kkw".
    Bytes bare_partial = Gif(3, 1, {Frame(1, 0, 2, 1, bilevel)}, 1, 1, kGlobal, 2);
    DropGlobalTable(bare_partial);
    cases.push_back({"no colour table: the background is black", bare_partial, Drawn("kkw")});
    return cases;
}

TEST(GifModule, ComposesTheFirstFrameOnTheScreen)
{
    for (const Composition &c : Compositions()) {
        SCOPED_TRACE(c.name);
        const Picture picture = DecodeFile(GifModule(), c.file);
        ASSERT_EQ(picture.result, SPI_OK);
        EXPECT_EQ(picture.rgb, c.expected);
    }
}

TEST(GifModule, RefusesFilesWithoutAPicture)
{
    const auto pixels = Pattern(2, 2, 4);
    Bytes no_frame = Gif(2, 2, {});
    Bytes empty_screen = Gif(2, 2, {Frame(0, 0, 2, 2, pixels)});
    SetScreenSize(empty_screen, 0, 0);
    Bytes huge_screen = Gif(2, 2, {Frame(0, 0, 2, 2, pixels)});
    SetScreenSize(huge_screen, 65535, 65535);
    Bytes huge_frame = Gif(2, 2, {Frame(0, 0, 2, 2, pixels)});
    // The image descriptor follows the 13-byte header, the table and the control extension.
    const size_t descriptor = 13 + sizeof kGlobal;
    ASSERT_EQ(huge_frame[descriptor], ',');
    // Bytes 5 to 8 after the ',' are the frame's width and height; setting them to 0xFFFF leaves
    // the screen valid, so only decoding refuses the file.
    for (size_t i : {descriptor + 5, descriptor + 6, descriptor + 7, descriptor + 8})
        huge_frame[i] = 0xFF;
    Bytes not_gif = Gif(2, 2, {Frame(0, 0, 2, 2, pixels)});
    not_gif[4] = '8'; // "GIF88a"

    const struct {
        const char *name;
        const Bytes &file;
        bool info_fails;
        const Answer &answer;
    } cases[] = {
        {"no frame", no_frame, false, kNoFrame},
        {"screen of zero size", empty_screen, true, kBadDimensions},
        {"screen beyond the size limit", huge_screen, true, kTooLarge},
        {"frame beyond the size limit", huge_frame, false, kFrameTooLarge},
        {"unknown version", not_gif, true, kNotMySignature},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Cases whose info_fails is false are refused only once a frame is read, so the info call
        // still succeeds for them.
        EXPECT_EQ(PictureInfo(GifModule(), c.file).answer(), c.info_fails ? c.answer : kDecoded);
        EXPECT_EQ(DecodeFile(GifModule(), c.file).answer(), c.answer);
    }
}

} // namespace
} // namespace plugin_test
