/*
 * webp.spi: WebP pictures through libwebp.
 *
 * Lossy and lossless pictures are delivered as 24-bit BGR. Alpha, whether a lossy picture's
 * alpha chunk or a lossless picture's own, is composited over white exactly as png.spi does it,
 * in the file's colour values. An animation gives its first frame, composed on its canvas as
 * the animation's player would show it, then over white. Asked for its alpha, a picture with
 * alpha, and every animation, whose canvas is transparent wherever the first frame leaves it
 * uncovered, comes as the library's own straight BGRA instead, from which the picture over
 * white is made.
 *
 * An extended container's EXIF chunk turns the picture, or the animation's first frame, as
 * its orientation says. The chunk comes after the image data, so it is found by walking the
 * container's chunks, also when only the header is wanted, reading nothing but their headers
 * and that one chunk.
 *
 * libwebp decodes from one buffer, so the whole RIFF container is read into memory first. A
 * file shorter than its container says is refused before any decoding, and the library itself
 * refuses a container whose chunks are cut short, so a truncated file never gives a partial
 * picture.
 */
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

/* The container is read whole for a picture. For the header alone its first bytes are read,
 * which is where the headers sit unless chunks such as a colour profile come before the
 * picture's own; then the whole container is read after all, still without decoding. */
enum { WEBP_HEADER_READ = 4096 };

typedef struct WebpJob {
    SpiInput *input;
    SpiWant want;
    const uint8_t *data; /* the container, or its start while only the header is wanted */
    size_t size;
    WebPBitstreamFeatures features;
} WebpJob;

static int32_t WebpOpen(void *state, SpiInput *input, SpiWant want)
{
    WebpJob *job = (WebpJob *)state;
    job->input = input;
    job->want = want;
    return SPI_OK;
}

/* Takes the container's first wanted bytes into job->data. A whole container must have every
 * byte its RIFF size announces; bytes after it are ignored. */
static int32_t WebpTake(WebpJob *job, uint64_t wanted, int whole)
{
    /* A lying size must not make us allocate what the input does not hold. */
    if (whole && wanted > job->input->size)
        return SpiRefuse(SPI_REFUSED_TRUNCATED);
    size_t got;
    const int32_t result = SpiInputPrefix(job->input, (size_t)wanted, &job->data, &got);
    if (result != SPI_OK)
        return result;
    if (whole && got != wanted)
        return SpiRefuse(SPI_REFUSED_TRUNCATED);
    job->size = got;
    return SPI_OK;
}

/* The most of an EXIF chunk that is read: its first directory sits at its start in every
 * file seen, and the rest of a larger chunk is mostly a thumbnail. */
enum { WEBP_EXIF_READ = 1 << 20 };

/* The orientation given by the EXIF chunk of an extended container, found by walking the
 * chunks from the first, whose sizes are checked against the container and the input; 1
 * without one. Only the chunk headers and the EXIF chunk itself are read. */
static int32_t WebpOrientation(const WebpJob *job, uint64_t total, uint8_t *orientation)
{
    *orientation = 1;
    const uint64_t end = total < job->input->size ? total : job->input->size;
    uint8_t chunk[8];
    /* Only the extended format has chunks other than the picture's own. */
    if (SpiInputReadAt(job->input, WEBP_RIFF_HEADER, chunk, 8) != 8 ||
        memcmp(chunk, "VP8X", 4) != 0)
        return SPI_OK;
    for (uint64_t at = WEBP_RIFF_HEADER; end >= 8 && at <= end - 8;) {
        if (SpiInputReadAt(job->input, at, chunk, 8) != 8)
            return SPI_OK;
        const uint64_t size = WebpLittleEndian(chunk + 4);
        if (memcmp(chunk, "EXIF", 4) == 0) {
            const uint64_t left = end - (at + 8);
            uint64_t length = size < left ? size : left;
            if (length > WEBP_EXIF_READ)
                length = WEBP_EXIF_READ;
            const size_t wanted = (size_t)length;
            uint8_t *exif = (uint8_t *)malloc(wanted ? wanted : 1);
            if (!exif)
                return SpiRefuse(SPI_REFUSED_OUT_OF_MEMORY);
            if (SpiInputReadAt(job->input, at + 8, exif, wanted) == wanted)
                *orientation = (uint8_t)SpiExifOrientation(exif, wanted);
            free(exif);
            return SPI_OK;
        }
        /* A chunk's payload is padded to an even length. */
        at += 8 + size + (size & 1);
    }
    return SPI_OK;
}

static int32_t WebpHeader(void *state, SpiHeader *header)
{
    WebpJob *job = (WebpJob *)state;
    /* The skeleton has seen these bytes, so they are there. */
    int32_t result = WebpTake(job, WEBP_RIFF_HEADER, 1);
    if (result != SPI_OK)
        return result;
    /* The RIFF size counts the bytes after the size field; it covers at least the "WEBP" tag
     * and one chunk header. */
    const uint64_t total = (uint64_t)WebpLittleEndian(job->data + 4) + 8;
    const int picture = job->want != SPI_WANT_HEADER;
    const uint64_t wanted = picture || total < WEBP_HEADER_READ ? total : WEBP_HEADER_READ;
    if (total < WEBP_RIFF_HEADER + 8 || wanted > SIZE_MAX)
        return SpiRefuse(SPI_REFUSED_BAD_CONTAINER_SIZE);
    result = WebpTake(job, wanted, picture);
    if (result != SPI_OK)
        return result;
    VP8StatusCode status = WebPGetFeatures(job->data, job->size, &job->features);
    if (status == VP8_STATUS_NOT_ENOUGH_DATA && job->size < total) {
        result = WebpTake(job, total, 1);
        if (result != SPI_OK)
            return result;
        status = WebPGetFeatures(job->data, job->size, &job->features);
    }
    if (status == VP8_STATUS_NOT_ENOUGH_DATA)
        return SpiRefuse(SPI_REFUSED_TRUNCATED);
    if (status != VP8_STATUS_OK)
        return SpiRefuse(SPI_REFUSED_BAD_HEADER);
    header->width = job->features.width;
    header->height = job->features.height;
    header->depth = 24;
    return WebpOrientation(job, total, &header->orientation);
}

