// The skeleton the modules share and its helpers, compiled into this test around a codec the
// test steers, rather than reached through a module.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "common/spi_module.h"

namespace {

// What the steered codec's verbs do in the next call, and how often each ran.
struct Script {
    SpiRefusal open_refuses = SPI_REFUSED_NOTHING;
    SpiRefusal header_refuses = SPI_REFUSED_NOTHING;
    SpiRefusal decode_refuses = SPI_REFUSED_NOTHING;
    SpiHeader header = {4, 3, 24, 0};
    // The picture decode makes, which may disagree with the header; none when width is 0.
    int32_t width = 4, height = 3;
    uint16_t bit_count = 24;
    uint32_t colors = 0; // colour table entries; 256 for any 8-bit picture
};
Script script;
struct {
    int open, header, decode, close;
    SpiWant want; // what the last open was told
} calls;

int FakeSignature(const uint8_t *bytes)
{
    return std::string(reinterpret_cast<const char *>(bytes), 4) == "FAKE";
}

int32_t FakeOpen(void *, SpiInput *, SpiWant want)
{
    calls.open++;
    calls.want = want;
    return script.open_refuses ? SpiRefuse(script.open_refuses) : SPI_OK;
}

int32_t FakeHeader(void *, SpiHeader *header)
{
    calls.header++;
    *header = script.header;
    return script.header_refuses ? SpiRefuse(script.header_refuses) : SPI_OK;
}

int32_t FakeDecode(void *, const SpiHeader *, SpiDib *dib)
{
    calls.decode++;
    if (script.width) {
        const int32_t made = SpiDibCreate(dib, script.width, script.height, script.bit_count,
                                          script.bit_count == 8 ? 256 : script.colors);
        if (made != SPI_OK)
            return made;
    }
    return script.decode_refuses ? SpiRefuse(script.decode_refuses) : SPI_OK;
}

void FakeClose(void *)
{
    calls.close++;
}

} // namespace

extern "C" const SpiCodec spi_codec = {
    "*.fake", 4, FakeSignature, 8, FakeOpen, FakeHeader, FakeDecode, FakeClose,
};

