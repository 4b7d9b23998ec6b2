/*
 * Builds test pictures as byte buffers with giflib, libpng, libjpeg, libwebp and libtiff, and
 * decodes pictures with those libraries into plain pixel buffers to compare against. Encoders
 * start from an emptied EncodedFile and grow it through Append or a malloc copy, so the caller
 * releases its data with free. libpng and libjpeg report errors by longjmp to a setjmp in
 * PngWriteAll, PngReadAll, JpegWriteAll or JpegReadAll, which then return 0; the handles and
 * buffers they fill sit in a job struct the caller releases on either path. libtiff works through
 * a scratch file that each caller deletes.
 */
#include "fixture_encoders.h"

#include <math.h>
#include <setjmp.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <gif_lib.h>
#include <jpeglib.h>
#include <png.h>
#include <tiffio.h>
#include <unistd.h>
#include <webp/decode.h>
#include <webp/encode.h>
#include <webp/mux.h>

/* Grows the buffer to exactly the new length with realloc, which acts as malloc while data is
   NULL; when realloc fails it returns 0 and out keeps its old block and size. */
static int Append(EncodedFile *out, const void *bytes, size_t size)
{
    uint8_t *grown = (uint8_t *)realloc(out->data, out->size + size);
    if (!grown)
        return 0;
    memcpy(grown + out->size, bytes, size);
    out->data = grown;
    out->size += size;
    return 1;
}

/* giflib's output callback: UserData is the EncodedFile handed to EGifOpen, and returning 0 rather
   than size tells giflib the write failed. */
static int GifWrite(GifFileType *gif, const GifByteType *bytes, int size)
{
    return Append((EncodedFile *)gif->UserData, bytes, (size_t)size) ? size : 0;
}

/* Turns packed RGB triples into a giflib colour map, copying at most 256 entries; a NULL table
   gives no map at all. */
static ColorMapObject *GifMap(const uint8_t *rgb, int size)
{
    if (!rgb)
        return NULL;
    GifColorType colors[256];
    for (int i = 0; i < size && i < 256; i++) {
        colors[i].Red = rgb[3 * i];
        colors[i].Green = rgb[3 * i + 1];
        colors[i].Blue = rgb[3 * i + 2];
    }
    return GifMakeMapObject(size, colors);
}

/* Only GIF89 frames with a transparency index of 0 or more get a graphics control extension, with
   unspecified disposal and a delay of 10 hundredths of a second. */
static int GifPutFrame(GifFileType *gif, int gif89, const GifFrameFixture *frame)
{
    if (gif89 && frame->transparent >= 0) {
        GraphicsControlBlock control = {DISPOSAL_UNSPECIFIED, false, 10, frame->transparent};
        GifByteType extension[4];
        size_t length = EGifGCBToExtension(&control, extension);
        if (EGifPutExtension(gif, GRAPHICS_EXT_FUNC_CODE, (int)length, extension) == GIF_ERROR)
            return 0;
    }
    ColorMapObject *local = GifMap(frame->local_rgb, frame->local_size);
    int ok = EGifPutImageDesc(gif, frame->left, frame->top, frame->width, frame->height,
                              frame->interlaced != 0, local) != GIF_ERROR;
    GifFreeMapObject(local);
    /* EGifPutLine takes rows in file order, so interlaced frames are sent in the four GIF passes
       while the pixels stay in top-to-bottom rows; for a height of 5 the rows go out as 0, 4, 2,
       1, 3. */
    static const int interlaced_start[] = {0, 4, 2, 1}, interlaced_step[] = {8, 8, 4, 2};
    static const int plain_start[] = {0}, plain_step[] = {1};
    int passes = frame->interlaced ? 4 : 1;
    const int *start = frame->interlaced ? interlaced_start : plain_start;
    const int *step = frame->interlaced ? interlaced_step : plain_step;
    for (int pass = 0; ok && pass < passes; pass++)
        for (int y = start[pass]; ok && y < frame->height; y += step[pass])
            ok = EGifPutLine(gif, (GifPixelType *)frame->pixels + (size_t)y * frame->width,
                             frame->width) != GIF_ERROR;
    return ok;
}

/* Writes the screen with a colour resolution of 8 bits, then each frame until one fails; on any
   failure out is emptied again. */
int EncodeGif(int screen_width, int screen_height, int gif89, const uint8_t *global_rgb,
              int global_size, int background, const GifFrameFixture *frames, int frame_count,
              EncodedFile *out)
{
    out->data = NULL;
    out->size = 0;
    int error;
    GifFileType *gif = EGifOpen(out, GifWrite, &error);
    if (!gif)
        return 0;
    EGifSetGifVersion(gif, gif89 != 0);
    ColorMapObject *global = GifMap(global_rgb, global_size);
    int ok = EGifPutScreenDesc(gif, screen_width, screen_height, 8, background, global) !=
             GIF_ERROR;
    GifFreeMapObject(global);
    for (int i = 0; ok && i < frame_count; i++)
        ok = GifPutFrame(gif, gif89, &frames[i]);
    /* EGifCloseFile is evaluated first so the handle is released even after a failed frame, and a
       failed close also fails the encode. */
    ok = EGifCloseFile(gif, &error) != GIF_ERROR && ok;
    if (!ok) {
        free(out->data);
        out->data = NULL;
        out->size = 0;
    }
    return ok;
}

