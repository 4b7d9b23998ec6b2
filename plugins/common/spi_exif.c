#include "common/spi_exif.h"

#include <string.h>

enum { EXIF_TAG_ORIENTATION = 0x0112, EXIF_TYPE_SHORT = 3, EXIF_ENTRY_SIZE = 12 };

static uint32_t ExifRead16(const uint8_t *at, int big_endian)
{
    return big_endian ? (uint32_t)at[0] << 8 | at[1] : (uint32_t)at[1] << 8 | at[0];
}

static uint32_t ExifRead32(const uint8_t *at, int big_endian)
{
    return big_endian ? ExifRead16(at, 1) << 16 | ExifRead16(at + 2, 1)
                      : ExifRead16(at + 2, 0) << 16 | ExifRead16(at, 0);
}

int SpiExifOrientation(const uint8_t *data, size_t size)
{
    if (!data)
        return 1;
    /* JPEG's APP1 segment names its content before the TIFF structure; PNG's eXIf and WebP's
     * EXIF chunk should not, but some writers copy the name along, so it is allowed anywhere. */
    if (size >= 6 && memcmp(data, "Exif\0\0", 6) == 0) {
        data += 6;
        size -= 6;
    }
    if (size < 8)
        return 1;
    int big_endian;
    if (memcmp(data, "II*\0", 4) == 0)
        big_endian = 0;
    else if (memcmp(data, "MM\0*", 4) == 0)
        big_endian = 1;
    else
        return 1;
    /* Offsets count from the start of the TIFF structure. Only the first directory is read,
     * so there is no chain of directories to loop through. */
    const uint32_t directory = ExifRead32(data + 4, big_endian);
    if (directory < 8 || directory > size - 2)
        return 1;
    const uint32_t entries = ExifRead16(data + directory, big_endian);
    const size_t first = (size_t)directory + 2;
    if (entries > (size - first) / EXIF_ENTRY_SIZE)
        return 1;
    for (uint32_t i = 0; i < entries; i++) {
        const uint8_t *entry = data + first + (size_t)i * EXIF_ENTRY_SIZE;
        if (ExifRead16(entry, big_endian) != EXIF_TAG_ORIENTATION)
            continue;
        /* One SHORT fits in the entry itself, in its first two bytes. */
        if (ExifRead16(entry + 2, big_endian) != EXIF_TYPE_SHORT ||
            ExifRead32(entry + 4, big_endian) != 1)
            return 1;
        const uint32_t value = ExifRead16(entry + 8, big_endian);
        return value >= 1 && value <= 8 ? (int)value : 1;
    }
    return 1;
}
