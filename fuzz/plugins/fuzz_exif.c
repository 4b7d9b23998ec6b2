/*
 * The EXIF reader the modules share, on any bytes a file's EXIF block could hold: it must
 * answer an orientation from 1 to 8 whatever the offsets and counts in the block say, and the
 * sanitizers see any read outside the bytes.
 */
#include <stdio.h>
#include <stdlib.h>

#include "common/spi_exif.h"

int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const int orientation = SpiExifOrientation(data, size);
    if (orientation < 1 || orientation > 8) {
        fprintf(stderr, "broken promise: orientation %d\n", orientation);
        abort();
    }
    return 0;
}
