/*
 * Pixels with alpha put onto white. Every module that meets alpha composites it this one way,
 * in the file's own colour values, so that one picture saved in two formats looks the same.
 */
#ifndef KETTO_SPI_OVER_WHITE_H
#define KETTO_SPI_OVER_WHITE_H

#include <stddef.h>
#include <stdint.h>

#include "api/ketto_cpu.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Puts count BGRA pixels onto white as count BGR pixels: each channel becomes
 * (value * alpha + 255 * (255 - alpha) + 127) / 255. The rows must not overlap. */
void SpiOverWhite(const uint8_t *bgra, uint8_t *bgr, size_t count);

/* The same for one pixel, for pixels that are not side by side (an interlaced pass). With
 * t = 65152 - alpha * (255 - value), which is the numerator above, the rounded division is
 * t * 0x8081 >> 23, exact for every value and alpha. */
static inline void SpiOverWhitePixel(const uint8_t *bgra, uint8_t *bgr)
{
    const uint32_t alpha = bgra[3];
    for (int c = 0; c < 3; c++)
        bgr[c] = (uint8_t)((65152 - alpha * (255u - bgra[c])) * 0x8081u >> 23);
}

/* The forms of SpiOverWhite this processor runs (api/ketto_cpu.h), the portable one first and
 * the one SpiOverWhite uses last, so that tests can hold each of them to the same results. */
typedef struct SpiOverWhiteForm {
    const char *name;
    KettoCpuFeature needs;
    void (*run)(const uint8_t *bgra, uint8_t *bgr, size_t count);
} SpiOverWhiteForm;
size_t SpiOverWhiteForms(const SpiOverWhiteForm **forms);

#ifdef __cplusplus
}
#endif

#endif
