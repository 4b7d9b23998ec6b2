/*
 * Builds the picture a module returns: SpiDibCreate checks the size, allocates the header and
 * pixel blocks and keeps both locked while the decoder writes through header, colors and pixels;
 * SpiDibHandOver then passes the blocks on, or SpiDibDiscard frees them, and both zero the struct.
 */
#include "common/spi_dib.h"

#include "common/spi_refusal.h"
#include "common/spi_size.h"

int32_t SpiDibCreate(SpiDib *dib, int32_t width, int32_t height, uint16_t bit_count,
                     uint32_t color_count)
{
    /* Zeroed first, so a refusal leaves null handles, which SpiDibDiscard ignores. */
    memset(dib, 0, sizeof *dib);
    if (color_count > 256)
        return SpiRefuse(SPI_REFUSED_BAD_ARGUMENTS);
    const int32_t allowed = SpiCheckSize(width, height);
    if (allowed != SPI_OK)
        return allowed;
    /* Rows pad to 4 bytes: width 3 at 24 bits is 72 bits, so 12 bytes. */
    size_t row_bytes = SpiDibRowBytes((uint32_t)width, bit_count);
    /* The pixel block must fit the 32-bit biSizeImage; a zero row means the row overflowed. */
    if (row_bytes == 0 || row_bytes > UINT32_MAX / (uint32_t)height)
        return SpiRefuse(SPI_REFUSED_TOO_LARGE);
    size_t image_size = row_bytes * (size_t)height;

    dib->info = SpiBlockAlloc(sizeof(SpiBitmapInfoHeader) + color_count * sizeof(SpiRgbQuad));
    dib->bits = SpiBlockAlloc(image_size);
    if (!dib->info || !dib->bits) {
        SpiDibDiscard(dib);
        return SpiRefuse(SPI_REFUSED_OUT_OF_MEMORY);
    }
    dib->header = (SpiBitmapInfoHeader *)SpiBlockLock(dib->info);
    dib->colors = color_count ? (SpiRgbQuad *)(dib->header + 1) : NULL;
    dib->pixels = (uint8_t *)SpiBlockLock(dib->bits);
    dib->row_bytes = row_bytes;
    dib->height = height;

    SpiBitmapInfoHeader *h = dib->header;
    h->biSize = sizeof(SpiBitmapInfoHeader);
    h->biWidth = width;
    h->biHeight = height;
    h->biPlanes = 1;
    h->biBitCount = bit_count;
    h->biCompression = SPI_BI_RGB;
    h->biSizeImage = (uint32_t)image_size;
    h->biClrUsed = color_count;
    return SPI_OK;
}

void SpiDibSetGreyPalette(SpiDib *dib)
{
    /* Fills 256 entries, so the picture must be created with color_count 256. */
    for (int i = 0; i < 256; i++) {
        dib->colors[i].rgbBlue = dib->colors[i].rgbGreen = dib->colors[i].rgbRed = (uint8_t)i;
        dib->colors[i].rgbReserved = 0;
    }
}

void SpiDibHandOver(SpiDib *dib, SpiHandle *info, SpiHandle *bits)
{
    /* The caller then owns the blocks; the zeroed dib makes a later SpiDibDiscard free nothing. */
    SpiBlockUnlock(dib->info);
    SpiBlockUnlock(dib->bits);
    *info = dib->info;
    *bits = dib->bits;
    memset(dib, 0, sizeof *dib);
}

void SpiDibDiscard(SpiDib *dib)
{
    SpiBlockFree(dib->info);
    SpiBlockFree(dib->bits);
    memset(dib, 0, sizeof *dib);
}