/* libpng's error handler: ignores the message and jumps back to the setjmp in PngWriteAll or
   PngReadAll, which then returns 0. */
static void PngFail(png_structp png, png_const_charp message)
{
    (void)message;
    png_longjmp(png, 1);
}

/* Warning handler that drops libpng's warnings. */
static void PngQuiet(png_structp png, png_const_charp message)
{
    (void)png;
    (void)message;
}

/* A failed Append becomes a libpng error, so it ends the write through PngFail like any other
   error. */
static void PngWrite(png_structp png, png_bytep bytes, size_t size)
{
    if (!Append((EncodedFile *)png_get_io_ptr(png), bytes, size))
        png_error(png, "out of memory");
}

static void PngFlush(png_structp png)
{
    (void)png;
}

/* Kept outside PngWriteAll so that EncodePng can destroy the handles and free rows whether
   PngWriteAll returns normally or is left by longjmp. */
typedef struct PngWriteJob {
    png_structp png;
    png_infop info;
    png_bytepp rows;
} PngWriteJob;

/* The setjmp sits here because it must belong to a function still running when libpng raises an
   error. */
static int PngWriteAll(PngWriteJob *job, const PngFixture *fixture, EncodedFile *out)
{
    if (setjmp(png_jmpbuf(job->png)))
        return 0;
    png_set_write_fn(job->png, out, PngWrite, PngFlush);
    png_set_IHDR(job->png, job->info, (png_uint_32)fixture->width, (png_uint_32)fixture->height,
                 fixture->bit_depth, fixture->color_type,
                 fixture->interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    /* Palette entries come from packed RGB triples; the local array holds up to 256, the PNG
       maximum. */
    if (fixture->palette_rgb) {
        png_color palette[256];
        for (int i = 0; i < fixture->palette_size; i++) {
            palette[i].red = fixture->palette_rgb[3 * i];
            palette[i].green = fixture->palette_rgb[3 * i + 1];
            palette[i].blue = fixture->palette_rgb[3 * i + 2];
        }
        png_set_PLTE(job->png, job->info, palette, fixture->palette_size);
    }
    if (fixture->trns_alpha)
        png_set_tRNS(job->png, job->info, fixture->trns_alpha, fixture->trns_count, NULL);
    /* One key colour: gray and red both take the first value, which covers a grayscale key; for
       RGB the next two values give green and blue. */
    if (fixture->trns_color) {
        png_color_16 key;
        memset(&key, 0, sizeof key);
        key.gray = fixture->trns_color[0];
        key.red = fixture->trns_color[0];
        if (fixture->color_type == PNG_COLOR_TYPE_RGB) {
            key.green = fixture->trns_color[1];
            key.blue = fixture->trns_color[2];
        }
        png_set_tRNS(job->png, job->info, NULL, 0, &key);
    }
    if (fixture->gamma > 0)
        png_set_gAMA(job->png, job->info, fixture->gamma);
    /* eXIf wanted before the pixel data goes out with png_write_info; the after-data case is set
       only once png_write_image is done. */
    if (fixture->exif && !fixture->exif_after_data)
        png_set_eXIf_1(job->png, job->info, (png_uint_32)fixture->exif_size,
                       (png_bytep)fixture->exif);
    png_write_info(job->png, job->info);
    png_write_image(job->png, job->rows);
    /* libpng writes what the information gained since the header at the end. */
    if (fixture->exif && fixture->exif_after_data)
        png_set_eXIf_1(job->png, job->info, (png_uint_32)fixture->exif_size,
                       (png_bytep)fixture->exif);
    /* Passing info makes png_write_end write chunks set after png_write_info, here the late eXIf;
       NULL writes only the end of the file. */
    png_write_end(job->png, fixture->exif && fixture->exif_after_data ? job->info : NULL);
    return 1;
}

/* Row pointers point straight into fixture->rows at row_bytes strides, so the pixels are not
   copied. */
int EncodePng(const PngFixture *fixture, EncodedFile *out)
{
    out->data = NULL;
    out->size = 0;
    PngWriteJob job = {NULL, NULL, NULL};
    job.png = png_create_write_struct(PNG_LIBPNG_VER_STRING, NULL, PngFail, PngQuiet);
    if (job.png)
        job.info = png_create_info_struct(job.png);
    job.rows = (png_bytepp)malloc(sizeof(png_bytep) * (size_t)fixture->height);
    int ok = job.info && job.rows;
    for (int y = 0; ok && y < fixture->height; y++)
        job.rows[y] = (png_bytep)fixture->rows + (size_t)y * fixture->row_bytes;
    ok = ok && PngWriteAll(&job, fixture, out);
    png_destroy_write_struct(&job.png, &job.info);
    free(job.rows);
    /* On failure out->data, possibly partly written, is freed so out is left empty. */
    if (!ok) {
        free(out->data);
        out->data = NULL;
        out->size = 0;
    }
    return ok;
}

typedef struct PngReadJob {
    png_structp png;
    png_infop info;
    const uint8_t *data;
    size_t size, at;
    png_bytepp rows;
} PngReadJob;

/* Source callback over the in-memory bytes; at never exceeds size, so size - at cannot wrap, and a
   request past the end raises a truncation error. */
static void PngRead(png_structp png, png_bytep dest, size_t size)
{
    PngReadJob *job = (PngReadJob *)png_get_io_ptr(png);
    if (size > job->size - job->at)
        png_error(png, "truncated");
    memcpy(dest, job->data + job->at, size);
    job->at += size;
}

/* has_alpha is taken before any transform, from an alpha channel in the colour type or a tRNS
   chunk. The transforms then make every pixel four bytes in B, G, R, A order: palettes, gray below
   8 bits and tRNS expand, 16-bit samples scale to 8, gray becomes RGB, and a 0xFF filler is added
   only when there is no alpha. An 8-bit gray picture without tRNS thus goes from 1 to 3 to 4
   bytes. */
static int PngReadAll(PngReadJob *job, int *width, int *height, int *has_alpha, uint8_t **bgra)
{
    if (setjmp(png_jmpbuf(job->png)))
        return 0;
    png_set_read_fn(job->png, job, PngRead);
    png_read_info(job->png, job->info);
    const png_uint_32 w = png_get_image_width(job->png, job->info);
    const png_uint_32 h = png_get_image_height(job->png, job->info);
    *has_alpha = (png_get_color_type(job->png, job->info) & PNG_COLOR_MASK_ALPHA) ||
                 png_get_valid(job->png, job->info, PNG_INFO_tRNS);
    png_set_expand(job->png);
    png_set_scale_16(job->png);
    png_set_gray_to_rgb(job->png);
    png_set_bgr(job->png);
    if (!*has_alpha)
        png_set_filler(job->png, 0xFF, PNG_FILLER_AFTER);
    /* Lets png_read_image run every Adam7 pass, so interlaced pictures need no pass loop here. */
    png_set_interlace_handling(job->png);
    png_read_update_info(job->png, job->info);
    /* Any layout that did not come out at four bytes per pixel fails the decode rather than
       filling a buffer of the wrong width. */
    if (png_get_rowbytes(job->png, job->info) != (size_t)w * 4)
        return 0;
    *bgra = (uint8_t *)malloc((size_t)w * h * 4);
    /* Row pointers sit in the job and the pixels in *bgra, so DecodePngReference frees both after
       a longjmp too. */
    job->rows = (png_bytepp)malloc(sizeof(png_bytep) * h);
    if (!*bgra || !job->rows)
        return 0;
    for (png_uint_32 y = 0; y < h; y++)
        job->rows[y] = *bgra + (size_t)y * w * 4;
    png_read_image(job->png, job->rows);
    png_read_end(job->png, NULL);
    *width = (int)w;
    *height = (int)h;
    return 1;
}

/* On success the caller owns *bgra and frees it; width and height are set only on success, while
   has_alpha may be set even when decoding fails. */
int DecodePngReference(const uint8_t *data, size_t size, int *width, int *height,
                       int *has_alpha, uint8_t **bgra)
{
    *bgra = NULL;
    PngReadJob job = {NULL, NULL, data, size, 0, NULL};
    job.png = png_create_read_struct(PNG_LIBPNG_VER_STRING, NULL, PngFail, PngQuiet);
    if (job.png)
        job.info = png_create_info_struct(job.png);
    const int ok = job.info && PngReadAll(&job, width, height, has_alpha, bgra);
    png_destroy_read_struct(&job.png, &job.info, NULL);
    free(job.rows);
    if (!ok) {
        free(*bgra);
        *bgra = NULL;
    }
    return ok;
}

/* The libjpeg manager must come first, so cinfo->err can be cast back to JpegErrors in JpegFail. */
typedef struct JpegErrors {
    struct jpeg_error_mgr base;
    jmp_buf jump;
} JpegErrors;

/* Replaces libjpeg's default error_exit, which ends the process, with a jump back to the setjmp in
   JpegWriteAll or JpegReadAll. */
static void JpegFail(j_common_ptr cinfo)
{
    longjmp(((JpegErrors *)cinfo->err)->jump, 1);
}

static void JpegQuiet(j_common_ptr cinfo)
{
    (void)cinfo;
}

/* scans holds a custom progression: one DC scan plus, for each of the 63 AC coefficients, a first
   scan and up to 10 refinement scans. calloc zeroes buffer and size, so jpeg_mem_dest allocates
   its own output block. */
typedef struct JpegWriteJob {
    struct jpeg_compress_struct cinfo;
    JpegErrors errors;
    jpeg_scan_info scans[1 + 63 * 11];
    unsigned char *buffer;
    unsigned long size;
} JpegWriteJob;

static int JpegWriteAll(JpegWriteJob *job, const JpegFixture *fixture)
{
    j_compress_ptr cinfo = &job->cinfo;
    /* setjmp comes before jpeg_create_compress, so an error at any stage returns 0 and EncodeJpeg
       still destroys the struct. */
    if (setjmp(job->errors.jump))
        return 0;
    jpeg_create_compress(cinfo);
    jpeg_mem_dest(cinfo, &job->buffer, &job->size);
    cinfo->image_width = (JDIMENSION)fixture->width;
    cinfo->image_height = (JDIMENSION)fixture->height;
    cinfo->input_components = fixture->components;
    cinfo->in_color_space =
        fixture->components == 1 ? JCS_GRAYSCALE : fixture->components == 3 ? JCS_RGB : JCS_CMYK;
    /* jpeg_set_defaults reads in_color_space, so the colour space is set before it and the quality
       after it. */
    jpeg_set_defaults(cinfo);
    jpeg_set_quality(cinfo, fixture->quality, TRUE);
    /* Four components are stored as YCCK when adobe_marker is 2 and as CMYK otherwise; any nonzero
       adobe_marker writes the Adobe marker. */
    if (fixture->components == 4) {
        jpeg_set_colorspace(cinfo, fixture->adobe_marker == 2 ? JCS_YCCK : JCS_CMYK);
        cinfo->write_Adobe_marker = fixture->adobe_marker != 0;
    }
    if (fixture->progressive)
        jpeg_simple_progression(cinfo);
    cinfo->arith_code = fixture->arithmetic != 0;
    /* For grayscale with 1 to 10 refinements, every AC coefficient gets its own
       successive-approximation chain, replacing any simple progression set above; with refinements
       2 a coefficient gets scans at Ah/Al 0/2, 2/1 and 1/0, so 1 + 63 × 3 = 190 scans. */
    if (fixture->refinements > 0 && fixture->refinements <= 10 && fixture->components == 1) {
        int n = 0;
        job->scans[n++] = (jpeg_scan_info){1, {0}, 0, 0, 0, 0};
        for (int k = 1; k < 64; k++) {
            job->scans[n++] = (jpeg_scan_info){1, {0}, k, k, 0, fixture->refinements};
            for (int al = fixture->refinements - 1; al >= 0; al--)
                job->scans[n++] = (jpeg_scan_info){1, {0}, k, k, al + 1, al};
        }
        cinfo->scan_info = job->scans;
        cinfo->num_scans = n;
    }
    jpeg_start_compress(cinfo, TRUE);
    /* The APP1 marker must go between jpeg_start_compress and the first scanline. */
    if (fixture->app1)
        jpeg_write_marker(cinfo, JPEG_APP0 + 1, fixture->app1, (unsigned int)fixture->app1_size);
    size_t stride = (size_t)fixture->width * (size_t)fixture->components;
    /* Rows are fed one at a time from packed pixels at width × components bytes each. */
    while (cinfo->next_scanline < cinfo->image_height) {
        JSAMPROW row = (JSAMPROW)fixture->pixels + cinfo->next_scanline * stride;
        jpeg_write_scanlines(cinfo, &row, 1);
    }
    jpeg_finish_compress(cinfo);
    return 1;
}

/* On success out->data is a malloc copy of libjpeg's output; the job, the compress struct and
   libjpeg's buffer are released on every path. */
int EncodeJpeg(const JpegFixture *fixture, EncodedFile *out)
{
    out->data = NULL;
    out->size = 0;
    JpegWriteJob *job = (JpegWriteJob *)calloc(1, sizeof *job);
    if (!job)
        return 0;
    job->cinfo.err = jpeg_std_error(&job->errors.base);
    job->errors.base.error_exit = JpegFail;
    job->errors.base.output_message = JpegQuiet;
    int ok = JpegWriteAll(job, fixture);
    jpeg_destroy_compress(&job->cinfo);
    if (ok) {
        out->data = (uint8_t *)malloc(job->size);
        ok = out->data != NULL;
        if (ok) {
            memcpy(out->data, job->buffer, job->size);
            out->size = job->size;
        }
    }
    free(job->buffer);
    free(job);
    return ok;
}

typedef struct JpegReadJob {
    struct jpeg_decompress_struct cinfo;
    JpegErrors errors;
    uint8_t *pixels;
} JpegReadJob;

/* Only three-component pictures are forced to RGB output; other component counts keep libjpeg's
   default output space. */
static int JpegReadAll(JpegReadJob *job, const uint8_t *data, size_t size)
{
    j_decompress_ptr cinfo = &job->cinfo;
    if (setjmp(job->errors.jump))
        return 0;
    jpeg_create_decompress(cinfo);
    jpeg_mem_src(cinfo, data, (unsigned long)size);
    jpeg_read_header(cinfo, TRUE);
    if (cinfo->num_components == 3)
        cinfo->out_color_space = JCS_RGB;
    jpeg_start_decompress(cinfo);
    size_t stride = (size_t)cinfo->output_width * (size_t)cinfo->output_components;
    job->pixels = (uint8_t *)malloc(stride * cinfo->output_height);
    if (!job->pixels)
        return 0;
    while (cinfo->output_scanline < cinfo->output_height) {
        JSAMPROW row = job->pixels + cinfo->output_scanline * stride;
        jpeg_read_scanlines(cinfo, &row, 1);
    }
    jpeg_finish_decompress(cinfo);
    return 1;
}

/* On success the pixel block passes to the caller, otherwise it is freed here; width, height and
   components are set only on success. */
int DecodeJpegReference(const uint8_t *data, size_t size, int *width, int *height,
                        int *components, uint8_t **pixels)
{
    *pixels = NULL;
    JpegReadJob *job = (JpegReadJob *)calloc(1, sizeof *job);
    if (!job)
        return 0;
    job->cinfo.err = jpeg_std_error(&job->errors.base);
    job->errors.base.error_exit = JpegFail;
    job->errors.base.output_message = JpegQuiet;
    int ok = JpegReadAll(job, data, size);
    if (ok) {
        *width = (int)job->cinfo.output_width;
        *height = (int)job->cinfo.output_height;
        *components = job->cinfo.output_components;
        *pixels = job->pixels;
    } else {
        free(job->pixels);
    }
    jpeg_destroy_decompress(&job->cinfo);
    free(job);
    return ok;
}

/* ---- WebP ---- */

int EncodeWebp(const WebpFixture *fixture, EncodedFile *out)
{
    memset(out, 0, sizeof *out);
    const int w = fixture->width, h = fixture->height;
    uint8_t *data = NULL;
    size_t size;
    /* With alpha the RGBA buffer is encoded as is; without it the fourth byte of each pixel is
       dropped into a packed RGB copy first. Quality applies only to lossy encoding. */
    if (fixture->alpha) {
        size = fixture->lossless
                   ? WebPEncodeLosslessRGBA(fixture->rgba, w, h, w * 4, &data)
                   : WebPEncodeRGBA(fixture->rgba, w, h, w * 4, fixture->quality, &data);
    } else {
        uint8_t *rgb = (uint8_t *)malloc((size_t)w * h * 3);
        if (!rgb)
            return 0;
        for (size_t i = 0; i < (size_t)w * h; i++)
            memcpy(rgb + 3 * i, fixture->rgba + 4 * i, 3);
        size = fixture->lossless ? WebPEncodeLosslessRGB(rgb, w, h, w * 3, &data)
                                 : WebPEncodeRGB(rgb, w, h, w * 3, fixture->quality, &data);
        free(rgb);
    }
    /* A size of 0 is the encoder's failure result; otherwise the output is copied into out so the
       caller frees it with free rather than WebPFree. */
    if (size == 0)
        return 0;
    int ok = Append(out, data, size);
    WebPFree(data);
    return ok;
}

/* Every frame is a width × height RGBA buffer with rows of width × 4 bytes, shown for 100 ms:
   three frames get timestamps 0, 100 and 200, and the closing NULL frame at 300 gives the last one
   its duration. */
int EncodeWebpAnimation(int width, int height, const uint8_t *const *frames, int frame_count,
                        int lossless, EncodedFile *out)
{
    memset(out, 0, sizeof *out);
    WebPAnimEncoderOptions options;
    WebPConfig config;
    if (!WebPAnimEncoderOptionsInit(&options) || !WebPConfigInit(&config))
        return 0;
    config.lossless = lossless;
    WebPAnimEncoder *encoder = WebPAnimEncoderNew(width, height, &options);
    if (!encoder)
        return 0;
    int ok = 1, timestamp = 0;
    for (int i = 0; ok && i < frame_count; i++) {
        WebPPicture picture;
        ok = WebPPictureInit(&picture);
        picture.use_argb = 1;
        picture.width = width;
        picture.height = height;
        ok = ok && WebPPictureImportRGBA(&picture, frames[i], width * 4) &&
             WebPAnimEncoderAdd(encoder, &picture, timestamp, &config);
        /* Freed each round, also after a failed import or add. */
        WebPPictureFree(&picture);
        timestamp += 100;
    }
    WebPData data;
    WebPDataInit(&data);
    ok = ok && WebPAnimEncoderAdd(encoder, NULL, timestamp, NULL) &&
         WebPAnimEncoderAssemble(encoder, &data) && Append(out, data.bytes, data.size);
    WebPDataClear(&data);
    WebPAnimEncoderDelete(encoder);
    return ok;
}

/* Copies the decoder's buffer into a malloc block so the caller frees it with free; width and
   height are those WebPDecodeBGRA reports. */
int DecodeWebpReference(const uint8_t *data, size_t size, int *width, int *height,
                        uint8_t **bgra)
{
    uint8_t *decoded = WebPDecodeBGRA(data, size, width, height);
    if (!decoded)
        return 0;
    const size_t bytes = (size_t)*width * (size_t)*height * 4;
    *bgra = (uint8_t *)malloc(bytes);
    if (*bgra)
        memcpy(*bgra, decoded, bytes);
    WebPFree(decoded);
    return *bgra != NULL;
}

/* Inserts or replaces the fourcc chunk in an existing WebP file: the input and the payload are
   both copied into the mux (copy flag 1), and the reassembled file goes into out. */
int AddWebpChunk(const uint8_t *data, size_t size, const char *fourcc, const uint8_t *payload,
                 size_t payload_size, EncodedFile *out)
{
    memset(out, 0, sizeof *out);
    const WebPData input = {data, size}, chunk = {payload, payload_size};
    WebPMux *mux = WebPMuxCreate(&input, 1);
    if (!mux)
        return 0;
    WebPData assembled;
    WebPDataInit(&assembled);
    const int ok = WebPMuxSetChunk(mux, fourcc, &chunk, 1) == WEBP_MUX_OK &&
                   WebPMuxAssemble(mux, &assembled) == WEBP_MUX_OK &&
                   Append(out, assembled.bytes, assembled.size);
    WebPDataClear(&assembled);
    WebPMuxDelete(mux);
    return ok;
}

/* ---- TIFF ---- */

static void TiffQuiet(const char *module, const char *format, va_list args)
{
    (void)module;
    (void)format;
    (void)args;
}

/* libtiff writes to a file by name; the fixture goes through a scratch file. */
static int TiffScratch(char *path, size_t size)
{
    /* An unset or empty TMPDIR falls back to /tmp; mkstemp creates the file and fills in the
       XXXXXX, and the descriptor is closed since libtiff reopens the file by name. The caller
       unlinks it. */
    const char *folder = getenv("TMPDIR");
    snprintf(path, size, "%s/ketto-tiff-XXXXXX", folder && *folder ? folder : "/tmp");
    int fd = mkstemp(path);
    if (fd < 0)
        return 0;
    close(fd);
    return 1;
}

/* Appends the file to out in 64 KiB reads; a failed open returns 0, while a failed Append stops
   the loop and leaves the bytes read so far in out. */
static int ReadWhole(const char *path, EncodedFile *out)
{
    FILE *file = fopen(path, "rb");
    if (!file)
        return 0;
    uint8_t buffer[65536];
    size_t got;
    int ok = 1;
    while (ok && (got = fread(buffer, 1, sizeof buffer, file)) > 0)
        ok = Append(out, buffer, got);
    fclose(file);
    return ok;
}

/* Copies sample s of every pixel of a contiguous row into a row of one plane. */
static void TiffPlaneRow(const TiffFixture *f, const uint8_t *row, int s, uint8_t *plane)
{
    /* Only whole-byte depths work here: for 8-bit RGB and s = 1, plane[x] = row[3x + 1]. */
    const int bytes = f->bits_per_sample / 8;
    for (int x = 0; x < f->width; x++)
        memcpy(plane + (size_t)x * bytes, row + ((size_t)x * f->samples_per_pixel + s) * bytes,
               (size_t)bytes);
}

/* Writes the tags first, then either tiles or strips; samples holds contiguous pixels at row_bytes
   per row whatever the planar layout, and separate planes are split out row by row. */
static int TiffWriteAll(TIFF *tif, const TiffFixture *f)
{
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, (uint32_t)f->width);
    TIFFSetField(tif, TIFFTAG_IMAGELENGTH, (uint32_t)f->height);
    TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, (uint16_t)f->samples_per_pixel);
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, (uint16_t)f->bits_per_sample);
    TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, (uint16_t)f->photometric);
    TIFFSetField(tif, TIFFTAG_COMPRESSION, (uint16_t)f->compression);
    TIFFSetField(tif, TIFFTAG_PLANARCONFIG, (uint16_t)f->planar);
    /* An orientation of 0 means top-left. */
    TIFFSetField(tif, TIFFTAG_ORIENTATION,
                 (uint16_t)(f->orientation ? f->orientation : ORIENTATION_TOPLEFT));
    if (f->compression == COMPRESSION_JPEG)
        TIFFSetField(tif, TIFFTAG_JPEGQUALITY, 90);
    /* An unspecified extra sample wins over extra_alpha, which otherwise holds the ExtraSamples
       value itself. */
    if (f->extra_alpha || f->extra_unspecified) {
        uint16_t extra = (uint16_t)(f->extra_unspecified ? EXTRASAMPLE_UNSPECIFIED : f->extra_alpha);
        TIFFSetField(tif, TIFFTAG_EXTRASAMPLES, 1, &extra);
    }
    if (f->photometric == PHOTOMETRIC_SEPARATED)
        TIFFSetField(tif, TIFFTAG_INKSET, (uint16_t)INKSET_CMYK);
    if (f->palette) {
        /* The colour map is three arrays of 2^bits entries each, red then green then blue. */
        const size_t n = (size_t)1 << f->bits_per_sample;
        TIFFSetField(tif, TIFFTAG_COLORMAP, f->palette, f->palette + n, f->palette + 2 * n);
    }
    /* planar 2 means separate planes, one per sample. */
    const int planes = f->planar == 2 ? f->samples_per_pixel : 1;
    if (f->tile_size) {
        TIFFSetField(tif, TIFFTAG_TILEWIDTH, (uint32_t)f->tile_size);
        TIFFSetField(tif, TIFFTAG_TILELENGTH, (uint32_t)f->tile_size);
        const tmsize_t tile_bytes = TIFFTileSize(tif);
        uint8_t *tile = (uint8_t *)malloc((size_t)tile_bytes);
        uint8_t *plane_row = (uint8_t *)malloc(f->row_bytes);
        int ok = tile && plane_row;
        for (int s = 0; ok && s < planes; s++)
            for (int ty = 0; ok && ty < f->height; ty += f->tile_size)
                for (int tx = 0; ok && tx < f->width; tx += f->tile_size) {
                    /* Zeroing each tile pads the parts past the right and bottom edges; for width
                       10 and tile size 8 the tile at tx 8 copies only 2 columns. */
                    memset(tile, 0, (size_t)tile_bytes);
                    const size_t tile_row = (size_t)TIFFTileRowSize(tif);
                    /* Bits per pixel within one plane: one sample when planes are separate, all of
                       them otherwise. */
                    const int pixel_bits = f->bits_per_sample * (planes > 1 ? 1 : f->samples_per_pixel);
                    for (int y = 0; y < f->tile_size && ty + y < f->height; y++) {
                        const uint8_t *row = f->samples + (size_t)(ty + y) * f->row_bytes;
                        if (planes > 1) {
                            TiffPlaneRow(f, row, s, plane_row);
                            row = plane_row;
                        }
                        const int columns =
                            f->width - tx < f->tile_size ? f->width - tx : f->tile_size;
                        /* Tiles are only written at whole-byte depths. */
                        memcpy(tile + (size_t)y * tile_row,
                               row + (size_t)tx * pixel_bits / 8,
                               (size_t)columns * pixel_bits / 8);
                    }
                    ok = TIFFWriteTile(tif, tile, (uint32_t)tx, (uint32_t)ty, 0, (uint16_t)s) >= 0;
                }
        free(tile);
        free(plane_row);
        return ok;
    }
    /* Without rows_per_strip the whole picture is one strip. */
    TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP,
                 (uint32_t)(f->rows_per_strip ? f->rows_per_strip : f->height));
    uint8_t *plane_row = (uint8_t *)malloc(f->row_bytes);
    int ok = plane_row != NULL;
    /* Each plane is written top to bottom before the next one starts. */
    for (int s = 0; ok && s < planes; s++)
        for (int y = 0; ok && y < f->height; y++) {
            const uint8_t *row = f->samples + (size_t)y * f->row_bytes;
            if (planes > 1) {
                TiffPlaneRow(f, row, s, plane_row);
                row = plane_row;
            }
            memcpy(plane_row, row, planes > 1 ? (size_t)f->width * f->bits_per_sample / 8
                                              : f->row_bytes);
            ok = TIFFWriteScanline(tif, plane_row, (uint32_t)y, (uint16_t)s) >= 0;
        }
    free(plane_row);
    return ok;
}

