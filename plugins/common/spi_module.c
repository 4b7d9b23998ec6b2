#include "common/spi_module.h"

SPI_EXPORT int32_t GetFilePatterns(char *buffer, int32_t size)
{
    return SpiCopyPatterns(spi_codec.patterns, buffer, size);
}

/* Every codec reads through SpiInput, which serves a picture in memory as it serves a file, and
 * closes it before the entry point returns. */
SPI_EXPORT uint32_t GetModuleFeatures(void)
{
    return SPI_FEATURE_MEMORY_INPUT;
}

SPI_EXPORT int32_t IsSupported(const char *path, intptr_t fd)
{
    (void)path;
    uint8_t signature[SPI_SIGNATURE_MAX];
    return spi_codec.signature_size <= sizeof signature &&
           SpiReadSignature(fd, signature, spi_codec.signature_size) &&
           spi_codec.signature(signature);
}

/* The host asks this instead of IsSupported when it holds the file's first bytes already, which
 * spares a read of the file for every module it asks. */
SPI_EXPORT int32_t IsSupportedBytes(const char *path, const void *bytes, size_t size)
{
    (void)path;
    return bytes && spi_codec.signature_size <= SPI_SIGNATURE_MAX && size >= spi_codec.signature_size &&
           spi_codec.signature((const uint8_t *)bytes);
}

/* One reading call: its input, the codec's state, and the header once it has been read. */
typedef struct SpiCall {
    SpiInput input;
    void *state;
    SpiHeader header;
} SpiCall;

/* Opens the input and the codec and reads the header, refusing foreign input before the
 * codec sees it and a picture over the limit before it is decoded. */
static int32_t SpiCallStart(SpiCall *call, const char *path, intptr_t offset, uint32_t flags,
                            SpiWant want)
{
    memset(call, 0, sizeof *call);
    int32_t result = SpiInputOpen(&call->input, path, offset, flags);
    if (result != SPI_OK)
        return result;
    uint8_t signature[SPI_SIGNATURE_MAX];
    const size_t signature_size = spi_codec.signature_size;
    if (signature_size > sizeof signature ||
        SpiInputPeek(&call->input, signature, signature_size) != signature_size ||
        !spi_codec.signature(signature))
        return SpiRefuse(SPI_REFUSED_NOT_MY_SIGNATURE);
    call->state = calloc(1, spi_codec.state_size ? spi_codec.state_size : 1);
    if (!call->state)
        return SpiRefuse(SPI_REFUSED_OUT_OF_MEMORY);
    result = spi_codec.open(call->state, &call->input, want);
    if (result == SPI_OK)
        result = spi_codec.header(call->state, &call->header);
    if (result == SPI_OK)
        result = SpiCheckSize(call->header.width, call->header.height);
    return result;
}

static void SpiCallFinish(SpiCall *call)
{
    if (call->state) {
        spi_codec.close(call->state);
        free(call->state);
    }
    SpiInputClose(&call->input);
}

SPI_EXPORT int32_t GetPictureInfo(const char *path, intptr_t offset, uint32_t flags,
                                  SpiPictureInfo *info)
{
    SpiRefusalClear();
    if (!info)
        return SpiRefuse(SPI_REFUSED_BAD_ARGUMENTS);
    SpiCall call;
    const int32_t result = SpiCallStart(&call, path, offset, flags, SPI_WANT_HEADER);
    if (result == SPI_OK) {
        /* The position, densities and text are left empty: no module has them to give. */
        memset(info, 0, sizeof *info);
        const int swapped = KettoOrientationSwapsSides(call.header.orientation);
        info->width = (int32_t)(swapped ? call.header.height : call.header.width);
        info->height = (int32_t)(swapped ? call.header.width : call.header.height);
        info->colorDepth = call.header.depth;
        info->hInfo = NULL;
    }
    SpiCallFinish(&call);
    return result;
}

/* Whether the decoded picture is the one the header promised. The program sizes its canvas and
 * caches from the header, so a codec whose library delivered something else must not be
 * believed, however plausible the picture looks. The one difference allowed is that of a
 * picture with alpha asked for with SPI_WANT_ALPHA: 32 bits of blue, green, red and alpha,
 * without a colour table, in place of the header's depth, which is GetPicture's. */
static int SpiDibMatches(const SpiDib *dib, const SpiHeader *header, SpiWant want)
{
    if (!dib->header || dib->header->biWidth != header->width || dib->height != header->height)
        return 0;
    if (dib->header->biBitCount == header->depth)
        return 1;
    return want == SPI_WANT_ALPHA && dib->header->biBitCount == 32 && !dib->colors &&
           dib->header->biCompression == SPI_BI_RGB;
}

int32_t SpiDeliverPicture(const char *path, intptr_t offset, uint32_t flags, SpiWant want,
                          SpiHandle *bitmap_info, SpiHandle *bitmap_bits)
{
    SpiRefusalClear();
    if (!bitmap_info || !bitmap_bits)
        return SpiRefuse(SPI_REFUSED_BAD_ARGUMENTS);
    /* Emptied first, so that a refusal hands back no blocks. */
    *bitmap_info = *bitmap_bits = NULL;

    SpiCall call;
    SpiDib dib;
    memset(&dib, 0, sizeof dib);
    int32_t result = SpiCallStart(&call, path, offset, flags, want);
    if (result == SPI_OK)
        result = spi_codec.decode(call.state, &call.header, &dib);
    if (result == SPI_OK && !SpiDibMatches(&dib, &call.header, want))
        result = SpiRefuse(SPI_REFUSED_HEADER_MISMATCH);
    if (result == SPI_OK)
        result = SpiDibOrient(&dib, call.header.orientation);
    if (result == SPI_OK)
        SpiDibHandOver(&dib, bitmap_info, bitmap_bits);
    SpiDibDiscard(&dib);
    SpiCallFinish(&call);
    return result;
}

/* The progress callback is never called, here or by GetPictureAlpha: the program passes none,
 * and a stamp decodes too quickly for progress to mean anything. */
SPI_EXPORT int32_t GetPicture(const char *path, intptr_t offset, uint32_t flags,
                              SpiHandle *bitmap_info, SpiHandle *bitmap_bits,
                              SpiProgressCallback progress, intptr_t data)
{
    (void)progress;
    (void)data;
    return SpiDeliverPicture(path, offset, flags, SPI_WANT_PICTURE, bitmap_info, bitmap_bits);
}
