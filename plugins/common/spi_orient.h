/*
 * Pictures turned the right way up. A file may store its picture turned or mirrored and say
 * so with an orientation, numbered as TIFF and EXIF number it (api/ketto_orient.h lists what
 * each number means). Every module decodes its picture as stored and leaves the turning to one
 * routine, so that the formats cannot disagree on what a number means.
 */
#ifndef KETTO_SPI_ORIENT_H
#define KETTO_SPI_ORIENT_H

#include "api/ketto_orient.h"
#include "common/spi_dib.h"

#ifdef __cplusplus
extern "C" {
#endif

/*
 * Turns a picture of 8, 24 or 32 bits per pixel, decoded as stored, into the picture as
 * shown; any other orientation than 2 to 8 leaves it as it is. Mirroring and turning half
 * round happen in place; the others need a picture with the sides swapped, which replaces
 * the stored one, colour table and all. Returns SPI_OK, or a refusal with the picture freed.
 */
int32_t SpiDibOrient(SpiDib *dib, int orientation);

#ifdef __cplusplus
}
#endif

#endif
