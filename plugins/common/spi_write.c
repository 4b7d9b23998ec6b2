#include "common/spi_write.h"

#include <stdio.h>

void SpiBgrToRgb(const uint8_t *bgr, uint8_t *rgb, int32_t width)
{
    for (int32_t x = 0; x < width; x++, bgr += 3, rgb += 3) {
        rgb[0] = bgr[2];
        rgb[1] = bgr[1];
        rgb[2] = bgr[0];
    }
}

/* The first piece of memory a file gets; it doubles from there, so a large file is moved a
 * handful of times at most, and the allocator moves large pieces by remapping pages. */
enum { SPI_OUTPUT_FIRST = 64 * 1024 };

int SpiOutputReserve(SpiOutput *output, size_t capacity)
{
    if (output->out_of_memory)
        return 0;
    if (capacity <= output->capacity)
        return 1;
    size_t grown = output->capacity ? output->capacity : SPI_OUTPUT_FIRST;
    while (grown < capacity)
        grown = grown > SIZE_MAX / 2 ? capacity : grown * 2;
    uint8_t *data = (uint8_t *)realloc(output->data, grown);
    if (!data) {
        output->out_of_memory = 1;
        return 0;
    }
    output->data = data;
    output->capacity = grown;
    return 1;
}

int SpiOutputWriteAt(SpiOutput *output, size_t offset, const void *bytes, size_t size)
{
    if (offset > SIZE_MAX - size) {
        output->out_of_memory = 1;
        return 0;
    }
    const size_t end = offset + size;
    if (!SpiOutputReserve(output, end))
        return 0;
    /* realloc leaves new memory undefined; a gap a write skipped must read as zeros, as it
     * would in a file. */
    if (offset > output->size)
        memset(output->data + output->size, 0, offset - output->size);
    if (size)
        memcpy(output->data + offset, bytes, size);
    if (end > output->size)
        output->size = end;
    return 1;
}

SPI_EXPORT int32_t GetSaveFormat(char *buffer, int32_t size)
{
    char format[256];
    const int length = snprintf(format, sizeof format, "%s|%s", spi_writer.kind,
                                spi_codec.patterns);
    if (length < 0 || (size_t)length >= sizeof format)
        return SpiCopyPatterns("", buffer, size);
    return SpiCopyPatterns(format, buffer, size);
}

/* Checks the picture the host hands over before any library sees it, and describes it. The
 * order matters only for which of several faults is named: the caller's arguments first, then
 * the form of the picture, its size, and last whether its rows are all there. */
static int32_t SpiCheckCanvas(const SpiBitmapInfoHeader *info, const void *bits,
                              size_t bits_size, uint32_t flags, SpiCanvas *canvas)
{
    if (!info || !bits || flags != 0)
        return SpiRefuse(SPI_REFUSED_BAD_ARGUMENTS);
    if (info->biSize != sizeof *info || info->biPlanes != 1 || info->biBitCount != 24 ||
        info->biCompression != SPI_BI_RGB || info->biWidth <= 0 || info->biHeight <= 0)
        return SpiRefuse(SPI_REFUSED_UNWRITABLE_FORM);
    if (!SpiPictureSizeAllowed(info->biWidth, info->biHeight) ||
        info->biWidth > spi_writer.max_side || info->biHeight > spi_writer.max_side)
        return SpiRefuse(SPI_REFUSED_TOO_LARGE);
    /* Both sides are within the program's limit, so the product fits easily. */
    const size_t row_bytes = SpiDibRowBytes((uint32_t)info->biWidth, 24);
    if (bits_size / row_bytes < (size_t)info->biHeight)
        return SpiRefuse(SPI_REFUSED_ROWS_SHORT);
    canvas->width = info->biWidth;
    canvas->height = info->biHeight;
    canvas->row_bytes = row_bytes;
    canvas->bits = (const uint8_t *)bits;
    return SPI_OK;
}

SPI_EXPORT int32_t EncodePicture(const SpiBitmapInfoHeader *info, const void *bits,
                                 size_t bits_size, uint32_t flags, SpiHandle *file)
{
    SpiRefusalClear();
    if (!file)
        return SpiRefuse(SPI_REFUSED_BAD_ARGUMENTS);
    /* Emptied first, so that a refusal hands back no block. */
    *file = NULL;

    SpiCanvas canvas;
    int32_t result = SpiCheckCanvas(info, bits, bits_size, flags, &canvas);
    if (result != SPI_OK)
        return result;

    SpiOutput output;
    memset(&output, 0, sizeof output);
    void *state = calloc(1, spi_writer.state_size ? spi_writer.state_size : 1);
    if (!state)
        return SpiRefuse(SPI_REFUSED_OUT_OF_MEMORY);
    result = spi_writer.encode(state, &canvas, &output);
    spi_writer.close(state);
    free(state);
    /* However the library put it, a write that found no memory is the reason it stopped. */
    if (result != SPI_OK && output.out_of_memory)
        result = SpiRefuse(SPI_REFUSED_OUT_OF_MEMORY);
    if (result == SPI_OK && output.size == 0)
        result = SpiRefuse(SPI_REFUSED_ENCODER_FAILED);

    SpiHandle block = NULL;
    if (result == SPI_OK) {
        /* The block must be exactly the file, so the file is copied into one of its size
         * rather than the block being grown as the library writes. */
        block = SpiBlockAlloc(output.size);
        uint8_t *bytes = (uint8_t *)SpiBlockLock(block);
        if (bytes) {
            memcpy(bytes, output.data, output.size);
            SpiBlockUnlock(block);
        } else {
            result = SpiRefuse(SPI_REFUSED_OUT_OF_MEMORY);
        }
    }
    free(output.data);
    if (result == SPI_OK)
        *file = block;
    return result;
}
