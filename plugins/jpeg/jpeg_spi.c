/*
 * jpeg.spi: JPEG pictures through libjpeg-turbo.
 *
 * Greyscale pictures are delivered with 8 bits per pixel and a grey colour table, every other
 * kind with 24 bits. CMYK and YCCK pictures are converted to RGB here, since the library only
 * delivers them as CMYK. A picture whose EXIF block (the first APP1 segment named "Exif")
 * gives an orientation is turned upright, as cameras and telephones expect, and its size is
 * told as shown.
 *
 * libjpeg reports errors by calling error_exit, which must not return; it jumps back to the
 * verb that called the library, whose frame holds nothing that needs cleaning up, and closing
 * then releases everything. A truncated file is an error rather than the library's default
 * grey fill, and so is entropy data corrupt enough to lose pixels.
 */
#include <setjmp.h>
#include <stdio.h>

/* jerror.h numbers its messages by the configuration that jpeglib.h brings in, so it comes
 * second. */
#include <jpeglib.h>
#include <jerror.h>

#include "common/spi_module.h"

/* A progressive file can hold any number of scans, each of which costs a pass over the whole
 * picture; this bounds the work a small hostile file can cause. */
enum { JPEG_MAX_SCANS = 500 };

/* The start-of-image marker and the first byte of the marker after it. */
enum { JPEG_SIGNATURE_SIZE = 3 };

static int JpegSignature(const uint8_t *bytes)
{
    return bytes[0] == 0xFF && bytes[1] == 0xD8 && bytes[2] == 0xFF;
}

typedef struct JpegErrors {
    struct jpeg_error_mgr base;
    jmp_buf jump;
    SpiRefusal reason; /* why the library was stopped */
} JpegErrors;

static void JpegFailBecause(j_common_ptr cinfo, SpiRefusal reason)
{
    JpegErrors *errors = (JpegErrors *)cinfo->err;
    errors->reason = reason;
    longjmp(errors->jump, 1);
}

/* What stopped the library, from its message code. */
static SpiRefusal JpegReason(int code)
{
    switch (code) {
    case JERR_INPUT_EOF:
    case JWRN_JPEG_EOF:
        return SPI_REFUSED_TRUNCATED;
    case JWRN_HIT_MARKER:
    case JWRN_HUFF_BAD_CODE:
    case JWRN_ARITH_BAD_CODE:
    case JWRN_MUST_RESYNC:
        return SPI_REFUSED_BAD_SCAN_DATA;
    /* The library's own limits: a side longer than it decodes, or a picture within the
     * program's limit whose coefficients need more memory than the library may have. */
    case JERR_IMAGE_TOO_BIG:
    case JERR_NO_BACKING_STORE:
        return SPI_REFUSED_TOO_LARGE;
    case JERR_OUT_OF_MEMORY:
        return SPI_REFUSED_OUT_OF_MEMORY;
    case JERR_BAD_LIB_VERSION:
    case JERR_BAD_STRUCT_SIZE:
        return SPI_REFUSED_LIBRARY_VERSION;
    default:
        return SPI_REFUSED_LIBRARY_ERROR;
    }
}

static void JpegFail(j_common_ptr cinfo)
{
    JpegFailBecause(cinfo, JpegReason(cinfo->err->msg_code));
}

static void JpegOutputMessage(j_common_ptr cinfo)
{
    (void)cinfo;
}

static void JpegEmitMessage(j_common_ptr cinfo, int level)
{
    if (level >= 0)
        return;
    switch (cinfo->err->msg_code) {
    case JWRN_HIT_MARKER:
    case JWRN_HUFF_BAD_CODE:
    case JWRN_ARITH_BAD_CODE:
    case JWRN_MUST_RESYNC:
    case JWRN_JPEG_EOF:
        JpegFail(cinfo);
        break;
    default:
        /* Harmless irregularities, such as stray bytes between markers, are common in
         * files that otherwise decode completely. */
        cinfo->err->num_warnings++;
        break;
    }
}

static void JpegCheckScans(j_common_ptr cinfo)
{
    if (cinfo->is_decompressor &&
        ((j_decompress_ptr)cinfo)->input_scan_number > JPEG_MAX_SCANS)
        JpegFailBecause(cinfo, SPI_REFUSED_TOO_MANY_SCANS);
}

typedef struct JpegSource {
    struct jpeg_source_mgr base;
    SpiInput *input;
} JpegSource;

static void JpegSourceInit(j_decompress_ptr cinfo)
{
    (void)cinfo;
}

