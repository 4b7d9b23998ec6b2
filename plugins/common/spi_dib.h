/*
 * The picture a module hands back: a device-independent bitmap in two memory blocks, its
 * information header with the colour table, and its pixel rows bottom-up.
 */
#ifndef KETTO_SPI_DIB_H
#define KETTO_SPI_DIB_H

#include "api/ketto_spi.h"

#ifdef __cplusplus
extern "C" {
#endif

/* A picture being built: its two blocks, locked while the decoder writes into them. */
typedef struct SpiDib {
    SpiHandle info;
    SpiHandle bits;
    SpiBitmapInfoHeader *header;
    SpiRgbQuad *colors;  /* the colour table, or null without one */
    uint8_t *pixels;
    size_t row_bytes;
    int32_t height;
} SpiDib;

/* Makes zero-filled blocks for a bottom-up picture with the given colour table size. Returns
 * SPI_OK, or a refusal with nothing allocated. */
int32_t SpiDibCreate(SpiDib *dib, int32_t width, int32_t height, uint16_t bit_count,
                     uint32_t color_count);

/* The pixel row y counted from the top of the picture. */
static inline uint8_t *SpiDibRow(const SpiDib *dib, int32_t y)
{
    return dib->pixels + (size_t)(dib->height - 1 - y) * dib->row_bytes;
}

/* A 256-entry grey ramp, for pictures delivered as 8-bit grey levels. */
void SpiDibSetGreyPalette(SpiDib *dib);

/* Unlocks the finished picture's blocks and passes them to the caller. */
void SpiDibHandOver(SpiDib *dib, SpiHandle *info, SpiHandle *bits);

/* Frees whatever blocks were made; safe on a picture that was never created. */
void SpiDibDiscard(SpiDib *dib);

#ifdef __cplusplus
}
#endif

#endif
