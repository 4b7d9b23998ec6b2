#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "plugin_test_support.h"

namespace plugin_test {
namespace {

// A smooth picture with texture, and alpha at both ends of its range and between them.
std::vector<uint8_t> Pattern(int width, int height, bool alpha)
{
    std::vector<uint8_t> rgba;
    for (int y = 0; y < height; y++)
        for (int x = 0; x < width; x++) {
            rgba.push_back(uint8_t(x * 255 / width));
            rgba.push_back(uint8_t(y * 255 / height));
            rgba.push_back(uint8_t((x * 7 + y * 13) & 0xFF));
            const int i = y * width + x;
            rgba.push_back(!alpha ? 255 : i % 3 == 0 ? 0 : i % 3 == 1 ? 255 : uint8_t(i * 5));
        }
    return rgba;
}

Bytes Encode(int width, int height, bool alpha, bool lossless)
{
    const std::vector<uint8_t> rgba = Pattern(width, height, alpha);
    const WebpFixture fixture{width, height, rgba.data(), alpha, lossless, 80};
    EncodedFile file;
    int ok = EncodeWebp(&fixture, &file);
    return Take(file, ok);
}

// libwebp's own decoding of a still picture, with its straight alpha.
Picture Reference(const Bytes &webp)
{
    Picture reference;
    uint8_t *bgra = nullptr;
    EXPECT_TRUE(
        DecodeWebpReference(webp.data(), webp.size(), &reference.width, &reference.height, &bgra));
    for (int i = 0; bgra && i < reference.width * reference.height; i++) {
        const uint8_t *p = bgra + 4 * i;
        reference.rgb.push_back(Rgb(p[2], p[1], p[0]));
        reference.alpha.push_back(p[3]);
    }
    free(bgra);
    return reference;
}

// GetPictureAlpha gives the library's straight decoding as 32 bits where the picture has
// alpha, and where it has none the same 24 bits as GetPicture; GetPicture gives the straight
// picture put over white, byte for byte.
void ExpectAsTheLibraryDecodesIt(const Bytes &webp, bool alpha)
{
    const Picture reference = Reference(webp);
    const Picture straight = DecodeFile(WebpModule(), webp, Entry::GetPictureAlpha);
    ASSERT_EQ(straight.result, SPI_OK);
    const Picture opaque = DecodeFile(WebpModule(), webp);
    ASSERT_EQ(opaque.result, SPI_OK);
    ASSERT_EQ(opaque.bit_count, 24);
    EXPECT_EQ(straight.rgb, reference.rgb);
    if (alpha) {
        EXPECT_EQ(straight.bit_count, 32);
        EXPECT_EQ(straight.alpha, reference.alpha);
    } else {
        EXPECT_EQ(straight.bit_count, 24);
    }
    EXPECT_EQ(opaque.rgb, OverWhite(straight));
    EXPECT_EQ(opaque.rgb, OverWhite(reference));
}

TEST(WebpModule, DeliversLossyAndLosslessWithAndWithoutAlphaAsTheLibraryDecodesThem)
{
    for (bool lossless : {false, true})
        for (bool alpha : {false, true}) {
            SCOPED_TRACE(testing::Message() << (lossless ? "lossless" : "lossy")
                                            << (alpha ? " with alpha" : " opaque"));
            const Bytes webp = Encode(37, 21, alpha, lossless);
            const Info info = PictureInfo(WebpModule(), webp);
            ASSERT_EQ(info.result, SPI_OK);
            EXPECT_EQ(info.width, 37);
            EXPECT_EQ(info.height, 21);
            EXPECT_EQ(info.depth, 24);
            ExpectAsTheLibraryDecodesIt(webp, alpha);
            const Picture picture = DecodeFile(WebpModule(), webp);
            if (lossless) {
                // Lossless pixels are the source's, so the channel order is checked too.
                const std::vector<uint8_t> source = Pattern(37, 21, alpha);
                for (size_t i = 0; i < picture.rgb.size(); i++) {
                    const uint8_t *p = &source[4 * i];
                    ASSERT_EQ(picture.rgb[i], Rgb(OverWhite(p[0], p[3]), OverWhite(p[1], p[3]),
                                                  OverWhite(p[2], p[3])))
                        << "pixel " << i;
                }
            }
        }
}

// Every channel value meets every alpha once: a lossless picture keeps them, so this checks
// the compositing arithmetic whole, whichever of its forms this processor runs.
TEST(WebpModule, CompositesEveryValueUnderEveryAlphaAsPngDoes)
{
    std::vector<uint8_t> rgba;
    for (int alpha = 0; alpha < 256; alpha++)
        for (int value = 0; value < 256; value++)
            rgba.insert(rgba.end(), {uint8_t(value), uint8_t(255 - value),
                                     uint8_t(value * 5), uint8_t(alpha)});
    const WebpFixture fixture{256, 256, rgba.data(), true, true, 100};
    EncodedFile file;
    const int ok = EncodeWebp(&fixture, &file);
    const Bytes webp = Take(file, ok);
    const Picture picture = DecodeFile(WebpModule(), webp);
    ASSERT_EQ(picture.result, SPI_OK);
    const std::vector<uint32_t> expected = OverWhite(Reference(webp));
    ASSERT_EQ(picture.rgb.size(), expected.size());
    for (size_t i = 0; i < expected.size(); i++)
        ASSERT_EQ(picture.rgb[i], expected[i]) << "value " << i % 256 << ", alpha " << i / 256;
    ExpectAsTheLibraryDecodesIt(webp, true);
}

// Two frames on a 20 x 16 canvas: the first covers only a rectangle and leaves the rest of the
// canvas transparent, the second is solid red. The first frame is given straight, with the
// colour of its transparent pixels black, as the library shows them.
Bytes Animation(Picture &first_frame)
{
    const int width = 20, height = 16;
    std::vector<uint8_t> first(width * height * 4, 0), second(width * height * 4, 0);
    first_frame.rgb.assign(width * height, 0);
    first_frame.alpha.assign(width * height, 0);
    for (int y = 3; y < 11; y++)
        for (int x = 5; x < 14; x++) {
            uint8_t *p = &first[4 * (y * width + x)];
            p[0] = uint8_t(x * 18), p[1] = uint8_t(y * 15), p[2] = 200;
            p[3] = x == 5 ? 128 : 255;
            first_frame.rgb[y * width + x] = Rgb(p[0], p[1], p[2]);
            first_frame.alpha[y * width + x] = p[3];
        }
    for (size_t i = 0; i < second.size(); i += 4)
        second[i] = 255, second[i + 3] = 255;
    const uint8_t *frames[] = {first.data(), second.data()};
    EncodedFile file;
    int ok = EncodeWebpAnimation(width, height, frames, 2, 1, &file);
    return Take(file, ok);
}

// The canvas is transparent wherever the first frame leaves it uncovered, so GetPictureAlpha
// gives an animation as 32 bits whatever its header says of alpha.
TEST(WebpModule, AnimationGivesItsFirstFrameComposedOnItsCanvas)
{
    Picture expected;
    const Bytes webp = Animation(expected);
    const Info info = PictureInfo(WebpModule(), webp);
    ASSERT_EQ(info.result, SPI_OK);
    EXPECT_EQ(info.width, 20);
    EXPECT_EQ(info.height, 16);
    const Picture picture = DecodeFile(WebpModule(), webp);
    ASSERT_EQ(picture.result, SPI_OK);
    EXPECT_EQ(picture.rgb, OverWhite(expected));
    const Picture straight = DecodeFile(WebpModule(), webp, Entry::GetPictureAlpha);
    ASSERT_EQ(straight.result, SPI_OK);
    EXPECT_EQ(straight.bit_count, 32);
    EXPECT_EQ(straight.alpha, expected.alpha);
    EXPECT_EQ(straight.rgb, expected.rgb);

    // An animation whose last frame is cut short is refused as a whole, even though its first
    // frame is intact.
    for (size_t cut : {size_t(1), size_t(20)})
        for (Entry entry : Entries(WebpModule())) {
            const Bytes truncated(webp.begin(), webp.end() - long(cut));
            EXPECT_NE(DecodeFile(WebpModule(), truncated, entry).result, SPI_OK) << cut;
        }
}

Bytes WithChunk(const Bytes &webp, const char *fourcc, const Bytes &payload)
{
    EncodedFile file;
    const int ok =
        AddWebpChunk(webp.data(), webp.size(), fourcc, payload.data(), payload.size(), &file);
    return Take(file, ok);
}

// Noise, which the library cannot squeeze, so that the image data outgrows the bytes read
// from the file's start for the header alone and the EXIF chunk lies beyond them.
Bytes Noise(int width, int height)
{
    std::vector<uint8_t> rgba;
    uint32_t state = 5;
    for (int i = 0; i < width * height; i++) {
        for (int c = 0; c < 3; c++) {
            state = state * 1103515245u + 12345u;
            rgba.push_back(uint8_t(state >> 16));
        }
        rgba.push_back(i % 3 == 0 ? 0 : i % 3 == 1 ? 255 : uint8_t(i * 5));
    }
    const WebpFixture fixture{width, height, rgba.data(), 1, 1, 80};
    EncodedFile file;
    const int ok = EncodeWebp(&fixture, &file);
    return Take(file, ok);
}

// The EXIF chunk, which comes after the image data, shows a still picture or an animation's
// first frame upright, with its alpha kept or put over white, from a file or from memory, and
// the record tells the size as shown. Other chunks before it are stepped over.
TEST(WebpModule, ShowsThePictureUprightAsItsExifChunkSays)
{
    struct Case {
        std::string name;
        Bytes stored;
        Bytes exif;
        int orientation;
    };
    const Bytes noise = Noise(64, 48);
    ASSERT_GT(noise.size(), size_t(4096));
    Picture unused;
    std::vector<Case> cases;
    for (int orientation = 1; orientation <= 8; orientation++)
        cases.push_back({"orientation " + std::to_string(orientation), noise,
                         ExifBlock(orientation, orientation % 2 == 1), orientation});
    cases.push_back({"lossy, orientation 6", Encode(30, 20, false, false), ExifBlock(6), 6});
    cases.push_back({"an animation, orientation 8", Animation(unused), ExifBlock(8), 8});
    cases.push_back({"after an XMP chunk", WithChunk(noise, "XMP ", Bytes(301, 'x')),
                     ExifBlock(7), 7});
    Bytes cut = ExifBlock(6);
    cut.resize(15);
    cases.push_back({"cut short", noise, cut, 1});
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes webp = WithChunk(c.stored, "EXIF", c.exif);
        const char *memory = reinterpret_cast<const char *>(webp.data());
        for (const Info &info : {PictureInfo(WebpModule(), webp),
                                 PictureInfo(WebpModule(), memory, intptr_t(webp.size()),
                                             SPI_INPUT_MEMORY)}) {
            ASSERT_EQ(info.result, SPI_OK);
            const Info stored = PictureInfo(WebpModule(), c.stored);
            const bool swapped = c.orientation > 4;
            EXPECT_EQ(info.width, swapped ? stored.height : stored.width);
            EXPECT_EQ(info.height, swapped ? stored.width : stored.height);
        }
        for (Entry entry : Entries(WebpModule())) {
            SCOPED_TRACE(testing::PrintToString(entry));
            const Picture shown =
                Turned(DecodeFile(WebpModule(), c.stored, entry), c.orientation);
            for (const Picture &picture :
                 {DecodeFile(WebpModule(), webp, entry),
                  Decode(WebpModule(), memory, intptr_t(webp.size()), SPI_INPUT_MEMORY, entry)}) {
                ASSERT_EQ(picture.result, SPI_OK);
                EXPECT_EQ(picture.width, shown.width);
                EXPECT_EQ(picture.height, shown.height);
                EXPECT_EQ(picture.rgb, shown.rgb);
                EXPECT_EQ(picture.alpha, shown.alpha);
            }
        }
    }
}

void PutLittleEndian(Bytes &bytes, size_t at, uint32_t value)
{
    for (int i = 0; i < 4; i++)
        bytes[at + i] = uint8_t(value >> (8 * i));
}

TEST(WebpModule, RefusesContainersThatDisagreeWithTheirData)
{
    const Bytes good = Encode(16, 16, true, true);
    ASSERT_EQ(good.size() % 2, 0u);
    Bytes longer_riff = good, huge_riff = good, short_riff = good, chunk_past_end = good,
          trailing = good;
    PutLittleEndian(longer_riff, 4, uint32_t(good.size()));
    // Found by fuzzing: a size of nearly 4 GiB once made the module allocate that much.
    PutLittleEndian(huge_riff, 4, 0xFD0000D6u);
    PutLittleEndian(short_riff, 4, 4);
    PutLittleEndian(chunk_past_end, 16, uint32_t(good.size()));
    trailing.insert(trailing.end(), 100, 0xAB);
    const struct {
        const char *name;
        const Bytes &file;
        const Answer &answer;
    } cases[] = {
        {"RIFF size beyond the file", longer_riff, kTruncated},
        {"RIFF size of nearly 4 GiB", huge_riff, kTruncated},
        {"RIFF size too small for a chunk", short_riff, kBadContainerSize},
        {"picture chunk beyond the container", chunk_past_end, kBadHeader},
        {"bytes after the container are ignored", trailing, kDecoded},
    };
    for (const auto &c : cases)
        for (Entry entry : Entries(WebpModule())) {
            SCOPED_TRACE(testing::Message() << c.name << ", " << testing::PrintToString(entry));
            EXPECT_EQ(DecodeFile(WebpModule(), c.file, entry).answer(), c.answer);
        }
}

} // namespace
} // namespace plugin_test
