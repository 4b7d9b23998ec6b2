/*
 * webp.spi: WebP pictures through libwebp.
 *
 * Lossy and lossless pictures are delivered as 24-bit BGR. Alpha, whether a lossy picture's
 * alpha chunk or a lossless picture's own, is composited over white exactly as png.spi does it,
 * in the file's colour values. An animation gives its first frame, composed on its canvas as
 * the animation's player would show it, then over white.
 *
 * libwebp decodes from one buffer, so the whole RIFF container is read into memory first. A
 * file shorter than its container says is refused before any decoding, and the library itself
 * refuses a container whose chunks are cut short, so a truncated file never gives a partial
 * picture.
 */
#include <sys/stat.h>
#include <webp/decode.h>
#include <webp/demux.h>

#include "common/spi_module.h"

/* "RIFF", the container's size, "WEBP". */
enum { WEBP_RIFF_HEADER = 12 };

static uint32_t WebpLittleEndian(const uint8_t *bytes)
{
    return (uint32_t)bytes[0] | (uint32_t)bytes[1] << 8 | (uint32_t)bytes[2] << 16 |
           (uint32_t)bytes[3] << 24;
}

static int WebpSignature(const uint8_t *bytes)
{
    return memcmp(bytes, "RIFF", 4) == 0 && memcmp(bytes + 8, "WEBP", 4) == 0;
}

/* The container's bytes: borrowed from memory input, or read from the file into owned. */
typedef struct WebpFile {
    const uint8_t *data;
    size_t size;
    uint8_t *owned;
} WebpFile;

/* Reads the container, at most limit bytes of it when limit is not 0 (a header read stops
 * early). The RIFF size decides how much belongs to the picture; bytes after it are ignored,
 * and fewer than it announces mean the file is truncated. */
static int32_t WebpRead(const char *path, intptr_t offset, uint32_t flags, size_t limit,
                        WebpFile *file)
{
    memset(file, 0, sizeof *file);
    SpiInput input;
    int32_t result = SpiInputOpen(&input, path, offset, flags);
    if (result != SPI_OK)
        return result;
    uint8_t header[WEBP_RIFF_HEADER];
    const uint8_t *bytes = header;
    if (input.fd < 0) {
        if (input.avail < WEBP_RIFF_HEADER)
            result = SpiRefuse(SPI_UNKNOWN_FORMAT, "not my signature");
        bytes = input.next;
    } else if (SpiInputRead(&input, header, sizeof header) != sizeof header) {
        result = SpiRefuse(SPI_UNKNOWN_FORMAT, "not my signature");
    }
    if (result == SPI_OK && !WebpSignature(bytes))
        result = SpiRefuse(SPI_UNKNOWN_FORMAT, "not my signature");
    if (result != SPI_OK) {
        SpiInputClose(&input);
        return result;
    }
    /* The RIFF size counts the bytes after the size field; it is even and covers at least the
     * "WEBP" tag and one chunk header. */
    const uint64_t total = (uint64_t)WebpLittleEndian(bytes + 4) + 8;
    uint64_t wanted = total;
    if (limit && wanted > limit)
        wanted = limit;
    if (total < WEBP_RIFF_HEADER + 8 || wanted > SIZE_MAX) {
        SpiInputClose(&input);
        return SpiRefuse(SPI_BROKEN_DATA, "bad container size");
    }

    if (input.fd < 0) {
        if (input.avail < wanted) {
            if (!limit) {
                SpiInputClose(&input);
                return SpiRefuse(SPI_BROKEN_DATA, "truncated");
            }
            wanted = input.avail;
        }
        file->data = input.next;
        file->size = (size_t)wanted;
        SpiInputClose(&input);
        return SPI_OK;
    }
    /* A lying size must not make us allocate what the file does not hold. */
    struct stat st;
    if (fstat(input.fd, &st) != 0 || (uint64_t)st.st_size < (uint64_t)offset) {
        SpiInputClose(&input);
        return SpiRefuse(SPI_READ_ERROR, "unreadable");
    }
    const uint64_t available = (uint64_t)st.st_size - (uint64_t)offset;
    if (wanted > available) {
        if (!limit) {
            SpiInputClose(&input);
            return SpiRefuse(SPI_BROKEN_DATA, "truncated");
        }
        wanted = available;
    }
    file->owned = (uint8_t *)malloc((size_t)wanted);
    if (!file->owned) {
        SpiInputClose(&input);
        return SpiRefuse(SPI_NO_MEMORY, "out of memory");
    }
    memcpy(file->owned, header, sizeof header);
    const size_t rest = (size_t)wanted - sizeof header;
    const size_t got = SpiInputRead(&input, file->owned + sizeof header, rest);
    SpiInputClose(&input);
    /* A header read may stop short of its limit in a small or truncated file, and the
     * headers then decide; a whole read must have every byte. */
    if (got != rest && !limit) {
        free(file->owned);
        file->owned = NULL;
        return SpiRefuse(SPI_BROKEN_DATA, "truncated");
    }
    file->data = file->owned;
    file->size = sizeof header + got;
    return SPI_OK;
}

