/*
 * tiff.spi writes TIFF through libtiff: one page of 8-bit RGB, in strips compressed with
 * Deflate (Adobe's code for it, the one every current reader knows).
 *
 * libtiff writes through procedures given here into the skeleton's output, which behaves as
 * a file would: the library writes the strips at the end and goes back to fill in where they
 * are. Each row is turned into RGB in one row's scratch memory as the library takes it. The
 * library's messages go to silent handlers; its failures come back as results.
 */
#include <tiffio.h>

#include "common/spi_write.h"

/* Strips of about this many bytes before compression. Each strip is its own Deflate stream,
 * so very small strips compress worse, and very large ones make readers hold more at once. */
enum { TIFF_WRITE_STRIP_BYTES = 256 * 1024 };

typedef struct TiffWriteJob {
    SpiOutput *output;
    uint64_t position;
    TIFF *tif;
    uint8_t *row;
    int out_of_memory; /* the library reported memory it could not have */
} TiffWriteJob;

static tmsize_t TiffWriteRead(thandle_t handle, void *dest, tmsize_t size)
{
    TiffWriteJob *job = (TiffWriteJob *)handle;
    const SpiOutput *output = job->output;
    if (size <= 0 || job->position >= output->size)
        return 0;
    const uint64_t left = output->size - job->position;
    const size_t got = (uint64_t)size < left ? (size_t)size : (size_t)left;
    memcpy(dest, output->data + job->position, got);
    job->position += got;
    return (tmsize_t)got;
}

static tmsize_t TiffWriteWrite(thandle_t handle, void *data, tmsize_t size)
{
    TiffWriteJob *job = (TiffWriteJob *)handle;
    if (size < 0 || job->position > SIZE_MAX ||
        !SpiOutputWriteAt(job->output, (size_t)job->position, data, (size_t)size))
        return -1;
    job->position += (uint64_t)size;
    return size;
}

static toff_t TiffWriteSeek(thandle_t handle, toff_t offset, int whence)
{
    TiffWriteJob *job = (TiffWriteJob *)handle;
    if (whence != SEEK_SET && whence != SEEK_CUR && whence != SEEK_END)
        return (toff_t)-1;
    const uint64_t from = whence == SEEK_CUR ? job->position
                          : whence == SEEK_END ? job->output->size
                                               : 0;
    if (offset > UINT64_MAX - from)
        return (toff_t)-1;
    job->position = from + offset;
    return (toff_t)job->position;
}

static int TiffWriteCloseProc(thandle_t handle)
{
    (void)handle;
    return 0;
}

static toff_t TiffWriteSize(thandle_t handle)
{
    return (toff_t)((TiffWriteJob *)handle)->output->size;
}

static int TiffWriteMap(thandle_t handle, void **base, toff_t *size)
{
    (void)handle;
    (void)base;
    (void)size;
    return 0;
}

static void TiffWriteUnmap(thandle_t handle, void *base, toff_t size)
{
    (void)handle;
    (void)base;
    (void)size;
}

static int TiffWriteSilence(TIFF *tif, void *user_data, const char *module, const char *format,
                            va_list args)
{
    (void)tif;
    (void)user_data;
    (void)module;
    (void)format;
    (void)args;
    return 1; /* handled: the library's process-wide handlers are not called either */
}

/* libtiff's failures come back as results without a reason, but running out of memory is
 * worth telling apart from a fault of ours, and these are the words the library reports it
 * with. */
static int TiffWriteError(TIFF *tif, void *user_data, const char *module, const char *format,
                          va_list args)
{
    TiffWriteJob *job = (TiffWriteJob *)user_data;
    if (format && (strstr(format, "emory") || strstr(format, "No space")))
        job->out_of_memory = 1;
    return TiffWriteSilence(tif, user_data, module, format, args);
}

/* Why the library failed: memory it could not have, or something this picture does not
 * explain. */
static int32_t TiffWriteFailure(const TiffWriteJob *job)
{
    return SpiRefuse(job->out_of_memory ? SPI_REFUSED_OUT_OF_MEMORY
                                        : SPI_REFUSED_ENCODER_FAILED);
}

static int32_t TiffWrite(void *state, const SpiCanvas *canvas, SpiOutput *output)
{
    TiffWriteJob *job = (TiffWriteJob *)state;
    job->output = output;
    job->row = (uint8_t *)malloc((size_t)canvas->width * 3);
    TIFFOpenOptions *options = TIFFOpenOptionsAlloc();
    if (!job->row || !options) {
        TIFFOpenOptionsFree(options);
        return SpiRefuse(SPI_REFUSED_OUT_OF_MEMORY);
    }
    TIFFOpenOptionsSetErrorHandlerExtR(options, TiffWriteError, job);
    TIFFOpenOptionsSetWarningHandlerExtR(options, TiffWriteSilence, NULL);
    job->tif = TIFFClientOpenExt("canvas", "w", (thandle_t)job, TiffWriteRead, TiffWriteWrite,
                                 TiffWriteSeek, TiffWriteCloseProc, TiffWriteSize, TiffWriteMap,
                                 TiffWriteUnmap, options);
    TIFFOpenOptionsFree(options);
    if (!job->tif)
        return TiffWriteFailure(job);

    TIFF *tif = job->tif;
    const size_t row_bytes = (size_t)canvas->width * 3;
    const uint32_t strip_rows =
        row_bytes >= TIFF_WRITE_STRIP_BYTES ? 1 : (uint32_t)(TIFF_WRITE_STRIP_BYTES / row_bytes);
    if (!TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, (uint32_t)canvas->width) ||
        !TIFFSetField(tif, TIFFTAG_IMAGELENGTH, (uint32_t)canvas->height) ||
        !TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, (uint16_t)3) ||
        !TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, (uint16_t)8) ||
        !TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, (uint16_t)PHOTOMETRIC_RGB) ||
        !TIFFSetField(tif, TIFFTAG_PLANARCONFIG, (uint16_t)PLANARCONFIG_CONTIG) ||
        !TIFFSetField(tif, TIFFTAG_ORIENTATION, (uint16_t)ORIENTATION_TOPLEFT) ||
        !TIFFSetField(tif, TIFFTAG_COMPRESSION, (uint16_t)COMPRESSION_ADOBE_DEFLATE) ||
        !TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, strip_rows))
        return TiffWriteFailure(job);
    for (int32_t y = 0; y < canvas->height; y++) {
        SpiBgrToRgb(SpiCanvasRow(canvas, y), job->row, canvas->width);
        if (TIFFWriteScanline(tif, job->row, (uint32_t)y, 0) < 0)
            return TiffWriteFailure(job);
    }
    /* Closing would write the directory too, but could not say that it failed. */
    if (!TIFFWriteDirectory(tif))
        return TiffWriteFailure(job);
    return SPI_OK;
}

static void TiffWriteClose(void *state)
{
    TiffWriteJob *job = (TiffWriteJob *)state;
    if (job->tif)
        TIFFClose(job->tif);
    free(job->row);
}

/* Classic TIFF records sides in 32 bits, more than the program ever holds. */
SPI_WRITER(Tiff, "TIFF", INT64_MAX);