/* The error and warning handlers are process-wide, so libtiff stays silent afterwards too; the
   mode adds b for big-endian and 8 for BigTIFF. */
int EncodeTiff(const TiffFixture *fixture, EncodedFile *out)
{
    memset(out, 0, sizeof *out);
    TIFFSetErrorHandler(TiffQuiet);
    TIFFSetWarningHandler(TiffQuiet);
    char path[4096];
    if (!TiffScratch(path, sizeof path))
        return 0;
    char mode[8] = "w";
    if (fixture->big_endian)
        strcat(mode, "b");
    if (fixture->big_tiff)
        strcat(mode, "8");
    TIFF *tif = TIFFOpen(path, mode);
    int ok = tif && TiffWriteAll(tif, fixture);
    /* Closing before reading back makes libtiff finish the file; the scratch file is unlinked
       whether or not the encode worked. */
    if (tif)
        TIFFClose(tif);
    ok = ok && ReadWhole(path, out);
    unlink(path);
    return ok;
}

/* libtiff reads from a file by name; the picture goes through a scratch file. */
static TIFF *TiffOpenBytes(const uint8_t *data, size_t size, char *path, size_t path_size)
{
    /* Writes the bytes to a scratch file and opens it for reading; path receives the file's name
       so the caller can unlink it. */
    TIFFSetErrorHandler(TiffQuiet);
    TIFFSetWarningHandler(TiffQuiet);
    if (!TiffScratch(path, path_size))
        return NULL;
    FILE *file = fopen(path, "wb");
    int ok = file && fwrite(data, 1, size, file) == size;
    if (file)
        fclose(file);
    return ok ? TIFFOpen(path, "r") : NULL;
}