namespace {

const std::vector<uint8_t> kFake = {'F', 'A', 'K', 'E', 0, 0, 0, 0};

struct Outcome {
    int32_t result;
    std::string reason;
    bool blocks;
};

// Decodes as GetPicture does, or with want SPI_WANT_ALPHA as a module's GetPictureAlpha does.
Outcome Decode(const std::vector<uint8_t> &bytes, SpiWant want = SPI_WANT_PICTURE)
{
    SpiHandle info = reinterpret_cast<SpiHandle>(1), bits = reinterpret_cast<SpiHandle>(1);
    const int32_t result =
        want == SPI_WANT_PICTURE
            ? GetPicture(reinterpret_cast<const char *>(bytes.data()), intptr_t(bytes.size()),
                         SPI_INPUT_MEMORY, &info, &bits, nullptr, 0)
            : SpiDeliverPicture(reinterpret_cast<const char *>(bytes.data()),
                                intptr_t(bytes.size()), SPI_INPUT_MEMORY, want, &info, &bits);
    const Outcome outcome{result, SpiLastRefusal(), info != nullptr || bits != nullptr};
    SpiBlockFree(info);
    SpiBlockFree(bits);
    return outcome;
}

// Every verb's refusal reaches the caller as it was made, a picture that is not the one its
// header promised is the skeleton's own refusal, and in every case close runs once for each
// open and a refusal hands back no blocks (the sanitizer build sees any it leaked).
TEST(SpiSkeleton, RefusesWhatTheVerbsRefuseAndPicturesThatDisagreeWithTheirHeader)
{
    const struct {
        const char *name;
        Script script;
        std::vector<uint8_t> bytes;
        int32_t result;
        const char *reason;
        bool decoded; // whether decode was asked
    } cases[] = {
        {"open refuses", {.open_refuses = SPI_REFUSED_OUT_OF_MEMORY}, kFake, SPI_NO_MEMORY,
         "out of memory", false},
        {"a picture that agrees with its header", {}, kFake, SPI_OK, "", true},
        {"header refuses", {.header_refuses = SPI_REFUSED_BAD_HEADER}, kFake, SPI_BROKEN_DATA,
         "bad header", false},
        {"header over the limit", {.header = {int64_t(1) << 32, 1, 24, 0}}, kFake, SPI_NO_MEMORY,
         "too large", false},
        {"header without pixels", {.header = {0, 5, 24, 0}}, kFake, SPI_BROKEN_DATA,
         "bad dimensions", false},
        {"decode refuses its finished picture", {.decode_refuses = SPI_REFUSED_TRUNCATED}, kFake,
         SPI_BROKEN_DATA, "truncated", true},
        {"picture wider than its header", {.width = 5}, kFake, SPI_INTERNAL_ERROR,
         "picture disagrees with header", true},
        {"picture shorter than its header", {.height = 2}, kFake, SPI_INTERNAL_ERROR,
         "picture disagrees with header", true},
        {"picture of another depth", {.bit_count = 8}, kFake, SPI_INTERNAL_ERROR,
         "picture disagrees with header", true},
        {"no picture made", {.width = 0}, kFake, SPI_INTERNAL_ERROR,
         "picture disagrees with header", true},
        {"foreign signature", {}, {'F', 'A', 'K', 'X', 0}, SPI_UNKNOWN_FORMAT,
         "not my signature", false},
        {"shorter than the signature", {}, {'F', 'A', 'K'}, SPI_UNKNOWN_FORMAT,
         "not my signature", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        script = c.script;
        calls = {};
        const Outcome outcome = Decode(c.bytes);
        EXPECT_EQ(outcome.result, c.result);
        EXPECT_EQ(outcome.reason, c.reason);
        EXPECT_EQ(outcome.blocks, c.result == SPI_OK);
        EXPECT_EQ(calls.decode, c.decoded ? 1 : 0);
        EXPECT_EQ(calls.close, calls.open);

        // The header's refusals are the record's too; decoding's are not.
        calls = {};
        SpiPictureInfo info;
        const int32_t info_result =
            GetPictureInfo(reinterpret_cast<const char *>(c.bytes.data()),
                           intptr_t(c.bytes.size()), SPI_INPUT_MEMORY, &info);
        EXPECT_EQ(info_result, c.decoded ? SPI_OK : c.result);
        EXPECT_EQ(SpiLastRefusal(), std::string(c.decoded ? "" : c.reason));
        EXPECT_EQ(calls.decode, 0);
        EXPECT_EQ(calls.close, calls.open);
        if (info_result == SPI_OK) {
            EXPECT_EQ(info.width, script.header.width);
            EXPECT_EQ(info.height, script.header.height);
            EXPECT_EQ(info.colorDepth, script.header.depth);
        }
    }
}

// A picture with alpha may differ from its header in one way only: 32 bits without a colour
// table where the header tells GetPicture's depth, and only when alpha was asked for. The
// codec is told which form is wanted when it is opened.
TEST(SpiSkeleton, AllowsThirtyTwoBitsInPlaceOfTheHeadersDepthOnlyWhenAlphaIsWanted)
{
    const struct {
        const char *name;
        Script script;
        SpiWant want;
        bool matches;
    } cases[] = {
        {"32 bits with alpha wanted", {.bit_count = 32}, SPI_WANT_ALPHA, true},
        {"the header's depth with alpha wanted", {}, SPI_WANT_ALPHA, true},
        {"32 bits where the header says 8", {.header = {4, 3, 8, 0}, .bit_count = 32},
         SPI_WANT_ALPHA, true},
        {"32 bits for GetPicture", {.bit_count = 32}, SPI_WANT_PICTURE, false},
        {"32 bits with a colour table", {.bit_count = 32, .colors = 2}, SPI_WANT_ALPHA, false},
        {"32 bits of another width", {.width = 5, .bit_count = 32}, SPI_WANT_ALPHA, false},
        {"32 bits of another height", {.height = 4, .bit_count = 32}, SPI_WANT_ALPHA, false},
        {"another depth than 32 with alpha wanted", {.bit_count = 8}, SPI_WANT_ALPHA, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        script = c.script;
        calls = {};
        const Outcome outcome = Decode(kFake, c.want);
        EXPECT_EQ(calls.want, c.want);
        EXPECT_EQ(outcome.result, c.matches ? SPI_OK : SPI_INTERNAL_ERROR);
        EXPECT_EQ(outcome.reason, c.matches ? "" : "picture disagrees with header");
        EXPECT_EQ(outcome.blocks, c.matches);
        EXPECT_EQ(calls.close, calls.open);
    }
    calls = {};
    SpiPictureInfo info;
    GetPictureInfo(reinterpret_cast<const char *>(kFake.data()), intptr_t(kFake.size()),
                   SPI_INPUT_MEMORY, &info);
    EXPECT_EQ(calls.want, SPI_WANT_HEADER);
}

// A codec reports the stored size and the orientation; the record and the picture both give
// the size as shown, and the picture is checked against the stored size before it is turned.
TEST(SpiSkeleton, ReportsAndDeliversThePictureTurnedAsItsHeaderSays)
{
    const struct {
        const char *name;
        Script script;
        int32_t result, width, height;
    } cases[] = {
        {"a quarter turn", {.header = {4, 3, 24, 6}}, SPI_OK, 3, 4},
        {"mirrored across", {.header = {4, 3, 8, 5}, .bit_count = 8}, SPI_OK, 3, 4},
        {"a half turn", {.header = {4, 3, 24, 3}}, SPI_OK, 4, 3},
        {"a quarter turn with alpha", {.header = {4, 3, 24, 8}, .bit_count = 32}, SPI_OK, 3, 4},
        {"decoded with the sides swapped", {.header = {4, 3, 24, 6}, .width = 3, .height = 4},
         SPI_INTERNAL_ERROR, 0, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        script = c.script;
        SpiPictureInfo info;
        ASSERT_EQ(GetPictureInfo(reinterpret_cast<const char *>(kFake.data()),
                                 intptr_t(kFake.size()), SPI_INPUT_MEMORY, &info),
                  SPI_OK);
        const int swapped = KettoOrientationSwapsSides(c.script.header.orientation);
        EXPECT_EQ(info.width, swapped ? 3 : 4);
        EXPECT_EQ(info.height, swapped ? 4 : 3);
        SpiHandle info_block = nullptr, bits_block = nullptr;
        EXPECT_EQ(SpiDeliverPicture(reinterpret_cast<const char *>(kFake.data()),
                                    intptr_t(kFake.size()), SPI_INPUT_MEMORY, SPI_WANT_ALPHA,
                                    &info_block, &bits_block),
                  c.result);
        if (c.result == SPI_OK) {
            const auto *h = static_cast<const SpiBitmapInfoHeader *>(SpiBlockLock(info_block));
            EXPECT_EQ(h->biWidth, c.width);
            EXPECT_EQ(h->biHeight, c.height);
            EXPECT_EQ(h->biBitCount, c.script.bit_count);
            EXPECT_EQ(SpiBlockSize(bits_block), h->biSizeImage);
            SpiBlockUnlock(info_block);
        }
        SpiBlockFree(info_block);
        SpiBlockFree(bits_block);
    }
}

// Tests name a reason and expect its code, so every name must say one reason.
TEST(SpiRefusals, EveryReasonHasItsOwnNameAndAFailingCode)
{
    std::set<std::string> names;
    for (int reason = SPI_REFUSED_NOTHING + 1; reason < SPI_REFUSAL_COUNT; reason++) {
        const std::string name = SpiRefusalName(SpiRefusal(reason));
        SCOPED_TRACE(name);
        EXPECT_FALSE(name.empty());
        EXPECT_TRUE(names.insert(name).second) << "named twice";
        EXPECT_NE(SpiRefusalResult(SpiRefusal(reason)), SPI_OK);
    }
    EXPECT_EQ(SpiRefusalName(SPI_REFUSED_NOTHING), std::string());
    EXPECT_EQ(SpiRefusalResult(SPI_REFUSED_NOTHING), SPI_OK);
}

// Every channel value under every alpha, in each form the processor runs, at lengths that end
// inside each form's step so that the hand-over to the next form is checked too.
TEST(SpiOverWhite, EveryFormMatchesTheRoundedDivisionForEveryValueAndAlpha)
{
    std::vector<uint8_t> bgra;
    std::vector<uint8_t> expected;
    for (unsigned alpha = 0; alpha < 256; alpha++)
        for (unsigned value = 0; value < 256; value++) {
            const uint8_t pixel[4] = {uint8_t(value), uint8_t(255 - value), uint8_t(value * 7),
                                      uint8_t(alpha)};
            bgra.insert(bgra.end(), pixel, pixel + 4);
            for (int c = 0; c < 3; c++)
                expected.push_back(uint8_t((pixel[c] * alpha + 255 * (255 - alpha) + 127) / 255));
        }
    const SpiOverWhiteForm *forms;
    const size_t form_count = SpiOverWhiteForms(&forms);
    ASSERT_GE(form_count, 1u);
    // The forms run are the first of a table that starts portable and climbs.
    EXPECT_EQ(forms[0].needs, KETTO_CPU_PORTABLE);
    for (size_t f = 1; f < form_count; f++)
        EXPECT_GE(forms[f].needs, forms[f - 1].needs) << forms[f].name;
    for (size_t f = 0; f < form_count; f++)
        for (size_t start : {size_t(0), size_t(1), size_t(5)})
            for (size_t count : {size_t(65536) - start, size_t(1), size_t(6), size_t(9),
                                 size_t(10), size_t(17)}) {
                SCOPED_TRACE(testing::Message() << forms[f].name << ", " << count << " pixels from "
                                                << start);
                // A guard byte after the row shows a store that reached past its end.
                std::vector<uint8_t> out(3 * count + 1, 0xA5);
                forms[f].run(&bgra[4 * start], out.data(), count);
                ASSERT_EQ(out.back(), 0xA5);
                out.pop_back();
                ASSERT_TRUE(std::equal(out.begin(), out.end(), expected.begin() + long(3 * start)));
            }
}

} // namespace
