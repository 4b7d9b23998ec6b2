#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>

#include "plugin_test_support.h"

namespace plugin_test {
namespace {

// Smooth ramps with a little texture, so that every channel differs and chroma subsampling has
// something to smooth.
std::vector<uint8_t> Samples(int width, int height, int components)
{
    std::vector<uint8_t> samples;
    for (int y = 0; y < height; y++)
        for (int x = 0; x < width; x++)
            for (int c = 0; c < components; c++)
                samples.push_back(
                    uint8_t((x * 255 / width + y * 37 + c * 90 + (x * y) % 7) & 0xFF));
    return samples;
}

Bytes Jpeg(JpegFixture fixture, const std::vector<uint8_t> &pixels)
{
    fixture.pixels = pixels.data();
    if (fixture.quality == 0)
        fixture.quality = 90;
    EncodedFile file;
    int ok = EncodeJpeg(&fixture, &file);
    return Take(file, ok);
}

// The module must deliver exactly what libjpeg itself decodes, in the DIB's layout.
void ExpectMatchesReference(const Bytes &jpeg)
{
    int width = 0, height = 0, components = 0;
    uint8_t *reference = nullptr;
    ASSERT_TRUE(DecodeJpegReference(jpeg.data(), jpeg.size(), &width, &height, &components,
                                    &reference));
    std::vector<uint32_t> expected;
    for (int i = 0; i < width * height; i++) {
        const uint8_t *p = reference + size_t(i) * size_t(components);
        expected.push_back(components == 1 ? Rgb(p[0], p[0], p[0]) : Rgb(p[0], p[1], p[2]));
    }
    free(reference);

    const Info info = PictureInfo(JpegModule(), jpeg);
    ASSERT_EQ(info.result, SPI_OK);
    EXPECT_EQ(info.width, width);
    EXPECT_EQ(info.height, height);
    EXPECT_EQ(info.depth, components == 1 ? 8 : 24);
    EXPECT_EQ(info.text, nullptr);

    const Picture picture = DecodeFile(JpegModule(), jpeg);
    ASSERT_EQ(picture.result, SPI_OK);
    EXPECT_EQ(picture.width, width);
    EXPECT_EQ(picture.height, height);
    EXPECT_EQ(picture.bit_count, components == 1 ? 8 : 24);
    if (components == 1) {
        for (int i = 0; i < 256; i++)
            ASSERT_EQ(picture.palette[size_t(i)], Rgb(uint8_t(i), uint8_t(i), uint8_t(i)));
    }
    EXPECT_EQ(picture.rgb, expected);
}

TEST(JpegModule, DecodesLikeTheReference)
{
    // Odd sizes leave partial MCUs and padded rows.
    const struct {
        const char *name;
        int width, height, components, progressive, arithmetic;
    } cases[] = {
        {"grey baseline", 17, 9, 1, 0, 0},
        {"colour baseline", 17, 9, 3, 0, 0},
        {"grey progressive", 8, 8, 1, 1, 0},
        {"colour progressive", 33, 20, 3, 1, 0},
        {"colour arithmetic-coded", 10, 6, 3, 0, 1},
        {"one pixel", 1, 1, 3, 0, 0},
        // Every row starts on a 16-byte boundary, where the library's output is taken aside.
        {"colour, rows of 16-byte multiples", 64, 5, 3, 0, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        JpegFixture fixture{};
        fixture.width = c.width;
        fixture.height = c.height;
        fixture.components = c.components;
        fixture.progressive = c.progressive;
        fixture.arithmetic = c.arithmetic;
        ExpectMatchesReference(Jpeg(fixture, Samples(c.width, c.height, c.components)));
    }
}

// The stored picture as libjpeg decodes it.
Picture ReferencePicture(const Bytes &jpeg)
{
    Picture picture;
    int components = 0;
    uint8_t *pixels = nullptr;
    EXPECT_TRUE(DecodeJpegReference(jpeg.data(), jpeg.size(), &picture.width, &picture.height,
                                    &components, &pixels));
    for (int i = 0; pixels && i < picture.width * picture.height; i++) {
        const uint8_t *p = pixels + size_t(i) * size_t(components);
        picture.rgb.push_back(components == 1 ? Rgb(p[0], p[0], p[0]) : Rgb(p[0], p[1], p[2]));
    }
    free(pixels);
    return picture;
}

// The EXIF block's Orientation shows the picture upright: exactly the stored picture as libjpeg
// decodes it, turned, and with the size told as shown. Only an APP1 segment named "Exif"
// counts; XMP shares the marker.
TEST(JpegModule, ShowsThePictureUprightAsItsExifOrientationSays)
{
    Bytes xmp = {'h', 't', 't', 'p', ':', '/', '/', 'n', 's', '.', 'a', 'd', 'o', 'b', 'e',
                 '.', 'c', 'o', 'm', '/', 'x', 'a', 'p', '/', '1', '.', '0', '/', 0};
    const Bytes block = ExifBlock(6);
    xmp.insert(xmp.end(), block.begin(), block.end());
    struct Case {
        std::string name;
        int components;
        Bytes app1;
        int orientation;
    };
    std::vector<Case> cases;
    for (int orientation = 1; orientation <= 8; orientation++)
        cases.push_back({"orientation " + std::to_string(orientation), 3,
                         ExifBlock(orientation, orientation % 2 == 0, true), orientation});
    cases.push_back({"grey, orientation 8", 1, ExifBlock(8, false, true), 8});
    cases.push_back({"a value outside 1 to 8", 3, ExifBlock(9, false, true), 1});
    cases.push_back({"orientation in an XMP segment", 3, xmp, 1});
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        JpegFixture fixture{};
        fixture.width = 21;
        fixture.height = 10;
        fixture.components = c.components;
        fixture.app1 = c.app1.data();
        fixture.app1_size = c.app1.size();
        const Bytes jpeg = Jpeg(fixture, Samples(21, 10, c.components));
        const Picture shown = Turned(ReferencePicture(jpeg), c.orientation);
        const Info info = PictureInfo(JpegModule(), jpeg);
        ASSERT_EQ(info.result, SPI_OK);
        EXPECT_EQ(info.width, shown.width);
        EXPECT_EQ(info.height, shown.height);
        const Picture picture = DecodeFile(JpegModule(), jpeg);
        ASSERT_EQ(picture.result, SPI_OK);
        EXPECT_EQ(picture.width, shown.width);
        EXPECT_EQ(picture.bit_count, c.components == 1 ? 8 : 24);
        EXPECT_EQ(picture.rgb, shown.rgb);
    }
}

TEST(JpegModule, ConvertsCmykToRgb)
{
    // Left half red ink (magenta and yellow), right half blue ink (cyan and magenta), each
    // flat over whole blocks so that compression barely touches them.
    const int width = 32, height = 16;
    const uint8_t red_ink[] = {0, 255, 255, 0}, blue_ink[] = {255, 255, 0, 0};
    for (int marker : {0, 1, 2}) {
        SCOPED_TRACE(marker == 0 ? "CMYK" : marker == 1 ? "Adobe CMYK" : "Adobe YCCK");
        std::vector<uint8_t> samples;
        for (int y = 0; y < height; y++)
            for (int x = 0; x < width; x++)
                for (int c = 0; c < 4; c++) {
                    uint8_t ink = x < width / 2 ? red_ink[c] : blue_ink[c];
                    // Adobe files store the complement of the ink amount.
                    samples.push_back(marker ? uint8_t(255 - ink) : ink);
                }
        JpegFixture fixture{};
        fixture.width = width;
        fixture.height = height;
        fixture.components = 4;
        fixture.adobe_marker = marker;
        fixture.quality = 100;
        const Bytes jpeg = Jpeg(fixture, samples);

        const Info info = PictureInfo(JpegModule(), jpeg);
        ASSERT_EQ(info.result, SPI_OK);
        EXPECT_EQ(info.depth, 24);
        const Picture picture = DecodeFile(JpegModule(), jpeg);
        ASSERT_EQ(picture.result, SPI_OK);
        ASSERT_EQ(picture.bit_count, 24);
        EXPECT_LE(ChannelDistance(picture.rgb[8 * width + 4], Rgb(255, 0, 0)), 4);
        EXPECT_LE(ChannelDistance(picture.rgb[8 * width + 27], Rgb(0, 0, 255)), 4);
    }
}

TEST(JpegModule, BoundsTheNumberOfProgressiveScans)
{
    const std::vector<uint8_t> grey = Samples(16, 16, 1);
    JpegFixture fixture{};
    fixture.width = 16;
    fixture.height = 16;
    fixture.components = 1;

    fixture.refinements = 3; // 253 scans: an unusual but honest file
    ExpectMatchesReference(Jpeg(fixture, grey));

    fixture.refinements = 8; // 568 scans
    const Bytes excessive = Jpeg(fixture, grey);
    EXPECT_EQ(DecodeFile(JpegModule(), excessive).answer(), kTooManyScans);
}

// Where a frame header starts: the marker of the given frame type.
size_t FrameHeader(const Bytes &jpeg, uint8_t type)
{
    const uint8_t marker[] = {0xFF, type};
    const auto at = std::search(jpeg.begin(), jpeg.end(), marker, marker + 2);
    EXPECT_NE(at, jpeg.end());
    return size_t(at - jpeg.begin());
}

// Pictures the program's limit allows but libjpeg will not decode are too large, not damaged.
TEST(JpegModule, PicturesBeyondTheLibrarysOwnLimitsAreTooLarge)
{
    JpegFixture fixture{};
    fixture.width = 16;
    fixture.height = 16;
    fixture.components = 3;
    Bytes wide = Jpeg(fixture, Samples(16, 16, 3));
    // Wider than the 65500 pixels libjpeg allows a side.
    const size_t baseline = FrameHeader(wide, 0xC0);
    wide[baseline + 7] = wide[baseline + 8] = 0xFF;

    fixture.progressive = 1;
    Bytes deep = Jpeg(fixture, Samples(16, 16, 3));
    // 16384 pixels square, the largest picture the program allows, with every colour sampled
    // in full: a progressive picture's coefficients are then more than the memory libjpeg is
    // given, and it refuses before allocating them.
    const size_t progressive = FrameHeader(deep, 0xC2);
    deep[progressive + 5] = deep[progressive + 7] = 0x40;
    deep[progressive + 6] = deep[progressive + 8] = 0;
    for (int c = 0; c < 3; c++)
        deep[progressive + 11 + 3 * size_t(c)] = 0x11;

    const struct {
        const char *name;
        const Bytes &file;
        const Answer &info, &picture;
    } cases[] = {
        {"side over the library's limit", wide, kTooLarge, kTooLarge},
        {"coefficients over the library's memory", deep, kDecoded, kTooLarge},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(PictureInfo(JpegModule(), c.file).answer(), c.info);
        EXPECT_EQ(DecodeFile(JpegModule(), c.file).answer(), c.picture);
    }
}

} // namespace
} // namespace plugin_test