/* Decodes through TIFFReadRGBAImageOriented with top-left orientation and stop-on-error set, into
   one packed ABGR word per pixel; the chain stops at the first failed step. */
int DecodeTiffReference(const uint8_t *data, size_t size, int *width, int *height,
                        uint32_t **abgr)
{
    char path[4096];
    TIFF *tif = TiffOpenBytes(data, size, path, sizeof path);
    uint32_t w = 0, h = 0;
    *abgr = NULL;
    int ok = tif && TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &w) &&
             TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &h) &&
             (*abgr = (uint32_t *)malloc((size_t)w * h * 4)) != NULL &&
             TIFFReadRGBAImageOriented(tif, w, h, *abgr, ORIENTATION_TOPLEFT, 1);
    if (tif)
        TIFFClose(tif);
    unlink(path);
    *width = (int)w;
    *height = (int)h;
    return ok;
}

/* Reads every sample of the first page, in pixel order, into samples (spp per pixel). */
static int TiffReadSamples(TIFF *tif, uint32_t w, uint32_t h, uint16_t spp, uint16_t bits,
                           int separate, uint16_t *samples)
{
    /* Each unit is a tile or, for strips, one scanline (unit_h 1); samples always end up
       interleaved, spp per pixel, whatever the planar layout. */
    const int planes = separate ? spp : 1, per_pixel = separate ? 1 : spp;
    uint32_t unit_w = w, unit_h = 1;
    const int tiled = TIFFIsTiled(tif);
    if (tiled) {
        TIFFGetField(tif, TIFFTAG_TILEWIDTH, &unit_w);
        TIFFGetField(tif, TIFFTAG_TILELENGTH, &unit_h);
    }
    const tmsize_t unit_size = tiled ? TIFFTileSize(tif) : TIFFScanlineSize(tif);
    uint8_t *unit = (uint8_t *)malloc((size_t)unit_size);
    int ok = unit != NULL;
    for (int plane = 0; ok && plane < planes; plane++)
        for (uint32_t top = 0; ok && top < h; top += unit_h)
            for (uint32_t left = 0; ok && left < w; left += unit_w) {
                ok = tiled ? TIFFReadTile(tif, unit, left, top, 0, (uint16_t)plane) >= 0
                           : TIFFReadScanline(tif, unit, top, (uint16_t)plane) >= 0;
                for (uint32_t y = 0; ok && y < unit_h && top + y < h; y++)
                    for (uint32_t x = 0; x < unit_w && left + x < w; x++)
                        for (int s = 0; s < per_pixel; s++) {
                            /* from counts samples within the unit, and 16-bit values are copied
                               from byte offset 2 × from in host order; for separate RGB, plane 2
                               of pixel 5 lands in samples[5 × 3 + 2]. */
                            const size_t from = ((size_t)y * unit_w + x) * per_pixel + s;
                            uint16_t v = unit[from];
                            if (bits == 16)
                                memcpy(&v, unit + 2 * from, 2);
                            const size_t to = ((size_t)(top + y) * w + left + x) * spp;
                            samples[to + (separate ? plane : s)] = v;
                        }
            }
    free(unit);
    return ok;
}

