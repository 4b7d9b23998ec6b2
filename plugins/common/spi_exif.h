/*
 * The one thing the modules take from a picture's EXIF block: which way up it is shown.
 */
#ifndef KETTO_SPI_EXIF_H
#define KETTO_SPI_EXIF_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/*
 * The Orientation (tag 0x0112) of the first image directory of an EXIF block, 1 to 8, or 1
 * when the block has none. The block is a TIFF structure ("II*\0" or "MM\0*" and the offset
 * of its first directory), with or without the "Exif\0\0" that a JPEG APP1 segment puts
 * before it. Anything that does not read as a plain Orientation, such as offsets beyond the
 * block, a directory that does not fit, a tag of another type or count, or a value outside 1
 * to 8, counts as none: a picture shown as stored is a safer guess than one turned by a
 * damaged block. Nothing outside the size bytes at data is read, whatever the block says.
 */
int SpiExifOrientation(const uint8_t *data, size_t size);

#ifdef __cplusplus
}
#endif

#endif