static void WebpRelease(WebpFile *file)
{
    free(file->owned);
    memset(file, 0, sizeof *file);
}

/* Puts BGRA rows, top row first, onto white in the picture. */
static void WebpComposite(const uint8_t *bgra, size_t stride, SpiDib *dib, int32_t width,
                          int32_t height)
{
    for (int32_t y = 0; y < height; y++)
        SpiOverWhite(bgra + (size_t)y * stride, SpiDibRow(dib, y), (size_t)width);
}

/*
 * The BGRA buffer that pictures with alpha are decoded into is kept from one picture to the
 * next, up to a size that covers ordinary stamps: the fresh pages of a new buffer cost more
 * to fault in than compositing costs. A call made while another one holds it gets its own.
 */
enum { WEBP_KEPT_LIMIT = 16 << 20 };
static uint8_t *kept_scratch;
static size_t kept_size;
static int kept_busy;

static uint8_t *WebpScratch(size_t size)
{
    if (size > WEBP_KEPT_LIMIT || __atomic_exchange_n(&kept_busy, 1, __ATOMIC_ACQUIRE))
        return (uint8_t *)malloc(size);
    if (kept_size < size) {
        free(kept_scratch);
        kept_scratch = (uint8_t *)malloc(size);
        kept_size = kept_scratch ? size : 0;
        if (!kept_scratch) {
            __atomic_store_n(&kept_busy, 0, __ATOMIC_RELEASE);
            return NULL;
        }
    }
    return kept_scratch;
}

static void WebpScratchDone(uint8_t *scratch)
{
    if (scratch && scratch == kept_scratch)
        __atomic_store_n(&kept_busy, 0, __ATOMIC_RELEASE);
    else
        free(scratch);
}

__attribute__((destructor)) static void WebpFreeKept(void)
{
    free(kept_scratch);
    kept_scratch = NULL;
    kept_size = 0;
}

/* A still picture. Without alpha it is decoded straight into the picture's rows, bottom row
 * first as the picture stores them; with alpha it goes through a BGRA buffer. */
static int32_t WebpDecodeStill(const WebpFile *file, const WebPBitstreamFeatures *features,
                               SpiDib *dib)
{
    WebPDecoderConfig config;
    if (!WebPInitDecoderConfig(&config))
        return SpiRefuse(SPI_INTERNAL_ERROR, "library error");
    const int32_t width = features->width, height = features->height;
    uint8_t *scratch = NULL;
    config.options.use_threads = 0;
    config.output.is_external_memory = 1;
    if (!features->has_alpha) {
        config.options.flip = 1;
        config.output.colorspace = MODE_BGR;
        config.output.u.RGBA.rgba = dib->pixels;
        config.output.u.RGBA.stride = (int)dib->row_bytes;
        config.output.u.RGBA.size = dib->row_bytes * (size_t)height;
    } else {
        const size_t stride = (size_t)width * 4;
        scratch = WebpScratch(stride * (size_t)height);
        if (!scratch)
            return SpiRefuse(SPI_NO_MEMORY, "out of memory");
        config.output.colorspace = MODE_BGRA;
        config.output.u.RGBA.rgba = scratch;
        config.output.u.RGBA.stride = (int)stride;
        config.output.u.RGBA.size = stride * (size_t)height;
    }
    const VP8StatusCode status = WebPDecode(file->data, file->size, &config);
    WebPFreeDecBuffer(&config.output);
    if (status == VP8_STATUS_OK && scratch)
        WebpComposite(scratch, (size_t)width * 4, dib, width, height);
    WebpScratchDone(scratch);
    if (status == VP8_STATUS_OUT_OF_MEMORY)
        return SpiRefuse(SPI_NO_MEMORY, "out of memory");
    if (status == VP8_STATUS_NOT_ENOUGH_DATA)
        return SpiRefuse(SPI_BROKEN_DATA, "truncated");
    return status == VP8_STATUS_OK ? SPI_OK : SpiRefuse(SPI_BROKEN_DATA, "library error");
}

/* An animation's first frame on its canvas. The demuxer checks the whole container first, so
 * an animation with a frame cut short is refused. */
