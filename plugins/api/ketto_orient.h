/*
 * Pictures moved, pixel by pixel, into one of the eight ways a picture can be turned by right
 * angles and mirrored. They are numbered as TIFF and EXIF number a stored picture's
 * orientation, by where its first row and first column are shown:
 *
 *   1  first row at the top, first column on the left: as it is
 *   2  top, right: mirrored left to right
 *   3  bottom, right: turned half round
 *   4  bottom, left: mirrored top to bottom
 *   5  left, top: mirrored across the diagonal from the top-left corner
 *   6  right, top: turned a quarter clockwise
 *   7  right, bottom: mirrored across the other diagonal
 *   8  left, bottom: turned a quarter counter-clockwise
 *
 * The modules turn decoded pictures the right way up with it, and the program turns and
 * mirrors stamps. Pixels are only moved, so any pixel layout serves, and rows are reached by a
 * signed step, so pictures kept bottom-up serve as well as top-down ones.
 *
 * C and C++ alike, header only, so that modules need nothing of the program's to use it.
 */
#ifndef KETTO_ORIENT_H
#define KETTO_ORIENT_H

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Whether the picture shown has the stored picture's width as its height. */
static inline int KettoOrientationSwapsSides(int orientation)
{
    return orientation >= 5 && orientation <= 8;
}

/* The pictures are walked in square tiles of this side when the sides swap, so that both the
 * rows read and the rows written stay in the cache and in few pages while a tile is moved. */
#define KETTO_ORIENT_TILE ((size_t)32)

/* Row y of a picture whose top row is at top and whose rows lie step bytes apart, downwards. */
static inline const uint8_t *KettoOrientRowIn(const uint8_t *top, ptrdiff_t step, size_t y)
{
    return top + (ptrdiff_t)y * step;
}

/* Moves stored row y to shown row shown_y, mirrored left to right when across. The pixel's
 * size is a constant in each caller, so that each copy is a plain load and store. */
static inline void KettoOrientMoveRow(const uint8_t *from, ptrdiff_t from_step, uint8_t *to,
                                      ptrdiff_t to_step, size_t width, size_t y, size_t shown_y,
                                      int across, size_t pixel)
{
    const uint8_t *in = KettoOrientRowIn(from, from_step, y);
    uint8_t *out = to + (ptrdiff_t)shown_y * to_step;
    if (!across) {
        memcpy(out, in, width * pixel);
        return;
    }
    for (size_t x = 0; x < width; x++)
        memcpy(out + (width - 1 - x) * pixel, in + x * pixel, pixel);
}

/* Swaps the sides of one tile: stored row y becomes shown column y, counted from the left or
 * from the right, and stored column x shown row x, from the top or from the bottom. */
static inline void KettoOrientTurnTile(const uint8_t *from, ptrdiff_t from_step, uint8_t *to,
                                       ptrdiff_t to_step, size_t width, size_t height, size_t top,
                                       size_t left, size_t rows, size_t columns,
                                       int rows_from_right, int columns_from_bottom, size_t pixel)
{
    uint8_t *out[KETTO_ORIENT_TILE];
    for (size_t i = 0; i < columns; i++)
        out[i] = to + (ptrdiff_t)(columns_from_bottom ? width - 1 - (left + i) : left + i) * to_step;
    for (size_t y = top; y < top + rows; y++) {
        const uint8_t *in = KettoOrientRowIn(from, from_step, y) + left * pixel;
        const size_t at = (rows_from_right ? height - 1 - y : y) * pixel;
        for (size_t i = 0; i < columns; i++)
            memcpy(out[i] + at, in + i * pixel, pixel);
    }
}

/*
 * Copies the stored picture of width by height pixels, pixel bytes each, into the picture as
 * the orientation shows it: width by height, or height by width when the sides swap. Each
 * picture is given by its top row and the step in bytes from one row to the next below it,
 * negative for a picture kept bottom-up; they must not overlap. An orientation other than 1
 * to 8 copies the picture as it is.
 */
static inline void KettoOrientCopy(const uint8_t *from, ptrdiff_t from_step, uint8_t *to,
                                   ptrdiff_t to_step, size_t width, size_t height, size_t pixel,
                                   int orientation)
{
    if (!KettoOrientationSwapsSides(orientation)) {
        const int across = orientation == 2 || orientation == 3;
        const int down = orientation == 3 || orientation == 4;
        for (size_t y = 0; y < height; y++) {
            const size_t shown_y = down ? height - 1 - y : y;
            if (pixel == 4)
                KettoOrientMoveRow(from, from_step, to, to_step, width, y, shown_y, across, 4);
            else if (pixel == 3)
                KettoOrientMoveRow(from, from_step, to, to_step, width, y, shown_y, across, 3);
            else if (pixel == 1)
                KettoOrientMoveRow(from, from_step, to, to_step, width, y, shown_y, across, 1);
            else
                KettoOrientMoveRow(from, from_step, to, to_step, width, y, shown_y, across, pixel);
        }
        return;
    }
    const int rows_from_right = orientation == 6 || orientation == 7;
    const int columns_from_bottom = orientation == 7 || orientation == 8;
    for (size_t top = 0; top < height; top += KETTO_ORIENT_TILE) {
        const size_t rows = height - top < KETTO_ORIENT_TILE ? height - top : KETTO_ORIENT_TILE;
        for (size_t left = 0; left < width; left += KETTO_ORIENT_TILE) {
            const size_t columns = width - left < KETTO_ORIENT_TILE ? width - left : KETTO_ORIENT_TILE;
#define KETTO_ORIENT_TURN_TILE(bytes)                                                              \
    KettoOrientTurnTile(from, from_step, to, to_step, width, height, top, left, rows, columns,     \
                        rows_from_right, columns_from_bottom, bytes)
            if (pixel == 4)
                KETTO_ORIENT_TURN_TILE(4);
            else if (pixel == 3)
                KETTO_ORIENT_TURN_TILE(3);
            else if (pixel == 1)
                KETTO_ORIENT_TURN_TILE(1);
            else
                KETTO_ORIENT_TURN_TILE(pixel);
#undef KETTO_ORIENT_TURN_TILE
        }
    }
}

#ifdef __cplusplus
}
#endif

#endif
