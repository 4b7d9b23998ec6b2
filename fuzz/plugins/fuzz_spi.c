/*
 * Drives one plug-in module's entry points with an arbitrary file, as the program would:
 * IsSupported on a descriptor, GetPictureInfo from memory, GetPicture from a file name, and
 * GetPictureAlpha from memory where the module has it. A success must hand back blocks that
 * agree with each other, and GetPictureInfo must have succeeded on the same bytes with the
 * picture's size and depth, since the program asks for the record before every picture; only
 * GetPictureAlpha may answer with 32 bits instead of that depth. Both picture entry points
 * must succeed or fail alike, and where they succeed, the picture with alpha put over white
 * must be GetPicture's, byte for byte.
 */
#define _GNU_SOURCE
#include <stdio.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <unistd.h>

#include "common/spi_module.h"

/* Only the modules whose codec offers alpha define it; in the others it stays null. */
extern int32_t GetPictureAlpha(const char *path, intptr_t offset, uint32_t flags,
                               SpiHandle *bitmap_info, SpiHandle *bitmap_bits,
                               SpiProgressCallback progress, intptr_t data)
    __attribute__((weak));

static void Require(int condition, const char *what)
{
    if (!condition) {
        fprintf(stderr, "broken promise: %s\n", what);
        abort();
    }
}

static void CheckPicture(SpiHandle info_block, SpiHandle bits_block, int have_record,
                         int32_t width, int32_t height, int16_t depth, int alpha)
{
    Require(SpiBlockValid(info_block) && SpiBlockValid(bits_block), "both blocks made");
    const SpiBitmapInfoHeader *h = (const SpiBitmapInfoHeader *)SpiBlockLock(info_block);
    Require(SpiBlockSize(info_block) == sizeof *h + h->biClrUsed * sizeof(SpiRgbQuad),
            "colour table fills the information block");
    Require(h->biWidth > 0 && h->biHeight > 0, "positive size");
    const int straight = alpha && h->biBitCount == 32;
    Require(h->biBitCount == 8 || h->biBitCount == 24 || straight,
            "8 or 24 bits, or 32 from GetPictureAlpha");
    Require(!straight || (h->biClrUsed == 0 && h->biCompression == SPI_BI_RGB),
            "32 bits without a colour table");
    Require(h->biBitCount != 8 || h->biClrUsed == 256, "full colour table");
    Require((size_t)h->biSizeImage ==
                SpiDibRowBytes((uint32_t)h->biWidth, h->biBitCount) * (size_t)h->biHeight,
            "image size");
    Require(SpiBlockSize(bits_block) == h->biSizeImage, "pixel block size");
    Require(have_record, "a picture GetPictureInfo refused");
    Require(h->biWidth == width && h->biHeight == height, "record and picture agree on the size");
    Require(h->biBitCount == depth || straight, "record and picture agree on the depth");
    SpiBlockUnlock(info_block);
}

/* GetPictureAlpha's picture is GetPicture's block for block when it has no alpha, and put over
 * white row by row it is GetPicture's 24 bits when it has. */
static void CheckSameOverWhite(SpiHandle info_block, SpiHandle bits_block, SpiHandle alpha_info,
                               SpiHandle alpha_bits)
{
    const SpiBitmapInfoHeader *h = (const SpiBitmapInfoHeader *)SpiBlockLock(info_block);
    const SpiBitmapInfoHeader *a = (const SpiBitmapInfoHeader *)SpiBlockLock(alpha_info);
    const uint8_t *pixels = (const uint8_t *)SpiBlockLock(bits_block);
    const uint8_t *straight = (const uint8_t *)SpiBlockLock(alpha_bits);
    if (a->biBitCount != 32) {
        Require(SpiBlockSize(info_block) == SpiBlockSize(alpha_info) &&
                    memcmp(h, a, SpiBlockSize(info_block)) == 0 &&
                    SpiBlockSize(bits_block) == SpiBlockSize(alpha_bits) &&
                    memcmp(pixels, straight, SpiBlockSize(bits_block)) == 0,
                "a picture without alpha comes from GetPictureAlpha as from GetPicture");
    } else {
        Require(h->biBitCount == 24, "GetPicture gives a picture with alpha in 24 bits");
        const size_t width = (size_t)h->biWidth, row = SpiDibRowBytes((uint32_t)width, 24);
        uint8_t *over_white = (uint8_t *)malloc(row);
        Require(over_white != NULL, "memory for a row");
        for (int32_t y = 0; y < h->biHeight; y++) {
            SpiOverWhite(straight + (size_t)y * width * 4, over_white, width);
            Require(memcmp(over_white, pixels + (size_t)y * row, width * 3) == 0,
                    "the picture with alpha over white is GetPicture's");
        }
        free(over_white);
    }
    SpiBlockUnlock(alpha_bits);
    SpiBlockUnlock(bits_block);
    SpiBlockUnlock(alpha_info);
    SpiBlockUnlock(info_block);
}

int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    int fd = memfd_create("spi-fuzz", MFD_CLOEXEC);
    if (fd < 0)
        return 0;
    size_t done = 0;
    while (done < size) {
        ssize_t n = write(fd, data + done, size - done);
        if (n <= 0)
            break;
        done += (size_t)n;
    }
    char path[64];
    snprintf(path, sizeof path, "/proc/self/fd/%d", fd);

    IsSupported(path, fd);

    SpiPictureInfo record;
    int have_record = GetPictureInfo((const char *)data, (intptr_t)size, SPI_INPUT_MEMORY,
                                     &record) == SPI_OK;
    int32_t width = 0, height = 0;
    int16_t depth = 0;
    if (have_record) {
        width = record.width;
        height = record.height;
        depth = record.colorDepth;
        SpiBlockFree(record.hInfo);
    }

    SpiHandle info_block = NULL, bits_block = NULL;
    const int32_t result = GetPicture(path, 0, SPI_INPUT_FILE, &info_block, &bits_block, NULL, 0);
    if (result == SPI_OK)
        CheckPicture(info_block, bits_block, have_record, width, height, depth, 0);
    else
        Require(!info_block && !bits_block, "failure leaves no blocks");

    if (GetPictureAlpha) {
        SpiHandle alpha_info = NULL, alpha_bits = NULL;
        const int32_t alpha_result = GetPictureAlpha((const char *)data, (intptr_t)size,
                                                     SPI_INPUT_MEMORY, &alpha_info, &alpha_bits,
                                                     NULL, 0);
        Require(alpha_result == result, "GetPicture and GetPictureAlpha succeed or fail alike");
        if (alpha_result == SPI_OK) {
            CheckPicture(alpha_info, alpha_bits, have_record, width, height, depth, 1);
            CheckSameOverWhite(info_block, bits_block, alpha_info, alpha_bits);
            SpiBlockFree(alpha_info);
            SpiBlockFree(alpha_bits);
        } else {
            Require(!alpha_info && !alpha_bits, "failure leaves no blocks");
        }
    }
    SpiBlockFree(info_block);
    SpiBlockFree(bits_block);
    close(fd);
    return 0;
}