static int32_t WebpDecodeFirstFrame(const WebpFile *file, SpiDib *dib)
{
    WebPAnimDecoderOptions options;
    if (!WebPAnimDecoderOptionsInit(&options))
        return SpiRefuse(SPI_INTERNAL_ERROR, "library error");
    options.color_mode = MODE_BGRA;
    options.use_threads = 0;
    const WebPData data = {file->data, file->size};
    WebPAnimDecoder *decoder = WebPAnimDecoderNew(&data, &options);
    if (!decoder)
        return SpiRefuse(SPI_BROKEN_DATA, "library error");
    WebPAnimInfo info;
    uint8_t *canvas = NULL;
    int timestamp = 0;
    int32_t result = SPI_BROKEN_DATA;
    if (WebPAnimDecoderGetInfo(decoder, &info) &&
        info.canvas_width == (uint32_t)dib->header->biWidth &&
        info.canvas_height == (uint32_t)dib->height &&
        WebPAnimDecoderGetNext(decoder, &canvas, &timestamp) && canvas) {
        WebpComposite(canvas, (size_t)info.canvas_width * 4, dib, dib->header->biWidth,
                      dib->height);
        result = SPI_OK;
    }
    WebPAnimDecoderDelete(decoder);
    return SpiRefuse(result, "bad first frame");
}

/* The picture's size and kind from its headers. */
static int32_t WebpFeatures(const WebpFile *file, WebPBitstreamFeatures *features)
{
    const VP8StatusCode status = WebPGetFeatures(file->data, file->size, features);
    if (status == VP8_STATUS_NOT_ENOUGH_DATA)
        return SpiRefuse(SPI_READ_ERROR, "truncated");
    if (status != VP8_STATUS_OK)
        return SpiRefuse(SPI_BROKEN_DATA, "bad header");
    if (!SpiPictureSizeAllowed(features->width, features->height))
        return SpiRefuse(SPI_NO_MEMORY, "too large");
    return SPI_OK;
}

SPI_EXPORT int32_t GetFilePatterns(char *buffer, int32_t size)
{
    return SpiCopyPatterns("*.webp", buffer, size);
}

SPI_EXPORT int32_t IsSupported(const char *path, intptr_t fd)
{
    (void)path;
    uint8_t header[WEBP_RIFF_HEADER];
    return SpiReadSignature(fd, header, sizeof header) && WebpSignature(header);
}

SPI_EXPORT int32_t GetPictureInfo(const char *path, intptr_t offset, uint32_t flags,
                                  SpiPictureInfo *info)
{
    if (!info)
        return SpiRefuse(SPI_INTERNAL_ERROR, "bad arguments");
    /* The headers sit in the first bytes, unless chunks such as a colour profile come before
     * the picture's own; then the whole container is read, still without decoding. */
    WebpFile file;
    WebPBitstreamFeatures features;
    int32_t result = WebpRead(path, offset, flags, 4096, &file);
    if (result == SPI_OK) {
        result = WebpFeatures(&file, &features);
        WebpRelease(&file);
    }
    if (result == SPI_READ_ERROR) {
        result = WebpRead(path, offset, flags, 0, &file);
        if (result == SPI_OK) {
            result = WebpFeatures(&file, &features);
            WebpRelease(&file);
        }
        if (result == SPI_READ_ERROR)
            result = SPI_BROKEN_DATA;
    }
    if (result != SPI_OK)
        return result;
    SpiSetPictureInfo(info, features.width, features.height, 24);
    return SPI_OK;
}

SPI_EXPORT int32_t GetPicture(const char *path, intptr_t offset, uint32_t flags,
                              SpiHandle *bitmap_info, SpiHandle *bitmap_bits,
                              SpiProgressCallback progress, intptr_t data)
{
    int32_t result = SpiPictureOutputs(bitmap_info, bitmap_bits, progress, data);
    if (result != SPI_OK)
        return result;
    WebpFile file;
    result = WebpRead(path, offset, flags, 0, &file);
    if (result != SPI_OK)
        return result;
    WebPBitstreamFeatures features;
    result = WebpFeatures(&file, &features);
    if (result == SPI_READ_ERROR)
        result = SPI_BROKEN_DATA;
    SpiDib dib;
    memset(&dib, 0, sizeof dib);
    if (result == SPI_OK)
        result = SpiDibCreate(&dib, features.width, features.height, 24, 0);
    if (result == SPI_OK)
        result = features.has_animation ? WebpDecodeFirstFrame(&file, &dib)
                                        : WebpDecodeStill(&file, &features, &dib);
    if (result == SPI_OK)
        SpiDibHandOver(&dib, bitmap_info, bitmap_bits);
    SpiDibDiscard(&dib);
    WebpRelease(&file);
    return result;
}
