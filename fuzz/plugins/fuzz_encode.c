/*
 * Drives one writing module's EncodePicture with canvases made from arbitrary bytes, and reads
 * every file it writes back through the same module, as the program opens what it saved. The
 * first bytes choose the size, a header fault now and then, and the rest are the pixels and
 * the rows' padding. A picture the writer must take is written, and the file reads back at the
 * canvas's size, with exactly the canvas's pixels for a lossless kind. (JPEG's pixels are held
 * to the library's own tools by the tests; any bound here that random pixels always meet would
 * be too loose to mean anything.)
 * A header the writer must refuse is refused without a block.
 */
#include <stdio.h>
#include <stdlib.h>

#include "common/spi_write.h"

static void Require(int condition, const char *what)
{
    if (!condition) {
        fprintf(stderr, "broken promise: %s\n", what);
        abort();
    }
}

/* The faults a header may be given, each one the writer must refuse. */
static int Damage(SpiBitmapInfoHeader *header, size_t *bits_size, uint32_t *flags, uint8_t how)
{
    switch (how) {
    case 1:
        header->biBitCount = 32;
        return 1;
    case 2:
        header->biHeight = -header->biHeight;
        return 1;
    case 3:
        *bits_size -= 1;
        return 1;
    case 4:
        *flags = 2;
        return 1;
    case 5:
        header->biWidth = 0;
        return 1;
    default:
        return 0;
    }
}

int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 4)
        return 0;
    const int32_t width = 1 + (int32_t)(data[0] | (data[1] & 1) << 8);
    const int32_t height = 1 + data[2];
    /* Most inputs are good pictures; one value in sixteen of the fourth byte is a fault. */
    const uint8_t how = (data[3] & 0x0F) == 0x0F ? (uint8_t)(1 + (data[3] >> 4) % 5) : 0;
    data += 4;
    size -= 4;

    const size_t row = SpiDibRowBytes((uint32_t)width, 24);
    size_t bits_size = row * (size_t)height;
    uint8_t *bits = (uint8_t *)malloc(bits_size);
    Require(bits != NULL, "memory for the canvas");
    /* The input repeated fills the canvas, padding included, as a canvas with stamps repeats
     * its stamps; no input gives black. */
    for (size_t i = 0; i < bits_size; i++)
        bits[i] = size ? data[i % size] : 0;

    SpiBitmapInfoHeader header;
    memset(&header, 0, sizeof header);
    header.biSize = sizeof header;
    header.biWidth = width;
    header.biHeight = height;
    header.biPlanes = 1;
    header.biBitCount = 24;
    header.biCompression = SPI_BI_RGB;
    header.biSizeImage = (uint32_t)bits_size;
    uint32_t flags = 0;
    const int damaged = Damage(&header, &bits_size, &flags, how);

    SpiHandle file = (SpiHandle)1;
    const int32_t result = EncodePicture(&header, bits, bits_size, flags, &file);
    if (damaged) {
        Require(result != SPI_OK && file == NULL, "a bad header is refused without a block");
        free(bits);
        return 0;
    }
    Require(result == SPI_OK, "a good canvas is written");
    Require(SpiBlockValid(file) && SpiBlockSize(file) > 0, "the file comes in a block");

    const uint8_t *bytes = (const uint8_t *)SpiBlockLock(file);
    SpiHandle info_block = NULL, bits_block = NULL;
    Require(GetPicture((const char *)bytes, (intptr_t)SpiBlockSize(file), SPI_INPUT_MEMORY,
                       &info_block, &bits_block, NULL, 0) == SPI_OK,
            "what the module wrote, it reads");
    const SpiBitmapInfoHeader *read = (const SpiBitmapInfoHeader *)SpiBlockLock(info_block);
    Require(read->biWidth == width && read->biHeight == height && read->biBitCount == 24,
            "the file holds the canvas's size in 24 bits");
#ifdef FUZZ_LOSSLESS
    const uint8_t *pixels = (const uint8_t *)SpiBlockLock(bits_block);
    for (int32_t y = 0; y < height; y++)
        Require(memcmp(bits + (size_t)y * row, pixels + (size_t)y * row, (size_t)width * 3) == 0,
                "a lossless file gives the canvas back exactly");
#endif
    SpiBlockFree(info_block);
    SpiBlockFree(bits_block);
    SpiBlockFree(file);
    free(bits);
    return 0;
}
