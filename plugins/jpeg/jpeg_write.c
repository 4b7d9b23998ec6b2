/*
 * jpeg.spi writes JPEG through libjpeg-turbo at quality 90, with the library's default
 * settings otherwise: baseline, YCbCr with both colour channels halved in each direction
 * (4:2:0), the accurate integer transform and the standard Huffman tables.
 *
 * libjpeg-turbo takes the canvas's BGR rows as they are, so no row is converted or copied
 * here. The compressed data goes straight into the skeleton's output, which the destination
 * manager below hands to the library as its buffer. Errors jump back to the verb that called
 * the library, whose frame holds nothing that needs cleaning up, and closing then releases
 * everything.
 */
#include <setjmp.h>
#include <stdio.h>

/* jerror.h numbers its messages by the configuration that jpeglib.h brings in, so it comes
 * second. */
#include <jpeglib.h>
#include <jerror.h>

#include "common/spi_write.h"

enum { JPEG_WRITE_QUALITY = 90 };

typedef struct JpegWriteErrors {
    struct jpeg_error_mgr base;
    jmp_buf jump;
    SpiRefusal reason; /* why the library was stopped */
} JpegWriteErrors;

typedef struct JpegWriteJob {
    struct jpeg_compress_struct cinfo;
    JpegWriteErrors errors;
    struct jpeg_destination_mgr destination;
    SpiOutput *output;
    int created;
} JpegWriteJob;

static void JpegWriteFailBecause(j_common_ptr cinfo, SpiRefusal reason)
{
    JpegWriteErrors *errors = (JpegWriteErrors *)cinfo->err;
    errors->reason = reason;
    longjmp(errors->jump, 1);
}

static void JpegWriteFail(j_common_ptr cinfo)
{
    switch (cinfo->err->msg_code) {
    case JERR_OUT_OF_MEMORY:
        JpegWriteFailBecause(cinfo, SPI_REFUSED_OUT_OF_MEMORY);
        break;
    case JERR_IMAGE_TOO_BIG:
        JpegWriteFailBecause(cinfo, SPI_REFUSED_TOO_LARGE);
        break;
    case JERR_BAD_LIB_VERSION:
    case JERR_BAD_STRUCT_SIZE:
        JpegWriteFailBecause(cinfo, SPI_REFUSED_LIBRARY_VERSION);
        break;
    default:
        JpegWriteFailBecause(cinfo, SPI_REFUSED_ENCODER_FAILED);
    }
}

static void JpegWriteSilence(j_common_ptr cinfo)
{
    (void)cinfo;
}

/* The library writes into the free end of the output's memory; once that is full, the output
 * is counted up to its end and grows. */
static void JpegWriteHandOut(j_compress_ptr cinfo)
{
    JpegWriteJob *job = (JpegWriteJob *)cinfo->client_data;
    SpiOutput *output = job->output;
    if (!SpiOutputReserve(output, output->size + 1))
        JpegWriteFailBecause((j_common_ptr)cinfo, SPI_REFUSED_OUT_OF_MEMORY);
    cinfo->dest->next_output_byte = output->data + output->size;
    cinfo->dest->free_in_buffer = output->capacity - output->size;
}

static void JpegWriteStart(j_compress_ptr cinfo)
{
    JpegWriteHandOut(cinfo);
}

static boolean JpegWriteFull(j_compress_ptr cinfo)
{
    JpegWriteJob *job = (JpegWriteJob *)cinfo->client_data;
    job->output->size = job->output->capacity;
    JpegWriteHandOut(cinfo);
    return TRUE;
}

static void JpegWriteEnd(j_compress_ptr cinfo)
{
    JpegWriteJob *job = (JpegWriteJob *)cinfo->client_data;
    job->output->size = (size_t)(cinfo->dest->next_output_byte - job->output->data);
}

static int32_t JpegWrite(void *state, const SpiCanvas *canvas, SpiOutput *output)
{
    JpegWriteJob *job = (JpegWriteJob *)state;
    struct jpeg_compress_struct *cinfo = &job->cinfo;
    job->output = output;
    cinfo->err = jpeg_std_error(&job->errors.base);
    job->errors.base.error_exit = JpegWriteFail;
    job->errors.base.output_message = JpegWriteSilence;
    if (setjmp(job->errors.jump))
        return SpiRefuse(job->errors.reason);
    jpeg_create_compress(cinfo);
    job->created = 1;
    cinfo->client_data = job;
    job->destination.init_destination = JpegWriteStart;
    job->destination.empty_output_buffer = JpegWriteFull;
    job->destination.term_destination = JpegWriteEnd;
    cinfo->dest = &job->destination;

    cinfo->image_width = (JDIMENSION)canvas->width;
    cinfo->image_height = (JDIMENSION)canvas->height;
    cinfo->input_components = 3;
    cinfo->in_color_space = JCS_EXT_BGR;
    jpeg_set_defaults(cinfo);
    jpeg_set_quality(cinfo, JPEG_WRITE_QUALITY, TRUE);
    jpeg_start_compress(cinfo, TRUE);
    while (cinfo->next_scanline < cinfo->image_height) {
        /* The library only reads the rows it is given, whatever its prototype says. */
        JSAMPROW row = (JSAMPROW)SpiCanvasRow(canvas, (int32_t)cinfo->next_scanline);
        jpeg_write_scanlines(cinfo, &row, 1);
    }
    jpeg_finish_compress(cinfo);
    return SPI_OK;
}

static void JpegWriteClose(void *state)
{
    JpegWriteJob *job = (JpegWriteJob *)state;
    if (job->created)
        jpeg_destroy_compress(&job->cinfo);
}

SPI_WRITER(Jpeg, "JPEG", JPEG_MAX_DIMENSION);
