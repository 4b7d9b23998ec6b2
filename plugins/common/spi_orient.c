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
    if (down)
        for (size_t y = 0; y < height / 2; y++)
            SpiSwapPixels(SpiDibRow(dib, (int32_t)y), SpiDibRow(dib, (int32_t)(height - 1 - y)),
                          used);
    if (across)
        for (size_t y = 0; y < height; y++) {
            uint8_t *row = SpiDibRow(dib, (int32_t)y);
            for (size_t x = 0; x < width / 2; x++)
                SpiSwapPixels(row + x * pixel, row + (width - 1 - x) * pixel, pixel);
        }
}

/* The pictures are walked in square tiles of this side, so that both the stored rows read and
 * the shown rows written stay in the cache and in few pages while a tile is turned. */
enum { SPI_ORIENT_TILE = 32 };

/* Swaps the sides of one tile: stored row y becomes shown column y, counted from the left or
 * from the right, and stored column x shown row x, from the top or from the bottom. The
 * pixel's size is a constant in each caller, so that each copy is a plain load and store. */
static inline void SpiTurnTile(const SpiDib *stored, SpiDib *shown, int32_t top, int32_t left,
                               int32_t rows, int32_t columns, int rows_from_right,
                               int columns_from_bottom, size_t pixel)
{
    const int32_t width = stored->header->biWidth, height = stored->height;
    uint8_t *out[SPI_ORIENT_TILE];
    for (int32_t i = 0; i < columns; i++)
        out[i] = SpiDibRow(shown, columns_from_bottom ? width - 1 - (left + i) : left + i);
    for (int32_t y = top; y < top + rows; y++) {
        const uint8_t *in = SpiDibRow(stored, y) + (size_t)left * pixel;
        const size_t at = (size_t)(rows_from_right ? height - 1 - y : y) * pixel;
        for (int32_t i = 0; i < columns; i++)
            memcpy(out[i] + at, in + (size_t)i * pixel, pixel);
    }
}

static void SpiTurn(const SpiDib *stored, SpiDib *shown, int rows_from_right,
                    int columns_from_bottom, size_t pixel)
{
    const int32_t width = stored->header->biWidth, height = stored->height;
    for (int32_t top = 0; top < height; top += SPI_ORIENT_TILE) {
        const int32_t rows = height - top < SPI_ORIENT_TILE ? height - top : SPI_ORIENT_TILE;
        for (int32_t left = 0; left < width; left += SPI_ORIENT_TILE) {
            const int32_t columns =
                width - left < SPI_ORIENT_TILE ? width - left : SPI_ORIENT_TILE;
            if (pixel == 1)
                SpiTurnTile(stored, shown, top, left, rows, columns, rows_from_right,
                            columns_from_bottom, 1);
            else if (pixel == 3)
                SpiTurnTile(stored, shown, top, left, rows, columns, rows_from_right,
                            columns_from_bottom, 3);
            else
                SpiTurnTile(stored, shown, top, left, rows, columns, rows_from_right,
                            columns_from_bottom, 4);
        }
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
    if (!SpiOrientationSwapsSides(orientation)) {
        SpiMirror(dib, orientation != 4, orientation != 2, pixel);
        return SPI_OK;
    }

    const int32_t width = dib->header->biWidth, height = dib->height;
    const uint32_t colours = dib->colors ? dib->header->biClrUsed : 0;
    SpiDib shown;
    const int32_t result = SpiDibCreate(&shown, height, width, bits, colours);
    if (result != SPI_OK) {
        SpiDibDiscard(dib);
        return result;
    }
    if (colours)
        memcpy(shown.colors, dib->colors, colours * sizeof *dib->colors);
    SpiTurn(dib, &shown, orientation == 6 || orientation == 7,
            orientation == 7 || orientation == 8, pixel);
    SpiDibDiscard(dib);
    *dib = shown;
    return SPI_OK;
}