/* Decodes only 8- and 16-bit RGB, MinIsBlack and MinIsWhite pictures into BGRA by its own rules;
   the alpha sample is the first one after the colour samples. */
int DecodeTiffSamplesReference(const uint8_t *data, size_t size, int *width, int *height,
                               int *has_alpha, uint8_t **bgra)
{
    char path[4096];
    TIFF *tif = TiffOpenBytes(data, size, path, sizeof path);
    uint32_t w = 0, h = 0;
    uint16_t spp = 1, bits = 1, photometric = 0, planar = 1, extra_count = 0, *extra = NULL;
    int described = 0;
    uint16_t *samples = NULL;
    *bgra = NULL;
    int ok = tif && TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &w) &&
             TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &h) &&
             TIFFGetField(tif, TIFFTAG_PHOTOMETRIC, &photometric);
    if (ok) {
        TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLESPERPIXEL, &spp);
        TIFFGetFieldDefaulted(tif, TIFFTAG_BITSPERSAMPLE, &bits);
        TIFFGetFieldDefaulted(tif, TIFFTAG_PLANARCONFIG, &planar);
        described = TIFFGetField(tif, TIFFTAG_EXTRASAMPLES, &extra_count, &extra);
    }
    const int colours = photometric == PHOTOMETRIC_RGB ? 3 : 1;
    ok = ok && (bits == 8 || bits == 16) && spp >= colours &&
         (photometric == PHOTOMETRIC_RGB || photometric == PHOTOMETRIC_MINISBLACK ||
          photometric == PHOTOMETRIC_MINISWHITE);
    /* With an ExtraSamples tag, alpha exists only when its first entry is associated or
       unassociated alpha; without the tag, four-sample RGB is taken as associated alpha and any
       other layout as opaque. */
    const int alpha = described ? (extra_count && (extra[0] == EXTRASAMPLE_ASSOCALPHA ||
                                                   extra[0] == EXTRASAMPLE_UNASSALPHA)
                                       ? extra[0]
                                       : 0)
                                : spp == 4 && colours == 3 ? EXTRASAMPLE_ASSOCALPHA : 0;
    ok = ok && (samples = (uint16_t *)malloc((size_t)w * h * spp * 2)) != NULL &&
         (*bgra = (uint8_t *)malloc((size_t)w * h * 4)) != NULL &&
         TiffReadSamples(tif, w, h, spp, bits, planar == PLANARCONFIG_SEPARATE, samples);
    for (size_t i = 0; ok && i < (size_t)w * h; i++) {
        unsigned v[4];
        for (int c = 0; c < 4; c++) {
            /* Gray fills all three colour slots from sample 0. */
            const int s = c < 3 ? (colours == 3 ? c : 0) : colours;
            v[c] = c == 3 && !alpha ? 255 : samples[i * spp + s];
            /* 16-bit samples round to 8 bits: 65535 gives (65535 + 128) / 257 = 255. */
            if (bits == 16 && !(c == 3 && !alpha))
                v[c] = (v[c] + 128) / 257;
        }
        for (int c = 0; c < 3; c++) {
            /* Associated alpha is undone by rounding c × 255 / a and clamping to 255: colour 64 at
               alpha 128 gives 127.5, rounded to 128; zero alpha gives black. MinIsWhite is
               inverted afterwards. */
            if (alpha == EXTRASAMPLE_ASSOCALPHA) {
                const double straight = v[3] ? floor(v[c] * 255.0 / v[3] + 0.5) : 0;
                v[c] = straight > 255 ? 255 : (unsigned)straight;
            }
            if (photometric == PHOTOMETRIC_MINISWHITE)
                v[c] = 255 - v[c];
        }
        uint8_t *out = *bgra + 4 * i;
        out[0] = (uint8_t)v[2], out[1] = (uint8_t)v[1], out[2] = (uint8_t)v[0];
        out[3] = (uint8_t)v[3];
    }
    free(samples);
    if (tif)
        TIFFClose(tif);
    unlink(path);
    /* width, height and has_alpha are written even when the decode fails. */
    if (!ok) {
        free(*bgra);
        *bgra = NULL;
    }
    *width = (int)w;
    *height = (int)h;
    *has_alpha = alpha != 0;
    return ok;
}
