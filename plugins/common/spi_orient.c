/*
 * Turns a decoded picture from its stored orientation to the shown one. Orientations that keep the
 * sides are mirrored in place by swapping rows, pixels or both; the others get a new picture with
 * swapped sides, filled by KettoOrientCopy, which then replaces the old one.
 */
#include "common/spi_orient.h"

#include "common/spi_refusal.h"

static void SpiSwapPixels(uint8_t *a, uint8_t *b, size_t bytes)
{
    for (size_t i = 0; i < bytes; i++) {
        const uint8_t t = a[i];
        a[i] = b[i];
        b[i] = t;
    }
}

/* Mirrors every row left to right, top to bottom, or both, which is a half turn. */
static void SpiMirror(SpiDib *dib, int across, int down, size_t pixel)
{
    const size_t width = (size_t)dib->header->biWidth, height = (size_t)dib->height;
    const size_t used = width * pixel;
    /* Only half the rows are swapped, each with its mirror, so the middle row of an odd height
       stays put. */
    if (down)
        for (size_t y = 0; y < height / 2; y++)
            SpiSwapPixels(SpiDibRow(dib, (int32_t)y), SpiDibRow(dib, (int32_t)(height - 1 - y)),
                          used);
    if (across)
        for (size_t y = 0; y < height; y++) {
            uint8_t *row = SpiDibRow(dib, (int32_t)y);
            /* With width 5, pixel 0 swaps with 4 and 1 with 3, while pixel 2 stays. */
            for (size_t x = 0; x < width / 2; x++)
                SpiSwapPixels(row + x * pixel, row + (width - 1 - x) * pixel, pixel);
        }
}

int32_t SpiDibOrient(SpiDib *dib, int orientation)
{
    const uint16_t bits = dib->header->biBitCount;
    if (orientation < 2 || orientation > 8)
        return SPI_OK;
    if (bits != 8 && bits != 24 && bits != 32) {
        SpiDibDiscard(dib);
        return SpiRefuse(SPI_REFUSED_UNEXPECTED_OUTPUT);
    }
    const size_t pixel = bits / 8u;
    if (!KettoOrientationSwapsSides(orientation)) {
        /* Orientation 2 mirrors across only, 4 mirrors down only, and 3 does both, which is a half
           turn. */
        SpiMirror(dib, orientation != 4, orientation != 2, pixel);
        return SPI_OK;
    }

    const int32_t width = dib->header->biWidth, height = dib->height;
    /* A colour table is copied only when the picture has one, and it is biClrUsed entries long. */
    const uint32_t colours = dib->colors ? dib->header->biClrUsed : 0;
    SpiDib shown;
    const int32_t result = SpiDibCreate(&shown, height, width, bits, colours);
    if (result != SPI_OK) {
        SpiDibDiscard(dib);
        return result;
    }
    if (colours)
        memcpy(shown.colors, dib->colors, colours * sizeof *dib->colors);
    KettoOrientCopy(SpiDibRow(dib, 0), -(ptrdiff_t)dib->row_bytes, SpiDibRow(&shown, 0),
                    -(ptrdiff_t)shown.row_bytes, (size_t)width, (size_t)height, pixel, orientation);
    /* The stored picture is freed and the turned one takes over its blocks. */
    SpiDibDiscard(dib);
    *dib = shown;
    return SPI_OK;
}