static boolean JpegSourceFill(j_decompress_ptr cinfo)
{
    JpegSource *source = (JpegSource *)cinfo->src;
    const uint8_t *data;
    size_t n = SpiInputNext(source->input, &data, SIZE_MAX);
    if (n == 0)
        ERREXIT(cinfo, JERR_INPUT_EOF);
    source->base.next_input_byte = data;
    source->base.bytes_in_buffer = n;
    return TRUE;
}

static void JpegSourceSkip(j_decompress_ptr cinfo, long count)
{
    struct jpeg_source_mgr *source = cinfo->src;
    while (count > 0) {
        if (source->bytes_in_buffer == 0)
            JpegSourceFill(cinfo);
        size_t n = source->bytes_in_buffer < (unsigned long)count ? source->bytes_in_buffer
                                                                  : (size_t)count;
        source->next_input_byte += n;
        source->bytes_in_buffer -= n;
        count -= (long)n;
    }
}

static void JpegSourceTerm(j_decompress_ptr cinfo)
{
    (void)cinfo;
}

enum JpegKind { JPEG_UNSUPPORTED, JPEG_GREY, JPEG_COLOUR, JPEG_CMYK };

/* Everything one decoding needs, kept outside the frames that call setjmp so that its values
 * are intact after a jump. */
typedef struct JpegJob {
    struct jpeg_decompress_struct cinfo;
    JpegErrors errors;
    JpegSource source;
    struct jpeg_progress_mgr progress;
    int created;
    enum JpegKind kind;
    uint8_t *scratch_block; /* what was allocated for scratch_row */
    uint8_t *scratch_row;
} JpegJob;

static enum JpegKind JpegKindOf(const struct jpeg_decompress_struct *cinfo)
{
    switch (cinfo->jpeg_color_space) {
    case JCS_GRAYSCALE:
        return JPEG_GREY;
    case JCS_YCbCr:
    case JCS_RGB:
        return JPEG_COLOUR;
    case JCS_CMYK:
    case JCS_YCCK:
        return JPEG_CMYK;
    default:
        return JPEG_UNSUPPORTED;
    }
}

/* Adobe applications store CMYK inverted (0 is full ink) and mark such files with their APP14
 * segment; a file without that mark is taken to hold plain ink amounts. */
static void JpegCmykToBgr(const uint8_t *cmyk, uint8_t *bgr, JDIMENSION width, int inverted)
{
    for (JDIMENSION x = 0; x < width; x++, cmyk += 4, bgr += 3) {
        unsigned c = cmyk[0], m = cmyk[1], y = cmyk[2], k = cmyk[3];
        if (!inverted) {
            c = 255 - c;
            m = 255 - m;
            y = 255 - y;
            k = 255 - k;
        }
        bgr[0] = (uint8_t)((y * k + 127) / 255);
        bgr[1] = (uint8_t)((m * k + 127) / 255);
        bgr[2] = (uint8_t)((c * k + 127) / 255);
    }
}

static int32_t JpegOpen(void *state, SpiInput *input, SpiWant want)
{
    (void)want;
    JpegJob *job = (JpegJob *)state;
    j_decompress_ptr cinfo = &job->cinfo;
    cinfo->err = jpeg_std_error(&job->errors.base);
    job->errors.base.error_exit = JpegFail;
    job->errors.base.output_message = JpegOutputMessage;
    job->errors.base.emit_message = JpegEmitMessage;
    if (setjmp(job->errors.jump))
        return SpiRefuse(job->errors.reason);

    jpeg_create_decompress(cinfo);
    job->created = 1;
    /* The EXIF block lies in an APP1 segment before the first scan; the library skips such
     * segments unless it is told to keep them. */
    jpeg_save_markers(cinfo, JPEG_APP0 + 1, 0xFFFF);
    job->source.base.init_source = JpegSourceInit;
    job->source.base.fill_input_buffer = JpegSourceFill;
    job->source.base.skip_input_data = JpegSourceSkip;
    job->source.base.resync_to_restart = jpeg_resync_to_restart;
    job->source.base.term_source = JpegSourceTerm;
    job->source.input = input;
    cinfo->src = &job->source.base;
    job->progress.progress_monitor = JpegCheckScans;
    cinfo->progress = &job->progress;
    /* A progressive picture keeps every coefficient in memory until its last scan, which for
     * the largest allowed picture can exceed the pixels themselves. Past this cap the library
     * asks for backing store, which this build lacks, and so fails cleanly instead. */
    cinfo->mem->max_memory_to_use = (long)(KETTO_MAX_PIXELS * 4);
    return SPI_OK;
}

/* Reads the markers up to the first scan through the library, which checks them as it goes;
 * the signature has already been checked, so no foreign file reaches it. */
