#include "common/spi_size.h"

#include "common/spi_refusal.h"

int SpiPictureSizeAllowed(int64_t width, int64_t height)
{
    if (!KettoSizeAllowed(width, height))
        return 0;
#ifdef KETTO_SPI_FUZZ_MAX_PIXELS
    /* Fuzzing looks for faults, not for pictures that are merely large. The program's limit
     * keeps both sides small enough here for their product to fit. */
    if (width * height > (int64_t)KETTO_SPI_FUZZ_MAX_PIXELS)
        return 0;
#endif
    return 1;
}

int32_t SpiCheckSize(int64_t width, int64_t height)
{
    if (SpiPictureSizeAllowed(width, height))
        return SPI_OK;
    return SpiRefuse(width <= 0 || height <= 0 ? SPI_REFUSED_BAD_DIMENSIONS
                                               : SPI_REFUSED_TOO_LARGE);
}
