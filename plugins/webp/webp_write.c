/*
 * webp.spi writes lossless WebP through libwebp's advanced interface.
 *
 * The lossless encoder works on the whole picture as 32-bit ARGB, so the picture the library
 * holds is filled here from the canvas's BGR rows, one row at a time and straight into the
 * library's own buffer, rather than converted into a copy first. The file grows in the
 * skeleton's output through libwebp's writer callback.
 */
#include <webp/encode.h>

#include "common/spi_write.h"

/* libwebp's lossless presets trade effort for size from 0 to 9; its default is 6 (method 4,
 * quality 75). On a painted 4000 x 4000 canvas preset 3 (method 3, quality 30) made a file no
 * larger than the default's (5.30 MB against 5.35 MB) in 57% of its processor time (3.7 s
 * against 6.6 s), while the presets below 3 made files 15% to 37% larger; the benchmark beside
 * the modules measures them. */
enum { WEBP_WRITE_PRESET = 3 };

typedef struct WebpWriteJob {
    WebPPicture picture;
    int picture_made;
} WebpWriteJob;

static int WebpSink(const uint8_t *bytes, size_t size, const WebPPicture *picture)
{
    return SpiOutputAppend((SpiOutput *)picture->custom_ptr, bytes, size);
}

static SpiRefusal WebpReason(WebPEncodingError error)
{
    switch (error) {
    case VP8_ENC_ERROR_OUT_OF_MEMORY:
    case VP8_ENC_ERROR_BITSTREAM_OUT_OF_MEMORY:
        return SPI_REFUSED_OUT_OF_MEMORY;
    case VP8_ENC_ERROR_BAD_DIMENSION:
    case VP8_ENC_ERROR_PARTITION0_OVERFLOW:
    case VP8_ENC_ERROR_FILE_TOO_BIG:
        return SPI_REFUSED_TOO_LARGE;
    default:
        return SPI_REFUSED_ENCODER_FAILED;
    }
}

static int32_t WebpWrite(void *state, const SpiCanvas *canvas, SpiOutput *output)
{
    WebpWriteJob *job = (WebpWriteJob *)state;
    WebPConfig config;
    if (!WebPConfigInit(&config) || !WebPConfigLosslessPreset(&config, WEBP_WRITE_PRESET) ||
        !WebPValidateConfig(&config) || !WebPPictureInit(&job->picture))
        return SpiRefuse(SPI_REFUSED_LIBRARY_VERSION);
    job->picture_made = 1;
    WebPPicture *picture = &job->picture;
    picture->use_argb = 1;
    picture->width = canvas->width;
    picture->height = canvas->height;
    if (!WebPPictureAlloc(picture))
        return SpiRefuse(WebpReason(picture->error_code));
    for (int32_t y = 0; y < canvas->height; y++) {
        const uint8_t *bgr = SpiCanvasRow(canvas, y);
        uint32_t *argb = picture->argb + (size_t)y * (size_t)picture->argb_stride;
        for (int32_t x = 0; x < canvas->width; x++, bgr += 3)
            argb[x] = 0xFF000000u | (uint32_t)bgr[2] << 16 | (uint32_t)bgr[1] << 8 | bgr[0];
    }
    picture->writer = WebpSink;
    picture->custom_ptr = output;
    if (!WebPEncode(&config, picture))
        return SpiRefuse(WebpReason(picture->error_code));
    return SPI_OK;
}

static void WebpWriteClose(void *state)
{
    WebpWriteJob *job = (WebpWriteJob *)state;
    if (job->picture_made)
        WebPPictureFree(&job->picture);
}

SPI_WRITER(Webp, "WebP", WEBP_MAX_DIMENSION);