static int32_t JpegHeader(void *state, SpiHeader *header)
{
    JpegJob *job = (JpegJob *)state;
    j_decompress_ptr cinfo = &job->cinfo;
    if (setjmp(job->errors.jump))
        return SpiRefuse(job->errors.reason);
    jpeg_read_header(cinfo, TRUE);
    job->kind = JpegKindOf(cinfo);
    if (job->kind == JPEG_UNSUPPORTED)
        return SpiRefuse(SPI_REFUSED_UNSUPPORTED_COLOUR_SPACE);
    header->width = cinfo->image_width;
    header->height = cinfo->image_height;
    header->depth = job->kind == JPEG_GREY ? 8 : 24;
    /* Other APP1 segments, such as XMP, are named otherwise and carry no orientation. */
    for (jpeg_saved_marker_ptr marker = cinfo->marker_list; marker; marker = marker->next)
        if (marker->marker == JPEG_APP0 + 1 && marker->data_length >= 6 &&
            memcmp(marker->data, "Exif\0\0", 6) == 0) {
            header->orientation = (uint8_t)SpiExifOrientation(marker->data, marker->data_length);
            break;
        }
    return SPI_OK;
}

/* Decodes the picture. Every libjpeg error comes back here through longjmp; nothing in this
 * frame needs to survive it. */
static int32_t JpegDecode(void *state, const SpiHeader *header, SpiDib *dib)
{
    JpegJob *job = (JpegJob *)state;
    j_decompress_ptr cinfo = &job->cinfo;
    if (setjmp(job->errors.jump))
        return SpiRefuse(job->errors.reason);

    static const J_COLOR_SPACE output_space[] = {JCS_UNKNOWN, JCS_GRAYSCALE, JCS_EXT_BGR,
                                                 JCS_CMYK};
    static const int output_components[] = {0, 1, 3, 4};
    cinfo->out_color_space = output_space[job->kind];
    jpeg_start_decompress(cinfo);
    if (cinfo->output_width != cinfo->image_width ||
        cinfo->output_height != cinfo->image_height ||
        cinfo->output_components != output_components[job->kind])
        return SpiRefuse(SPI_REFUSED_UNEXPECTED_OUTPUT);

    const int32_t width = (int32_t)cinfo->output_width, height = (int32_t)cinfo->output_height;
    int32_t result = SpiDibCreate(dib, width, height, (uint16_t)header->depth,
                                  job->kind == JPEG_GREY ? 256 : 0);
    if (result != SPI_OK)
        return result;
    if (job->kind == JPEG_GREY)
        SpiDibSetGreyPalette(dib);
    /* The library's SIMD conversion from YCbCr writes a row that starts on a 16- or 32-byte
     * boundary with stores that bypass the cache, and then waits for them to reach memory, on
     * every call. The picture is read again at once (copied out, or turned from CMYK), so such
     * a row is decoded into a scratch row that starts off every such boundary and copied from
     * there: a copy within the first-level cache costs far less than that wait, which for a
     * small picture took longer than the whole decode, and the time no longer depends on
     * where the picture's block happens to lie. */
    const size_t library_row = (size_t)width * (size_t)output_components[JPEG_CMYK];
    job->scratch_block = (uint8_t *)malloc(library_row + 32);
    if (!job->scratch_block)
        return SpiRefuse(SPI_REFUSED_OUT_OF_MEMORY);
    job->scratch_row = job->scratch_block + (40 - ((uintptr_t)job->scratch_block & 31)) % 32;
    const size_t row_bytes = (size_t)width * (size_t)cinfo->output_components;

    while (cinfo->output_scanline < cinfo->output_height) {
        uint8_t *target = SpiDibRow(dib, (int32_t)cinfo->output_scanline);
        const int bounce = job->kind == JPEG_CMYK ||
                           (job->kind == JPEG_COLOUR && ((uintptr_t)target & 15) == 0);
        JSAMPROW row = bounce ? job->scratch_row : target;
        if (jpeg_read_scanlines(cinfo, &row, 1) != 1)
            return SpiRefuse(SPI_REFUSED_ROWS_MISSING);
        if (job->kind == JPEG_CMYK)
            JpegCmykToBgr(row, target, cinfo->output_width, cinfo->saw_Adobe_marker);
        else if (bounce)
            memcpy(target, row, row_bytes);
    }
    /* Reading on to the end marker is what tells a complete file from a truncated one. */
    jpeg_finish_decompress(cinfo);
    return SPI_OK;
}

static void JpegClose(void *state)
{
    JpegJob *job = (JpegJob *)state;
    if (job->created)
        jpeg_destroy_decompress(&job->cinfo);
    free(job->scratch_block);
}

SPI_CODEC(Jpeg, "*.jpg;*.jpeg;*.jpe;*.jfif", JPEG_SIGNATURE_SIZE);
