#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include <png.h>
#include <zlib.h>

#include "plugin_test_support.h"

namespace plugin_test {
namespace {

// A PNG described by its samples, with what each pixel must look like once delivered.
struct PngImage {
    int width = 13, height = 11, bit_depth = 8, color_type = PNG_COLOR_TYPE_RGB;
    int interlaced = 0;
    std::vector<uint16_t> samples; // channels per pixel, top row first
    std::vector<uint8_t> palette;  // RGB triples
    std::vector<uint8_t> trns_alpha;
    std::vector<uint16_t> trns_color;
    double gamma = 0;
    Bytes exif; // an eXIf chunk's content, if any
    int exif_after_data = 0;

    int Channels() const
    {
        switch (color_type) {
        case PNG_COLOR_TYPE_GRAY:
        case PNG_COLOR_TYPE_PALETTE:
            return 1;
        case PNG_COLOR_TYPE_GRAY_ALPHA:
            return 2;
        case PNG_COLOR_TYPE_RGB:
            return 3;
        default:
            return 4;
        }
    }
};

// Deterministic samples that cover the whole range of the bit depth. For 16 bits every value
// is an 8-bit level times 257 plus less than half a level, so it has one right 8-bit answer.
PngImage Patterned(int color_type, int bit_depth, int interlaced, int width = 13, int height = 11)
{
    PngImage image;
    image.width = width;
    image.height = height;
    image.color_type = color_type;
    image.bit_depth = bit_depth;
    image.interlaced = interlaced;
    uint32_t state = 12345u + uint32_t(color_type * 100 + bit_depth * 3 + interlaced);
    auto next = [&state] {
        state = state * 1103515245u + 12345u;
        return (state >> 16) & 0x7FFF;
    };
    const int max = color_type == PNG_COLOR_TYPE_PALETTE ? (1 << bit_depth) - 1
                                                         : (1 << std::min(bit_depth, 8)) - 1;
    for (int i = 0; i < width * height * image.Channels(); i++) {
        uint16_t value = uint16_t(next() % (max + 1));
        // Alpha samples favour the fully transparent and fully opaque ends.
        bool alpha = (color_type & PNG_COLOR_MASK_ALPHA) && (i % image.Channels()) ==
                                                                image.Channels() - 1;
        if (alpha && i % 3 == 0)
            value = 0;
        if (alpha && i % 3 == 1)
            value = uint16_t(max);
        if (bit_depth == 16)
            value = uint16_t(value * 257 + next() % 100);
        image.samples.push_back(value);
    }
    if (color_type == PNG_COLOR_TYPE_PALETTE)
        for (int i = 0; i <= max; i++)
            for (int c = 0; c < 3; c++)
                image.palette.push_back(uint8_t(i * 37 + c * 101));
    return image;
}

Bytes Encode(const PngImage &image)
{
    const int channels = image.Channels();
    const size_t row_bytes = (size_t(image.width) * channels * image.bit_depth + 7) / 8;
    std::vector<uint8_t> rows(row_bytes * size_t(image.height), 0);
    for (int y = 0; y < image.height; y++) {
        uint8_t *row = rows.data() + size_t(y) * row_bytes;
        for (int i = 0; i < image.width * channels; i++) {
            uint16_t v = image.samples[size_t(y) * image.width * channels + i];
            if (image.bit_depth == 16) {
                row[2 * i] = uint8_t(v >> 8);
                row[2 * i + 1] = uint8_t(v);
            } else if (image.bit_depth == 8) {
                row[i] = uint8_t(v);
            } else {
                const int per_byte = 8 / image.bit_depth;
                const int shift = 8 - image.bit_depth * (i % per_byte + 1);
                row[i / per_byte] |= uint8_t(v << shift);
            }
        }
    }
    PngFixture fixture{};
    fixture.width = image.width;
    fixture.height = image.height;
    fixture.bit_depth = image.bit_depth;
    fixture.color_type = image.color_type;
    fixture.interlaced = image.interlaced;
    fixture.rows = rows.data();
    fixture.row_bytes = row_bytes;
    fixture.palette_rgb = image.palette.empty() ? nullptr : image.palette.data();
    fixture.palette_size = int(image.palette.size() / 3);
    fixture.trns_alpha = image.trns_alpha.empty() ? nullptr : image.trns_alpha.data();
    fixture.trns_count = int(image.trns_alpha.size());
    fixture.trns_color = image.trns_color.empty() ? nullptr : image.trns_color.data();
    fixture.gamma = image.gamma;
    fixture.exif = image.exif.empty() ? nullptr : image.exif.data();
    fixture.exif_size = image.exif.size();
    fixture.exif_after_data = image.exif_after_data;
    EncodedFile file;
    int ok = EncodePng(&fixture, &file);
    return Take(file, ok);
}

uint8_t To8(uint16_t v, int bit_depth)
{
    if (bit_depth == 16)
        return uint8_t(v / 257);
    return uint8_t(v * 255 / ((1 << bit_depth) - 1));
}

// Each pixel as 8-bit colour and alpha, then over white.
std::vector<uint32_t> Expected(const PngImage &image)
{
    std::vector<uint32_t> pixels;
    const int channels = image.Channels();
    for (int i = 0; i < image.width * image.height; i++) {
        const uint16_t *s = &image.samples[size_t(i) * channels];
        int r, g, b, a = 255;
        if (image.color_type == PNG_COLOR_TYPE_PALETTE) {
            r = image.palette[3 * s[0]], g = image.palette[3 * s[0] + 1],
            b = image.palette[3 * s[0] + 2];
            if (s[0] < image.trns_alpha.size())
                a = image.trns_alpha[s[0]];
        } else if (channels <= 2) {
            r = g = b = To8(s[0], image.bit_depth);
            if (channels == 2)
                a = To8(s[1], image.bit_depth);
            if (!image.trns_color.empty() && s[0] == image.trns_color[0])
                a = 0;
        } else {
            r = To8(s[0], image.bit_depth), g = To8(s[1], image.bit_depth),
            b = To8(s[2], image.bit_depth);
            if (channels == 4)
                a = To8(s[3], image.bit_depth);
            if (!image.trns_color.empty() && s[0] == image.trns_color[0] &&
                s[1] == image.trns_color[1] && s[2] == image.trns_color[2])
                a = 0;
        }
        auto over_white = [a](int c) { return uint8_t((c * a + 255 * (255 - a) + 127) / 255); };
        pixels.push_back(Rgb(over_white(r), over_white(g), over_white(b)));
    }
    return pixels;
}

// GetPictureAlpha gives libpng's own straight decoding: as 32 bits where the file has an alpha
// channel or a tRNS chunk, and where it has neither as the same 24 bits GetPicture gives.
// GetPicture gives the straight picture put over white, byte for byte.
void ExpectAlphaHandedOver(const Bytes &png)
{
    int width = 0, height = 0, has_alpha = 0;
    uint8_t *bgra = nullptr;
    ASSERT_TRUE(DecodePngReference(png.data(), png.size(), &width, &height, &has_alpha, &bgra));
    std::vector<uint32_t> colours;
    std::vector<uint8_t> alpha;
    for (int i = 0; i < width * height; i++) {
        colours.push_back(Rgb(bgra[4 * i + 2], bgra[4 * i + 1], bgra[4 * i]));
        alpha.push_back(bgra[4 * i + 3]);
    }
    free(bgra);

    const Picture straight = DecodeFile(PngModule(), png, Entry::GetPictureAlpha);
    ASSERT_EQ(straight.result, SPI_OK);
    const Picture opaque = DecodeFile(PngModule(), png);
    ASSERT_EQ(opaque.result, SPI_OK);
    EXPECT_EQ(straight.rgb, colours);
    if (has_alpha) {
        EXPECT_EQ(straight.bit_count, 32);
        EXPECT_EQ(straight.alpha, alpha);
    } else {
        EXPECT_EQ(straight.bit_count, 24);
        EXPECT_EQ(straight.rgb, opaque.rgb);
    }
    EXPECT_EQ(opaque.rgb, OverWhite(straight));
}

void ExpectDelivered(const PngImage &image)
{
    const Bytes png = Encode(image);
    ExpectAlphaHandedOver(png);
    const Info info = PictureInfo(PngModule(), png);
    ASSERT_EQ(info.result, SPI_OK);
    EXPECT_EQ(info.width, image.width);
    EXPECT_EQ(info.height, image.height);
    EXPECT_EQ(info.depth, 24);
    EXPECT_EQ(info.text, nullptr);

    const Picture picture = DecodeFile(PngModule(), png);
    ASSERT_EQ(picture.result, SPI_OK);
    ASSERT_EQ(picture.bit_count, 24);
    const std::vector<uint32_t> expected = Expected(image);
    ASSERT_EQ(picture.rgb.size(), expected.size());
    for (size_t i = 0; i < expected.size(); i++)
        // Compositing may round either way by one level.
        ASSERT_LE(ChannelDistance(picture.rgb[i], expected[i]), 1)
            << "pixel " << i % image.width << "," << i / image.width << std::hex
            << " got " << picture.rgb[i] << " want " << expected[i];
}

TEST(PngModule, DeliversEveryColourTypeAndDepth)
{
    const struct {
        int color_type;
        std::vector<int> depths;
    } kinds[] = {
        {PNG_COLOR_TYPE_GRAY, {1, 2, 4, 8, 16}},   {PNG_COLOR_TYPE_PALETTE, {1, 2, 4, 8}},
        {PNG_COLOR_TYPE_RGB, {8, 16}},             {PNG_COLOR_TYPE_GRAY_ALPHA, {8, 16}},
        {PNG_COLOR_TYPE_RGB_ALPHA, {8, 16}},
    };
    for (const auto &kind : kinds)
        for (int depth : kind.depths)
            for (int interlaced : {0, 1}) {
                SCOPED_TRACE(testing::Message() << "colour type " << kind.color_type << ", "
                                                << depth << " bits, interlaced " << interlaced);
                ExpectDelivered(Patterned(kind.color_type, depth, interlaced));
            }
}

TEST(PngModule, AppliesTransparencyChunksAndIgnoresGamma)
{
    PngImage palette = Patterned(PNG_COLOR_TYPE_PALETTE, 4, 1);
    palette.trns_alpha = {0, 128, 255, 64};
    PngImage grey_key = Patterned(PNG_COLOR_TYPE_GRAY, 2, 0);
    grey_key.trns_color = {1};
    PngImage grey16_key = Patterned(PNG_COLOR_TYPE_GRAY, 16, 1);
    grey16_key.trns_color = {grey16_key.samples[5]};
    PngImage rgb_key = Patterned(PNG_COLOR_TYPE_RGB, 8, 0);
    rgb_key.trns_color = {rgb_key.samples[3], rgb_key.samples[4], rgb_key.samples[5]};
    PngImage with_gamma = Patterned(PNG_COLOR_TYPE_RGB_ALPHA, 8, 1);
    with_gamma.gamma = 0.45455;

    const struct {
        const char *name;
        const PngImage &image;
    } cases[] = {
        {"palette with partial alpha", palette}, {"grey colour key", grey_key},
        {"16-bit grey colour key", grey16_key},  {"RGB colour key", rgb_key},
        {"gamma chunk", with_gamma},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ExpectDelivered(c.image);
    }
}

// An eXIf chunk before the image data shows the picture upright, with its alpha kept or put
// over white, interlaced or not, and the record tells the size as shown. One after the image
// data would come too late for the record and is ignored; a damaged one is ignored too, and
// leaves the file as readable as it was. One that claims more bytes than the file holds is
// never allocated (the fuzz regressions hold such a file).
TEST(PngModule, ShowsThePictureUprightAsItsExifOrientationSays)
{
    struct Case {
        std::string name;
        PngImage image;
        int orientation;
        bool bad_crc = false;
    };
    std::vector<Case> cases;
    for (int orientation = 1; orientation <= 8; orientation++) {
        PngImage image = Patterned(PNG_COLOR_TYPE_RGB_ALPHA, 8, orientation % 2);
        image.exif = ExifBlock(orientation, orientation > 4);
        cases.push_back({"orientation " + std::to_string(orientation), image, orientation});
    }
    PngImage grey = Patterned(PNG_COLOR_TYPE_GRAY, 16, 0);
    grey.exif = ExifBlock(5);
    cases.push_back({"16-bit grey, orientation 5", grey, 5});
    PngImage late = Patterned(PNG_COLOR_TYPE_RGB, 8, 0);
    late.exif = ExifBlock(6);
    late.exif_after_data = 1;
    cases.push_back({"after the image data", late, 1});
    PngImage damaged = Patterned(PNG_COLOR_TYPE_RGB, 8, 1);
    damaged.exif = ExifBlock(6);
    damaged.exif[0] = damaged.exif[1] = 'X';
    cases.push_back({"without a byte order", damaged, 1});
    PngImage bad_crc = Patterned(PNG_COLOR_TYPE_RGB, 8, 0);
    bad_crc.exif = ExifBlock(6);
    cases.push_back({"failing its CRC", bad_crc, 1, true});
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        PngImage plain = c.image;
        plain.exif.clear();
        const Bytes stored = Encode(plain);
        Bytes png = Encode(c.image);
        const std::string chunks(png.begin(), png.end());
        ASSERT_NE(chunks.find("eXIf"), std::string::npos);
        if (c.bad_crc)
            png[chunks.find("eXIf") + 4 + c.image.exif.size()] ^= 1;
        EXPECT_EQ(chunks.find("eXIf") > chunks.find("IDAT"), c.image.exif_after_data != 0);
        const Info info = PictureInfo(PngModule(), png);
        ASSERT_EQ(info.result, SPI_OK);
        EXPECT_EQ(info.width, c.orientation > 4 ? c.image.height : c.image.width);
        EXPECT_EQ(info.height, c.orientation > 4 ? c.image.width : c.image.height);
        for (Entry entry : Entries(PngModule())) {
            SCOPED_TRACE(testing::PrintToString(entry));
            const Picture shown = Turned(DecodeFile(PngModule(), stored, entry), c.orientation);
            const Picture picture = DecodeFile(PngModule(), png, entry);
            ASSERT_EQ(picture.result, SPI_OK);
            EXPECT_EQ(picture.width, info.width);
            EXPECT_EQ(picture.height, info.height);
            EXPECT_EQ(picture.bit_count, shown.bit_count);
            EXPECT_EQ(picture.rgb, shown.rgb);
            EXPECT_EQ(picture.alpha, shown.alpha);
        }
    }
}

TEST(PngModule, HandlesPicturesSmallerThanTheInterlacePattern)
{
    for (int width : {1, 2, 5})
        for (int height : {1, 3}) {
            SCOPED_TRACE(testing::Message() << width << "x" << height);
            ExpectDelivered(Patterned(PNG_COLOR_TYPE_RGB_ALPHA, 8, 1, width, height));
            ExpectDelivered(Patterned(PNG_COLOR_TYPE_RGB, 8, 1, width, height));
        }
}

// Rewrites the IHDR fields at the given offset and its CRC, so only the field is wrong.
Bytes WithHeader(Bytes png, size_t offset, std::vector<uint8_t> bytes)
{
    std::copy(bytes.begin(), bytes.end(), png.begin() + long(offset));
    uLong crc = crc32(0, png.data() + 12, 17);
    for (int i = 0; i < 4; i++)
        png[29 + i] = uint8_t(crc >> (24 - 8 * i));
    return png;
}

// The header is read through the library for the size as for the picture, so both entry
// points refuse a header alike.
TEST(PngModule, RefusesBadHeadersBeforeDecoding)
{
    const Bytes good = Encode(Patterned(PNG_COLOR_TYPE_RGB, 8, 0, 4, 4));
    Bytes bad_crc = good;
    bad_crc[20] ^= 1;
    const struct {
        const char *name;
        Bytes file;
        const Answer &answer;
    } cases[] = {
        // Over libpng's default limit of a million pixels a side as well as the program's.
        {"width over the side limit", WithHeader(good, 16, {0, 0x10, 0, 1}), kTooLarge},
        // Within libpng's default limit, over the program's.
        {"pixel count over the limit", WithHeader(good, 16, {0, 0, 0x80, 0, 0, 0, 0x80, 0}),
         kTooLarge},
        {"width beyond what PNG allows", WithHeader(good, 16, {0x80, 0, 0, 0}), kLibraryError},
        {"zero height", WithHeader(good, 20, {0, 0, 0, 0}), kLibraryError},
        {"bit depth 3", WithHeader(good, 24, {3}), kLibraryError},
        {"unknown colour type", WithHeader(good, 25, {5}), kLibraryError},
        {"header CRC wrong", bad_crc, kLibraryError},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(PictureInfo(PngModule(), c.file).answer(), c.answer);
        EXPECT_EQ(DecodeFile(PngModule(), c.file).answer(), c.answer);
    }
}

void PutBigEndian(Bytes &bytes, uint32_t value)
{
    for (int i = 0; i < 4; i++)
        bytes.push_back(uint8_t(value >> (24 - 8 * i)));
}

// A chunk with its length and a correct CRC.
Bytes Chunk(const char *type, const Bytes &data)
{
    Bytes chunk;
    PutBigEndian(chunk, uint32_t(data.size()));
    chunk.insert(chunk.end(), type, type + 4);
    chunk.insert(chunk.end(), data.begin(), data.end());
    PutBigEndian(chunk, uint32_t(crc32(0, chunk.data() + 4, uInt(chunk.size() - 4))));
    return chunk;
}

// Puts a chunk right after the signature, before the header chunk.
Bytes WithChunkFirst(const Bytes &png, const char *type, std::vector<uint8_t> data)
{
    const Bytes chunk = Chunk(type, data);
    Bytes out(png.begin(), png.begin() + 8);
    out.insert(out.end(), chunk.begin(), chunk.end());
    out.insert(out.end(), png.begin() + 8, png.end());
    return out;
}

// libpng refuses sides over a million pixels by default, when writing too, so this picture is
// put together chunk by chunk: one RGB row whose pixels count up.
Bytes WideRow(uint32_t width, std::vector<uint32_t> &pixels)
{
    Bytes row = {0}; // no filter
    for (uint32_t x = 0; x < width; x++) {
        pixels.push_back(Rgb(uint8_t(x), uint8_t(x >> 8), uint8_t(x >> 16)));
        row.insert(row.end(), {uint8_t(x), uint8_t(x >> 8), uint8_t(x >> 16)});
    }
    uLongf packed_size = compressBound(uLong(row.size()));
    Bytes packed(packed_size);
    EXPECT_EQ(compress(packed.data(), &packed_size, row.data(), uLong(row.size())), Z_OK);
    packed.resize(packed_size);
    Bytes header;
    PutBigEndian(header, width);
    PutBigEndian(header, 1);
    header.insert(header.end(), {8, PNG_COLOR_TYPE_RGB, 0, 0, 0});
    Bytes png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    for (const Bytes &chunk : {Chunk("IHDR", header), Chunk("IDAT", packed), Chunk("IEND", {})})
        png.insert(png.end(), chunk.begin(), chunk.end());
    return png;
}

// The program allows a little more than libpng's default side, and its limit is the one that
// holds, for the size as for the picture.
TEST(PngModule, DecodesPicturesWiderThanTheLibrarysDefaultLimit)
{
    std::vector<uint32_t> pixels;
    const Bytes png = WideRow(1000001, pixels);
    const Info info = PictureInfo(PngModule(), png);
    ASSERT_EQ(info.answer(), kDecoded);
    EXPECT_EQ(info.width, 1000001);
    const Picture picture = DecodeFile(PngModule(), png);
    ASSERT_EQ(picture.answer(), kDecoded);
    EXPECT_EQ(picture.rgb, pixels);
}

// The library passes over an ancillary chunk placed before the header, so the size must come
// from the same file too: the program asks for it before every picture.
TEST(PngModule, TreatsChunksBeforeTheHeaderAsTheLibraryDoes)
{
    const Bytes good = Encode(Patterned(PNG_COLOR_TYPE_RGB, 8, 0, 4, 4));
    Bytes cut_short = WithChunkFirst(good, "gAMA", {0, 0, 0xB1, 0x8F});
    cut_short.resize(8 + 8 + 2);
    {
        SCOPED_TRACE("gamma chunk first");
        const Bytes file = WithChunkFirst(good, "gAMA", {0, 0, 0xB1, 0x8F});
        const Info info = PictureInfo(PngModule(), file);
        ASSERT_EQ(info.result, SPI_OK);
        EXPECT_EQ(info.width, 4);
        const Picture picture = DecodeFile(PngModule(), file);
        ASSERT_EQ(picture.result, SPI_OK);
        EXPECT_EQ(picture.rgb, DecodeFile(PngModule(), good).rgb);
    }
    const struct {
        const char *name;
        Bytes file;
        const Answer &answer;
    } refused[] = {
        {"unknown critical chunk first", WithChunkFirst(good, "ABCD", {1, 2}), kLibraryError},
        {"image data first", WithChunkFirst(good, "IDAT", {0}), kLibraryError},
        {"ancillary chunk cut short", cut_short, kTruncated},
    };
    for (const auto &c : refused) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(PictureInfo(PngModule(), c.file).answer(), c.answer);
        EXPECT_EQ(DecodeFile(PngModule(), c.file).answer(), c.answer);
    }
}

} // namespace
} // namespace plugin_test
