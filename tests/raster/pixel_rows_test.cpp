#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "raster/pixel_rows.h"

namespace {

// Every form the processor runs against the portable one, for every width from 1 to 67 (which
// crosses each form's step and its tail), for input bytes that start at every offset within a
// word and pixels that start at every word within 16 bytes. Inputs end exactly at the last pixel's byte, so the sanitizer build catches a
// read past it, and the output is fenced by guard bytes that must stay as they were.
TEST(PixelRows, EveryFormMatchesThePortableLoop)
{
    const auto kernels = AvailablePixelRowKernels();
    ASSERT_FALSE(kernels.empty());
    const PixelRowKernels &reference = kernels[0];
    ASSERT_STREQ(reference.name, "portable");
    constexpr size_t guard = 32;
    constexpr uint8_t fence = 0xA5;
    for (const PixelRowKernels &k : kernels) {
        SCOPED_TRACE(k.name);
        for (size_t count = 1; count <= 67; ++count) {
            for (size_t offset = 0; offset < 4; ++offset) {
                SCOPED_TRACE("width " + std::to_string(count) + ", offset " + std::to_string(offset));
                for (const size_t bytesPerPixel : {size_t(3), size_t(4)}) {
                    std::vector<uint8_t> input(offset + count * bytesPerPixel);
                    for (size_t i = 0; i < input.size(); ++i)
                        input[i] = static_cast<uint8_t>(i * 37 + 11);
                    const size_t start = guard + 4 * offset;
                    std::vector<uint8_t> got(start + count * 4 + guard, fence);
                    std::vector<uint32_t> want(count);
                    auto *out = reinterpret_cast<uint32_t *>(got.data() + start);
                    if (bytesPerPixel == 3) {
                        reference.bgr24ToPixels(input.data() + offset, want.data(), count);
                        k.bgr24ToPixels(input.data() + offset, out, count);
                    } else {
                        reference.bgrx32ToPixels(input.data() + offset, want.data(), count);
                        k.bgrx32ToPixels(input.data() + offset, out, count);
                    }
                    auto check = [&](const char *form) {
                        std::vector<uint32_t> decoded(count);
                        std::memcpy(decoded.data(), out, count * 4);
                        EXPECT_EQ(decoded, want) << bytesPerPixel * 8 << " bits" << form;
                        for (size_t i = 0; i < start; ++i)
                            ASSERT_EQ(got[i], fence) << "written before the row" << form;
                        for (size_t i = start + count * 4; i < got.size(); ++i)
                            ASSERT_EQ(got[i], fence) << "written after the row" << form;
                    };
                    check("");
                    if (bytesPerPixel == 3) {
                        std::fill(got.begin(), got.end(), fence);
                        k.bgr24ToPixelsPastCache(input.data() + offset, out, count);
                        check(", past the caches");
                    }
                }

                // The writer's direction: pixels with every alpha value to three bytes each.
                std::vector<uint32_t> pixels(count);
                for (size_t i = 0; i < count; ++i)
                    pixels[i] = static_cast<uint32_t>(i * 0x9E3779B1u + offset);
                std::vector<uint8_t> packed(guard + offset + count * 3 + guard, fence);
                std::vector<uint8_t> wantPacked(count * 3);
                reference.pixelsToBgr24(pixels.data(), wantPacked.data(), count);
                k.pixelsToBgr24(pixels.data(), packed.data() + guard + offset, count);
                EXPECT_EQ(std::vector<uint8_t>(packed.begin() + long(guard + offset),
                                               packed.begin() + long(guard + offset + count * 3)),
                          wantPacked);
                for (size_t i = 0; i < guard + offset; ++i)
                    ASSERT_EQ(packed[i], fence) << "written before the row";
                for (size_t i = guard + offset + count * 3; i < packed.size(); ++i)
                    ASSERT_EQ(packed[i], fence) << "written after the row";
            }
        }
    }
}

// Pixels that keep their alpha are copied as they are, and each form must notice a single
// pixel less than opaque wherever it lies: in a vector step, in its tail, or alone. The
// transparent pixel's alpha is 0xFE, so a form that looked at any bit but the alpha byte's
// lowest, or at another byte, would miss it.
TEST(PixelRows, CopyingWithAlphaNoticesAnyTransparentPixel)
{
    for (const PixelRowKernels &k : AvailablePixelRowKernels()) {
        SCOPED_TRACE(k.name);
        for (size_t count = 1; count <= 40; ++count) {
            for (size_t transparentAt = 0; transparentAt <= count; ++transparentAt) {
                SCOPED_TRACE("width " + std::to_string(count) + ", transparent pixel " +
                             std::to_string(transparentAt));
                std::vector<uint8_t> input(count * 4);
                for (size_t i = 0; i < input.size(); ++i)
                    input[i] = i % 4 == 3 ? 0xFF : static_cast<uint8_t>(i * 37 + 11);
                // transparentAt == count leaves every pixel opaque.
                if (transparentAt < count)
                    input[transparentAt * 4 + 3] = 0xFE;
                std::vector<uint32_t> out(count + 1, 0xA5A5A5A5u);
                EXPECT_EQ(k.bgra32ToPixels(input.data(), out.data(), count), transparentAt < count);
                EXPECT_EQ(std::memcmp(out.data(), input.data(), input.size()), 0);
                EXPECT_EQ(out[count], 0xA5A5A5A5u) << "written after the row";
            }
        }
    }
}

// The reference itself, on one pixel of each kind.
TEST(PixelRows, PortableLoopPlacesEachChannel)
{
    const PixelRowKernels &p = AvailablePixelRowKernels()[0];
    const uint8_t bgr[] = {0x11, 0x22, 0x33};
    const uint8_t bgrx[] = {0x11, 0x22, 0x33, 0x44};
    uint32_t pixel = 0;
    p.bgr24ToPixels(bgr, &pixel, 1);
    EXPECT_EQ(pixel, 0xFF332211u);
    p.bgrx32ToPixels(bgrx, &pixel, 1);
    EXPECT_EQ(pixel, 0xFF332211u);
    const uint32_t source = 0x80445566u;
    uint8_t out[3] = {};
    p.pixelsToBgr24(&source, out, 1);
    EXPECT_EQ(out[0], 0x66);
    EXPECT_EQ(out[1], 0x55);
    EXPECT_EQ(out[2], 0x44);
}

} // namespace
