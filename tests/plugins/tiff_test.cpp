#include <gtest/gtest.h>

#include <tiffio.h>

#include <cstdlib>
#include <cstring>

#include "plugin_test_support.h"

namespace plugin_test {
namespace {

struct TiffKind {
    const char *name;
    int photometric, samples, bits, alpha, compression, planar, tile, rows_per_strip;
    int big_endian = 0, big_tiff = 0;
    int unspecified = 0; // the extra sample is marked unspecified rather than alpha
};

struct TiffImage {
    TiffFixture fixture{};
    std::vector<uint8_t> samples;
    std::vector<uint16_t> palette;
};

// Deterministic samples over the whole range of the depth; alpha samples favour both ends,
// and associated (premultiplied) colours never exceed their alpha.
TiffImage Make(const TiffKind &kind, int width = 37, int height = 23)
{
    TiffImage image;
    const size_t row_bytes = (size_t(width) * kind.samples * kind.bits + 7) / 8;
    image.samples.assign(row_bytes * height, 0);
    uint32_t state = 99u + uint32_t(kind.photometric * 31 + kind.bits * 7 + kind.samples);
    auto next = [&state] {
        state = state * 1103515245u + 12345u;
        return (state >> 8) & 0xFFFF;
    };
    const bool extra = kind.alpha || kind.unspecified;
    for (int y = 0; y < height; y++) {
        uint8_t *row = image.samples.data() + size_t(y) * row_bytes;
        for (int x = 0; x < width; x++) {
            uint32_t alpha = 0xFFFF;
            if (extra)
                alpha = (x + y) % 3 == 0 ? 0 : (x + y) % 3 == 1 ? 0xFFFF : next();
            for (int s = 0; s < kind.samples; s++) {
                uint32_t v = next();
                const bool is_alpha = extra && s == kind.samples - 1;
                if (is_alpha)
                    v = alpha;
                else if (kind.alpha == EXTRASAMPLE_ASSOCALPHA)
                    v = v * alpha / 0xFFFF;
                const size_t index = size_t(x) * kind.samples + s;
                if (kind.bits == 16) {
                    const uint16_t sample = uint16_t(v);
                    std::memcpy(row + 2 * index, &sample, 2);
                } else if (kind.bits == 8) {
                    row[index] = uint8_t(v >> 8);
                } else {
                    const int per_byte = 8 / kind.bits;
                    const int shift = 8 - kind.bits * int(index % per_byte + 1);
                    row[index / per_byte] |= uint8_t((v >> (16 - kind.bits)) << shift);
                }
            }
        }
    }
    if (kind.photometric == PHOTOMETRIC_PALETTE) {
        const size_t n = size_t(1) << kind.bits;
        for (int c = 0; c < 3; c++)
            for (size_t i = 0; i < n; i++)
                image.palette.push_back(uint16_t((i * 37 + c * 101) % 256 * 257));
    }
    TiffFixture &f = image.fixture;
    f.width = width;
    f.height = height;
    f.samples_per_pixel = kind.samples;
    f.bits_per_sample = kind.bits;
    f.photometric = kind.photometric;
    f.extra_alpha = kind.alpha;
    f.extra_unspecified = kind.unspecified;
    f.compression = kind.compression;
    f.planar = kind.planar;
    f.tile_size = kind.tile;
    f.rows_per_strip = kind.rows_per_strip;
    f.big_endian = kind.big_endian;
    f.big_tiff = kind.big_tiff;
    f.palette = image.palette.empty() ? nullptr : image.palette.data();
    f.samples = image.samples.data();
    f.row_bytes = row_bytes;
    return image;
}

Bytes Encode(const TiffImage &image)
{
    EncodedFile file;
    int ok = EncodeTiff(&image.fixture, &file);
    return Take(file, ok);
}

// libtiff's own decoding of the first page of a picture without alpha.
std::vector<uint32_t> Reference(const Bytes &tiff)
{
    int width = 0, height = 0;
    uint32_t *abgr = nullptr;
    EXPECT_TRUE(DecodeTiffReference(tiff.data(), tiff.size(), &width, &height, &abgr));
    std::vector<uint32_t> pixels;
    for (int i = 0; abgr && i < width * height; i++) {
        EXPECT_EQ(abgr[i] >> 24, 255u) << "pixel " << i << " is not opaque";
        pixels.push_back(Rgb(uint8_t(abgr[i]), uint8_t(abgr[i] >> 8), uint8_t(abgr[i] >> 16)));
    }
    free(abgr);
    return pixels;
}

// The first page's samples as libtiff reads them, made straight 8-bit colour and alpha.
Picture SamplesReference(const Bytes &tiff)
{
    Picture reference;
    int has_alpha = 0;
    uint8_t *bgra = nullptr;
    EXPECT_TRUE(DecodeTiffSamplesReference(tiff.data(), tiff.size(), &reference.width,
                                           &reference.height, &has_alpha, &bgra));
    for (int i = 0; bgra && i < reference.width * reference.height; i++) {
        const uint8_t *p = bgra + 4 * i;
        reference.rgb.push_back(Rgb(p[2], p[1], p[0]));
        if (has_alpha)
            reference.alpha.push_back(p[3]);
    }
    free(bgra);
    return reference;
}

const TiffKind kKinds[] = {
    {"bilevel, fax group 4", PHOTOMETRIC_MINISWHITE, 1, 1, 0, COMPRESSION_CCITTFAX4, 1, 0, 0},
    {"bilevel, uncompressed", PHOTOMETRIC_MINISBLACK, 1, 1, 0, COMPRESSION_NONE, 1, 0, 5},
    {"grey 4-bit, PackBits", PHOTOMETRIC_MINISBLACK, 1, 4, 0, COMPRESSION_PACKBITS, 1, 0, 4},
    {"grey 8-bit, LZW", PHOTOMETRIC_MINISBLACK, 1, 8, 0, COMPRESSION_LZW, 1, 0, 7},
    {"grey 16-bit, Deflate", PHOTOMETRIC_MINISBLACK, 1, 16, 0, COMPRESSION_ADOBE_DEFLATE, 1, 0, 0},
    {"palette 4-bit", PHOTOMETRIC_PALETTE, 1, 4, 0, COMPRESSION_NONE, 1, 0, 0},
    {"palette 8-bit, LZW", PHOTOMETRIC_PALETTE, 1, 8, 0, COMPRESSION_LZW, 1, 0, 3},
    {"RGB 8-bit, strips", PHOTOMETRIC_RGB, 3, 8, 0, COMPRESSION_NONE, 1, 0, 3},
    {"RGB 8-bit, LZW tiles", PHOTOMETRIC_RGB, 3, 8, 0, COMPRESSION_LZW, 1, 16, 0},
    {"RGB 8-bit, planes", PHOTOMETRIC_RGB, 3, 8, 0, COMPRESSION_LZW, 2, 0, 5},
    {"RGB 8-bit, planes in tiles", PHOTOMETRIC_RGB, 3, 8, 0, COMPRESSION_NONE, 2, 16, 0},
    {"RGB 16-bit, Deflate tiles", PHOTOMETRIC_RGB, 3, 16, 0, COMPRESSION_ADOBE_DEFLATE, 1, 32, 0},
    {"RGB 8-bit, JPEG", PHOTOMETRIC_RGB, 3, 8, 0, COMPRESSION_JPEG, 1, 0, 16},
    {"RGB 8-bit, ZSTD", PHOTOMETRIC_RGB, 3, 8, 0, COMPRESSION_ZSTD, 1, 0, 8},
    {"CMYK 8-bit", PHOTOMETRIC_SEPARATED, 4, 8, 0, COMPRESSION_LZW, 1, 0, 0},
    {"RGB 8-bit, big-endian", PHOTOMETRIC_RGB, 3, 8, 0, COMPRESSION_PACKBITS, 1, 0, 2, 1, 0},
    {"RGB 16-bit, big-endian BigTIFF", PHOTOMETRIC_RGB, 3, 16, 0, COMPRESSION_LZW, 1, 0, 4, 1, 1},
    {"grey 8-bit, BigTIFF tiles", PHOTOMETRIC_MINISBLACK, 1, 8, 0, COMPRESSION_NONE, 1, 16, 0, 0,
     1},
    // The interface takes this sample for premultiplied alpha; it is not alpha at all.
    {"RGB and a fourth sample marked unspecified", PHOTOMETRIC_RGB, 4, 8, 0, COMPRESSION_LZW, 1,
     0, 5, 0, 0, 1},
    {"RGB and a fourth sample marked unspecified, planes", PHOTOMETRIC_RGB, 4, 16, 0,
     COMPRESSION_NONE, 2, 0, 0, 0, 0, 1},
    {"grey and a second sample marked unspecified", PHOTOMETRIC_MINISBLACK, 2, 8, 0,
     COMPRESSION_NONE, 1, 0, 0, 0, 0, 1},
};

// The kinds with alpha, among them those that common programs write: grey with unassociated
// alpha, RGBA with unassociated and with associated alpha, at 8 and 16 bits.
const TiffKind kAlphaKinds[] = {
    {"grey and alpha 8-bit", PHOTOMETRIC_MINISBLACK, 2, 8, EXTRASAMPLE_UNASSALPHA,
     COMPRESSION_NONE, 1, 0, 0},
    {"grey and associated alpha 8-bit", PHOTOMETRIC_MINISBLACK, 2, 8, EXTRASAMPLE_ASSOCALPHA,
     COMPRESSION_LZW, 1, 0, 4},
    {"grey and alpha 16-bit", PHOTOMETRIC_MINISBLACK, 2, 16, EXTRASAMPLE_UNASSALPHA,
     COMPRESSION_ADOBE_DEFLATE, 1, 0, 0},
    {"grey and alpha 8-bit, planes", PHOTOMETRIC_MINISBLACK, 2, 8, EXTRASAMPLE_UNASSALPHA,
     COMPRESSION_NONE, 2, 0, 5},
    {"white-is-zero grey and alpha 16-bit, planes in tiles", PHOTOMETRIC_MINISWHITE, 2, 16,
     EXTRASAMPLE_ASSOCALPHA, COMPRESSION_NONE, 2, 16, 0},
    {"RGBA 8-bit unassociated", PHOTOMETRIC_RGB, 4, 8, EXTRASAMPLE_UNASSALPHA, COMPRESSION_LZW,
     1, 0, 6},
    {"RGBA 8-bit associated", PHOTOMETRIC_RGB, 4, 8, EXTRASAMPLE_ASSOCALPHA, COMPRESSION_NONE,
     1, 0, 0},
    {"RGBA 16-bit unassociated, tiles", PHOTOMETRIC_RGB, 4, 16, EXTRASAMPLE_UNASSALPHA,
     COMPRESSION_ADOBE_DEFLATE, 1, 16, 0},
    {"RGBA 16-bit associated, big-endian", PHOTOMETRIC_RGB, 4, 16, EXTRASAMPLE_ASSOCALPHA,
     COMPRESSION_LZW, 1, 0, 7, 1},
    {"RGBA 8-bit unassociated, planes", PHOTOMETRIC_RGB, 4, 8, EXTRASAMPLE_UNASSALPHA,
     COMPRESSION_PACKBITS, 2, 0, 3},
    {"RGBA 16-bit associated, planes in tiles", PHOTOMETRIC_RGB, 4, 16, EXTRASAMPLE_ASSOCALPHA,
     COMPRESSION_ADOBE_DEFLATE, 2, 32, 0},
    {"grey and alpha 8-bit, tiles", PHOTOMETRIC_MINISBLACK, 2, 8, EXTRASAMPLE_UNASSALPHA,
     COMPRESSION_NONE, 1, 16, 0},
    {"grey and alpha 16-bit, tiles", PHOTOMETRIC_MINISBLACK, 2, 16, EXTRASAMPLE_UNASSALPHA,
     COMPRESSION_ADOBE_DEFLATE, 1, 16, 0},
    {"grey and associated alpha 16-bit, big-endian", PHOTOMETRIC_MINISBLACK, 2, 16,
     EXTRASAMPLE_ASSOCALPHA, COMPRESSION_LZW, 1, 0, 6, 1},
    // libtiff reads a fourth RGB sample that no ExtraSamples tag describes as associated alpha.
    {"RGB and an undescribed fourth sample", PHOTOMETRIC_RGB, 4, 8, 0, COMPRESSION_NONE, 1, 0,
     0},
};

TEST(TiffModule, DeliversEveryKindAsTheLibraryDecodesIt)
{
    for (const TiffKind &kind : kKinds) {
        SCOPED_TRACE(kind.name);
        const TiffImage image = Make(kind);
        const Bytes tiff = Encode(image);
        const Info info = PictureInfo(TiffModule(), tiff);
        ASSERT_EQ(info.result, SPI_OK);
        EXPECT_EQ(info.width, 37);
        EXPECT_EQ(info.height, 23);
        EXPECT_EQ(info.depth, 24);
        const std::vector<uint32_t> expected =
            kind.unspecified ? SamplesReference(tiff).rgb : Reference(tiff);
        for (Entry entry : Entries(TiffModule())) {
            SCOPED_TRACE(testing::PrintToString(entry));
            const Picture picture = DecodeFile(TiffModule(), tiff, entry);
            ASSERT_EQ(picture.result, SPI_OK);
            // Asked for alpha, the picture comes in 32 bits, every pixel of it opaque.
            if (entry == Entry::GetPictureAlpha) {
                ASSERT_EQ(picture.bit_count, 32);
                EXPECT_EQ(picture.alpha, std::vector<uint8_t>(expected.size(), 255));
            } else {
                ASSERT_EQ(picture.bit_count, 24);
            }
            ASSERT_EQ(picture.rgb.size(), expected.size());
            EXPECT_EQ(picture.rgb, expected);
            const Picture from_memory =
                Decode(TiffModule(), reinterpret_cast<const char *>(tiff.data()),
                       intptr_t(tiff.size()), SPI_INPUT_MEMORY, entry);
            EXPECT_EQ(from_memory.rgb, expected);
        }
    }
}

// GetPictureAlpha gives the samples libtiff reads, straight, as 32 bits; GetPicture gives that
// picture put over white, byte for byte. The header tells GetPicture's depth.
TEST(TiffModule, HandsOverAlphaAsTheSamplesSay)
{
    for (const TiffKind &kind : kAlphaKinds) {
        SCOPED_TRACE(kind.name);
        const Bytes tiff = Encode(Make(kind));
        EXPECT_EQ(PictureInfo(TiffModule(), tiff).depth, 24);
        const Picture reference = SamplesReference(tiff);
        ASSERT_EQ(reference.alpha.size(), size_t(37 * 23));
        const Picture straight = DecodeFile(TiffModule(), tiff, Entry::GetPictureAlpha);
        ASSERT_EQ(straight.result, SPI_OK);
        EXPECT_EQ(straight.bit_count, 32);
        EXPECT_EQ(straight.rgb, reference.rgb);
        EXPECT_EQ(straight.alpha, reference.alpha);
        const Picture opaque = DecodeFile(TiffModule(), tiff);
        ASSERT_EQ(opaque.result, SPI_OK);
        EXPECT_EQ(opaque.rgb, OverWhite(reference));
        const Picture from_memory =
            Decode(TiffModule(), reinterpret_cast<const char *>(tiff.data()),
                   intptr_t(tiff.size()), SPI_INPUT_MEMORY, Entry::GetPictureAlpha);
        EXPECT_EQ(from_memory.rgb, reference.rgb);
        EXPECT_EQ(from_memory.alpha, reference.alpha);
    }
}

// libtiff 4.5.0's own reading of 16-bit grey tiles takes the wrong samples for the right-most
// column of tiles where it reaches past the picture's right edge; the module gives those
// pictures as the same samples in strips give them.
TEST(TiffModule, SixteenBitGreyTilesGiveWhatStripsGive)
{
    const TiffKind kinds[] = {
        {"grey 16-bit, tiles", PHOTOMETRIC_MINISBLACK, 1, 16, 0, COMPRESSION_NONE, 1, 16, 0},
        {"white-is-zero grey 16-bit, Deflate tiles", PHOTOMETRIC_MINISWHITE, 1, 16, 0,
         COMPRESSION_ADOBE_DEFLATE, 1, 16, 0},
        {"grey 16-bit and an extra sample of ExtraSamples 0, tiles", PHOTOMETRIC_MINISBLACK, 2,
         16, 0, COMPRESSION_LZW, 1, 32, 0, 0, 0, 1},
    };
    for (const TiffKind &kind : kinds) {
        SCOPED_TRACE(kind.name);
        TiffKind in_strips = kind;
        in_strips.tile = 0;
        const std::vector<uint32_t> expected = Reference(Encode(Make(in_strips, 37, 23)));
        const Bytes tiles = Encode(Make(kind, 37, 23));
        for (Entry entry : Entries(TiffModule())) {
            SCOPED_TRACE(testing::PrintToString(entry));
            const Picture picture = DecodeFile(TiffModule(), tiles, entry);
            ASSERT_EQ(picture.result, SPI_OK);
            EXPECT_EQ(picture.rgb, expected);
        }
    }
}

// Every orientation shows the stored picture turned upright, in strips and in tiles, and in
// pictures taller than one decoding band, whose bands must come in the order shown; the record
// tells the size as shown.
TEST(TiffModule, ShowsEveryOrientationUpright)
{
    const struct {
        const char *name;
        TiffKind kind;
        int width, height;
    } layouts[] = {
        {"strips", {"", PHOTOMETRIC_RGB, 3, 8, 0, COMPRESSION_LZW, 1, 0, 5}, 37, 23},
        {"tiles", {"", PHOTOMETRIC_RGB, 3, 8, 0, COMPRESSION_NONE, 1, 16, 0}, 37, 23},
        {"planes", {"", PHOTOMETRIC_RGB, 3, 8, 0, COMPRESSION_PACKBITS, 2, 0, 4}, 37, 23},
        {"strips, several bands", {"", PHOTOMETRIC_RGB, 3, 8, 0, COMPRESSION_LZW, 1, 0, 16},
         300, 400},
        {"tiles, several bands", {"", PHOTOMETRIC_MINISBLACK, 1, 16, 0, COMPRESSION_NONE, 1, 64,
                                  0},
         300, 400},
    };
    for (const auto &layout : layouts) {
        // The reference is read from strips, which libtiff reads right for every kind.
        TiffKind in_strips = layout.kind;
        in_strips.tile = 0;
        Picture stored;
        stored.width = layout.width;
        stored.height = layout.height;
        stored.rgb = Reference(Encode(Make(in_strips, layout.width, layout.height)));
        TiffImage image = Make(layout.kind, layout.width, layout.height);
        for (int orientation = 1; orientation <= 8; orientation++) {
            SCOPED_TRACE(testing::Message() << layout.name << ", orientation " << orientation);
            image.fixture.orientation = orientation;
            const Bytes tiff = Encode(image);
            const Picture shown = Turned(stored, orientation);
            const Info info = PictureInfo(TiffModule(), tiff);
            ASSERT_EQ(info.result, SPI_OK);
            EXPECT_EQ(info.width, shown.width);
            EXPECT_EQ(info.height, shown.height);
            for (Entry entry : Entries(TiffModule())) {
                SCOPED_TRACE(testing::PrintToString(entry));
                const Picture picture = DecodeFile(TiffModule(), tiff, entry);
                ASSERT_EQ(picture.result, SPI_OK);
                EXPECT_EQ(picture.width, shown.width);
                EXPECT_EQ(picture.height, shown.height);
                EXPECT_TRUE(picture.rgb == shown.rgb);
            }
        }
    }
}

// A picture with alpha is turned the same way whether its alpha is kept, when it is read
// whole, or put over white, when it is read in bands.
TEST(TiffModule, ShowsPicturesWithAlphaUprightBothWays)
{
    const TiffKind kind = {"RGBA 8-bit unassociated", PHOTOMETRIC_RGB, 4, 8,
                           EXTRASAMPLE_UNASSALPHA, COMPRESSION_LZW, 1, 0, 16};
    TiffImage image = Make(kind, 300, 400);
    const Picture stored = SamplesReference(Encode(image));
    for (int orientation : {3, 4, 6, 7}) {
        SCOPED_TRACE(testing::Message() << "orientation " << orientation);
        image.fixture.orientation = orientation;
        const Bytes tiff = Encode(image);
        const Picture shown = Turned(stored, orientation);
        const Picture straight = DecodeFile(TiffModule(), tiff, Entry::GetPictureAlpha);
        ASSERT_EQ(straight.result, SPI_OK);
        EXPECT_EQ(straight.width, shown.width);
        EXPECT_TRUE(straight.rgb == shown.rgb);
        EXPECT_TRUE(straight.alpha == shown.alpha);
        const Picture over_white = DecodeFile(TiffModule(), tiff);
        ASSERT_EQ(over_white.result, SPI_OK);
        EXPECT_TRUE(over_white.rgb == OverWhite(shown));
    }
}

// Premultiplied colour may not exceed its alpha, but files break the rule; such colour is as
// bright as straight colour gets, and colour under alpha 0 is black, rather than wrapping.
TEST(TiffModule, PremultipliedColourAboveItsAlphaStaysWhite)
{
    const uint8_t pixels[] = {
        // red, green, blue, alpha
        10, 0, 255, 0,     // colour under no alpha at all
        200, 100, 50, 100, // red above its alpha
        255, 254, 0, 254,  // the brightest colour just above its alpha
        50, 1, 99, 100,    // within the rule: 127.5, 2.55 and 252.45 round to 128, 3 and 252
    };
    TiffFixture fixture{};
    fixture.width = 4;
    fixture.height = 1;
    fixture.samples_per_pixel = 4;
    fixture.bits_per_sample = 8;
    fixture.photometric = PHOTOMETRIC_RGB;
    fixture.extra_alpha = EXTRASAMPLE_ASSOCALPHA;
    fixture.compression = COMPRESSION_NONE;
    fixture.planar = 1;
    fixture.samples = pixels;
    fixture.row_bytes = sizeof pixels;
    EncodedFile file;
    const int ok = EncodeTiff(&fixture, &file);
    const Bytes tiff = Take(file, ok);

    const Picture straight = DecodeFile(TiffModule(), tiff, Entry::GetPictureAlpha);
    ASSERT_EQ(straight.result, SPI_OK);
    EXPECT_EQ(straight.rgb, (std::vector<uint32_t>{Rgb(0, 0, 0), Rgb(255, 255, 128),
                                                   Rgb(255, 255, 0), Rgb(128, 3, 252)}));
    EXPECT_EQ(straight.alpha, (std::vector<uint8_t>{0, 100, 254, 100}));
    EXPECT_EQ(DecodeFile(TiffModule(), tiff).rgb,
              (std::vector<uint32_t>{Rgb(255, 255, 255), Rgb(255, 255, 205), Rgb(255, 255, 1),
                                     Rgb(205, 156, 254)}));
}

// The reference decoder could share a fault with the module, so the plainest kinds are also
// checked against the samples themselves.
TEST(TiffModule, PlainPicturesGiveTheirSamples)
{
    const TiffImage rgb = Make(kKinds[7]);
    const Picture picture = DecodeFile(TiffModule(), Encode(rgb));
    ASSERT_EQ(picture.result, SPI_OK);
    for (size_t i = 0; i < picture.rgb.size(); i++) {
        const uint8_t *s = &rgb.samples[3 * i];
        ASSERT_EQ(picture.rgb[i], Rgb(s[0], s[1], s[2])) << i;
    }

    const TiffImage rgba = Make(kAlphaKinds[5]);
    const Picture over_white = DecodeFile(TiffModule(), Encode(rgba));
    ASSERT_EQ(over_white.result, SPI_OK);
    const Picture straight = DecodeFile(TiffModule(), Encode(rgba), Entry::GetPictureAlpha);
    ASSERT_EQ(straight.result, SPI_OK);
    for (size_t i = 0; i < over_white.rgb.size(); i++) {
        const uint8_t *s = &rgba.samples[4 * i];
        ASSERT_EQ(over_white.rgb[i],
                  Rgb(OverWhite(s[0], s[3]), OverWhite(s[1], s[3]), OverWhite(s[2], s[3])))
            << i;
        ASSERT_EQ(straight.rgb[i], Rgb(s[0], s[1], s[2])) << i;
        ASSERT_EQ(straight.alpha[i], s[3]) << i;
    }
}

TEST(TiffModule, ReadsOnlyTheFirstPage)
{
    // Two pages written one after the other: the second is larger and would show through a
    // reader that took the last directory.
    const TiffImage first = Make(kKinds[7], 9, 5), second = Make(kKinds[3], 30, 30);
    Bytes tiff = Encode(first);
    const Bytes other = Encode(second);
    // Link the first page's directory to the second file's, moved to the end of this one.
    const uint32_t base = uint32_t(tiff.size());
    uint32_t first_ifd, second_ifd;
    std::memcpy(&first_ifd, &tiff[4], 4);
    std::memcpy(&second_ifd, &other[4], 4);
    uint16_t entries;
    std::memcpy(&entries, &tiff[first_ifd], 2);
    // Offsets inside the second file's directory stay as they were, so its pixels are garbage;
    // only the size it claims matters here.
    tiff.insert(tiff.end(), other.begin(), other.end());
    const uint32_t next = base + second_ifd;
    std::memcpy(&tiff[first_ifd + 2 + 12 * size_t(entries)], &next, 4);
    const Info info = PictureInfo(TiffModule(), tiff);
    ASSERT_EQ(info.result, SPI_OK);
    EXPECT_EQ(info.width, 9);
    EXPECT_EQ(info.height, 5);
    EXPECT_EQ(DecodeFile(TiffModule(), tiff).width, 9);
}

// Sets a tag of a little-endian file's first directory to one 32-bit value.
void SetTag(Bytes &tiff, uint16_t tag, uint32_t value)
{
    uint8_t *entry = TiffTagEntry(tiff, tag);
    if (!entry) {
        ADD_FAILURE() << "no tag " << tag;
        return;
    }
    const uint16_t type = 4; // LONG
    const uint32_t count = 1;
    std::memcpy(entry + 2, &type, 2);
    std::memcpy(entry + 4, &count, 4);
    std::memcpy(entry + 8, &value, 4);
}

TEST(TiffModule, RefusesPicturesBeyondTheLimitBeforeAllocating)
{
    const Bytes good = Encode(Make(kKinds[7], 8, 8));
    const struct {
        const char *name;
        uint32_t width, height;
    } cases[] = {
        {"side over the limit", (1u << 20) + 1, 1},
        {"pixel count over the limit", 1u << 15, 1u << 14},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Bytes tiff = good;
        SetTag(tiff, TIFFTAG_IMAGEWIDTH, c.width);
        SetTag(tiff, TIFFTAG_IMAGELENGTH, c.height);
        EXPECT_EQ(PictureInfo(TiffModule(), tiff).answer(), kTooLarge);
        EXPECT_EQ(DecodeFile(TiffModule(), tiff).answer(), kTooLarge);
    }
}

} // namespace
} // namespace plugin_test
