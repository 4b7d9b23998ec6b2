// The helpers the modules share, compiled into this test rather than reached through a module.
#include <gtest/gtest.h>

#include <vector>

#include "common/spi_module.h"

namespace {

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
