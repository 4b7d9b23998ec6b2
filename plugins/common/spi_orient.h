/*
 * Pictures turned the right way up. A file may store its picture turned or mirrored and say
 * so with an orientation, numbered as TIFF and EXIF number it: where the stored first row and
 * first column are shown.
 *
 *   1  first row at the top, first column on the left: shown as stored
 *   2  top, right: mirrored left to right
 *   3  bottom, right: turned half round
 *   4  bottom, left: mirrored top to bottom
 *   5  left, top: mirrored across the diagonal from the top-left corner
 *   6  right, top: turned a quarter clockwise to be shown
 *   7  right, bottom: mirrored across the other diagonal
 *   8  left, bottom: turned a quarter counter-clockwise to be shown
 *
 * Every module decodes its picture as stored and leaves the turning to one routine, so that
 * the formats cannot disagree on what a number means.
 */
#ifndef KETTO_SPI_ORIENT_H
#define KETTO_SPI_ORIENT_H

#include "common/spi_dib.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Whether the picture shown has the stored picture's width as its height. */
static inline int SpiOrientationSwapsSides(int orientation)
{
    return orientation >= 5 && orientation <= 8;
}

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
