/*
 * png.spi writes PNG through libpng: 8-bit RGB without alpha, since the canvas has none, not
 * interlaced, and compressed with the settings below.
 *
 * libpng takes the canvas's BGR rows as they are: it copies each row before it swaps red and
 * blue, so no row is converted here and nothing of the picture's size is allocated besides
 * the file. Its errors jump back to the verb that called it, whose frame holds nothing that
 * needs cleaning up, and closing then releases everything.
 */
#include <png.h>

#include "common/spi_write.h"

/* zlib's level 3, with libpng's own choice of filters for RGB (every filter, picked row by
 * row). On a painted 4000 x 4000 canvas it took 57% of the processor time of the default
 * level 6 for a file 7% larger (0.73 s and 8.6 MB against 1.28 s and 8.1 MB), and level 1 saved
 * little more time for a file 13% larger; the benchmark beside the modules measures all three.
 * Saving keeps the user waiting, and a few percent of a file is worth less than that. */
enum { PNG_WRITE_LEVEL = 3 };

typedef struct PngWriteJob {
    png_structp png;
    png_infop info;
    SpiOutput *output;
    /* Why the library was stopped. */
    SpiRefusal failure;
} PngWriteJob;

static void PngWriteFail(png_structp png, png_const_charp message)
{
    PngWriteJob *job = (PngWriteJob *)png_get_error_ptr(png);
    if (job->failure == SPI_REFUSED_NOTHING)
        job->failure = message && strstr(message, "memory") ? SPI_REFUSED_OUT_OF_MEMORY
                                                            : SPI_REFUSED_ENCODER_FAILED;
    png_longjmp(png, 1);
}

static void PngWriteWarn(png_structp png, png_const_charp message)
{
    (void)png;
    (void)message;
}

static void PngSink(png_structp png, png_bytep bytes, size_t size)
{
    PngWriteJob *job = (PngWriteJob *)png_get_io_ptr(png);
    if (!SpiOutputAppend(job->output, bytes, size)) {
        job->failure = SPI_REFUSED_OUT_OF_MEMORY;
        png_error(png, "out of memory");
    }
}

/* The file is in memory until the host writes it; there is nothing to flush. */
static void PngFlush(png_structp png)
{
    (void)png;
}

static int32_t PngWrite(void *state, const SpiCanvas *canvas, SpiOutput *output)
{
    PngWriteJob *job = (PngWriteJob *)state;
    job->output = output;
    job->png = png_create_write_struct(PNG_LIBPNG_VER_STRING, job, PngWriteFail, PngWriteWarn);
    if (job->png)
        job->info = png_create_info_struct(job->png);
    if (!job->info)
        return SpiRefuse(SPI_REFUSED_OUT_OF_MEMORY);
    if (setjmp(png_jmpbuf(job->png)))
        return SpiRefuse(job->failure != SPI_REFUSED_NOTHING ? job->failure
                                                             : SPI_REFUSED_ENCODER_FAILED);
    png_set_write_fn(job->png, job, PngSink, PngFlush);
    png_set_user_limits(job->png, PNG_UINT_31_MAX, PNG_UINT_31_MAX);
    png_set_compression_level(job->png, PNG_WRITE_LEVEL);
    /* Larger pieces of compressed data mean fewer IDAT chunks and calls into the sink. */
    png_set_compression_buffer_size(job->png, 256 * 1024);
    png_set_IHDR(job->png, job->info, (png_uint_32)canvas->width, (png_uint_32)canvas->height,
                 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    png_write_info(job->png, job->info);
    png_set_bgr(job->png);
    for (int32_t y = 0; y < canvas->height; y++)
        png_write_row(job->png, SpiCanvasRow(canvas, y));
    png_write_end(job->png, NULL);
    return SPI_OK;
}

static void PngWriteClose(void *state)
{
    PngWriteJob *job = (PngWriteJob *)state;
    if (job->png)
        png_destroy_write_struct(&job->png, job->info ? &job->info : NULL);
}

SPI_WRITER(Png, "PNG", PNG_UINT_31_MAX);