static void WebpClose(void *state)
{
    /* The container's bytes belong to the input. */
    (void)state;
}

/* Puts BGRA rows, top row first, into the picture: as they are into a 32-bit picture, and onto
 * white into a 24-bit one. */
static void WebpPutRows(const uint8_t *bgra, size_t stride, SpiDib *dib)
{
    const size_t width = (size_t)dib->header->biWidth;
    for (int32_t y = 0; y < dib->height; y++) {
        const uint8_t *row = bgra + (size_t)y * stride;
        if (dib->header->biBitCount == 32)
            memcpy(SpiDibRow(dib, y), row, width * 4);
        else
            SpiOverWhite(row, SpiDibRow(dib, y), width);
    }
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

/* A still picture. Without alpha, or with its alpha kept, it is decoded directly into the
 * picture's rows, bottom row first as the picture stores them; with alpha to be put over white
 * it goes through a BGRA buffer. */
static int32_t WebpDecodeStill(const WebpJob *job, SpiDib *dib)
{
    const WebPBitstreamFeatures *features = &job->features;
    WebPDecoderConfig config;
    if (!WebPInitDecoderConfig(&config))
        return SpiRefuse(SPI_REFUSED_LIBRARY_VERSION);
    const int32_t width = features->width, height = features->height;
    uint8_t *scratch = NULL;
    config.options.use_threads = 0;
    config.output.is_external_memory = 1;
    if (!features->has_alpha || dib->header->biBitCount == 32) {
        config.options.flip = 1;
        config.output.colorspace = features->has_alpha ? MODE_BGRA : MODE_BGR;
        config.output.u.RGBA.rgba = dib->pixels;
        config.output.u.RGBA.stride = (int)dib->row_bytes;
        config.output.u.RGBA.size = dib->row_bytes * (size_t)height;
    } else {
        const size_t stride = (size_t)width * 4;
        scratch = WebpScratch(stride * (size_t)height);
        if (!scratch)
            return SpiRefuse(SPI_REFUSED_OUT_OF_MEMORY);
        config.output.colorspace = MODE_BGRA;
        config.output.u.RGBA.rgba = scratch;
        config.output.u.RGBA.stride = (int)stride;
        config.output.u.RGBA.size = stride * (size_t)height;
    }
    const VP8StatusCode status = WebPDecode(job->data, job->size, &config);
    WebPFreeDecBuffer(&config.output);
    if (status == VP8_STATUS_OK && scratch)
        WebpPutRows(scratch, (size_t)width * 4, dib);
    WebpScratchDone(scratch);
    if (status == VP8_STATUS_OUT_OF_MEMORY)
        return SpiRefuse(SPI_REFUSED_OUT_OF_MEMORY);
    if (status == VP8_STATUS_NOT_ENOUGH_DATA)
        return SpiRefuse(SPI_REFUSED_TRUNCATED);
    return status == VP8_STATUS_OK ? SPI_OK : SpiRefuse(SPI_REFUSED_LIBRARY_ERROR);
}

/* An animation's first frame on its canvas. The demuxer checks the whole container first, so
 * an animation with a frame cut short is refused. */
static int32_t WebpDecodeFirstFrame(const WebpJob *job, SpiDib *dib)
{
    WebPAnimDecoderOptions options;
    if (!WebPAnimDecoderOptionsInit(&options))
        return SpiRefuse(SPI_REFUSED_LIBRARY_VERSION);
    options.color_mode = MODE_BGRA;
    options.use_threads = 0;
    const WebPData data = {job->data, job->size};
    WebPAnimDecoder *decoder = WebPAnimDecoderNew(&data, &options);
    if (!decoder)
        return SpiRefuse(SPI_REFUSED_LIBRARY_ERROR);
    WebPAnimInfo info;
    uint8_t *canvas = NULL;
    int timestamp = 0;
    int found = 0;
    if (WebPAnimDecoderGetInfo(decoder, &info) &&
        info.canvas_width == (uint32_t)dib->header->biWidth &&
        info.canvas_height == (uint32_t)dib->height &&
        WebPAnimDecoderGetNext(decoder, &canvas, &timestamp) && canvas) {
        WebpPutRows(canvas, (size_t)info.canvas_width * 4, dib);
        found = 1;
    }
    WebPAnimDecoderDelete(decoder);
    return found ? SPI_OK : SpiRefuse(SPI_REFUSED_BAD_FIRST_FRAME);
}

static int32_t WebpDecode(void *state, const SpiHeader *header, SpiDib *dib)
{
    const WebpJob *job = (const WebpJob *)state;
    const int straight = job->want == SPI_WANT_ALPHA &&
                         (job->features.has_alpha || job->features.has_animation);
    const int32_t result = SpiDibCreate(dib, (int32_t)header->width, (int32_t)header->height,
                                        straight ? 32 : 24, 0);
    if (result != SPI_OK)
        return result;
    return job->features.has_animation ? WebpDecodeFirstFrame(job, dib)
                                       : WebpDecodeStill(job, dib);
}

SPI_CODEC_WITH_ALPHA(Webp, "*.webp", WEBP_RIFF_HEADER);
