/*
 * The largest picture a module decodes: the program's own limit, checked from a picture's
 * header before anything of the picture's size is allocated.
 */
#ifndef KETTO_SPI_SIZE_H
#define KETTO_SPI_SIZE_H

#include "api/ketto_limits.h"
#include "api/ketto_spi.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Non-zero when a picture of this size may be decoded. */
int SpiPictureSizeAllowed(int64_t width, int64_t height);

/* SPI_OK for a size that may be decoded; otherwise the refusal of a picture that has no
 * pixels, or too many. */
int32_t SpiCheckSize(int64_t width, int64_t height);

#ifdef __cplusplus
}
#endif

#endif
