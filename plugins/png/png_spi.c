/*
 * png.spi: PNG pictures through libpng.
 *
 * Every colour type and bit depth is delivered as 24-bit BGR: palettes and grey levels are
 * expanded, 16-bit samples scaled to 8 bits, and alpha (an alpha channel or a tRNS chunk)
 * composited over white in the file's own colour values, without gamma correction. Asked for
 * its alpha, a picture with either kind of alpha comes as 32-bit BGRA instead, the same
 * samples before they are put over white; a picture without alpha comes as it does from
 * GetPicture.
 *
 * An eXIf chunk before the image data turns the picture as its orientation says. One after
 * the image data is ignored: the size GetPictureInfo tells comes from the chunks before the
 * image data, and a picture must agree with it, so honouring a late one would mean reading
 * the whole file for the record alone. Common writers put the chunk before the image data.
 *
 * libpng reports errors by calling the error function, which must not return; it jumps back
 * to the verb that called the library, whose frame holds nothing that needs cleaning up, and
 * closing then releases everything. A file is complete only when it reaches its IEND chunk.
 */
#include <png.h>
#include <zlib.h>

#include "common/spi_module.h"

static const uint8_t png_signature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};

static int PngSignature(const uint8_t *bytes)
{
    return memcmp(bytes, png_signature, sizeof png_signature) == 0;
}

/* Everything one decoding needs, kept outside the frames that call setjmp so that its values
 * are intact after a jump. */
typedef struct PngJob {
    png_structp png;
    png_infop info;
    SpiInput *input;
    /* Why the library was stopped, when it was our reading that stopped it. */
    SpiRefusal failure;
    SpiWant want;
    uint8_t *scratch;
} PngJob;

/* The library's messages are not a stable interface, but its allocation failures are worth
 * telling apart from damaged files, and these are the words it reports them with. */
static int PngOutOfMemory(png_const_charp message)
{
    return message && (strstr(message, "Out of memory") || strstr(message, "Out of Memory") ||
                       strstr(message, "nsufficient memory"));
}

static void PngFail(png_structp png, png_const_charp message)
{
    PngJob *job = (PngJob *)png_get_error_ptr(png);
    if (job->failure == SPI_REFUSED_NOTHING)
        job->failure = PngOutOfMemory(message) ? SPI_REFUSED_OUT_OF_MEMORY
                                               : SPI_REFUSED_LIBRARY_ERROR;
    png_longjmp(png, 1);
}

static void PngWarn(png_structp png, png_const_charp message)
{
    (void)png;
    (void)message;
}

static void PngSource(png_structp png, png_bytep dest, size_t size)
{
    PngJob *job = (PngJob *)png_get_io_ptr(png);
    if (SpiInputRead(job->input, dest, size) != size) {
        job->failure = SPI_REFUSED_TRUNCATED;
        png_error(png, "truncated");
    }
}

static int32_t PngOpen(void *state, SpiInput *input, SpiWant want)
{
    PngJob *job = (PngJob *)state;
    job->input = input;
    job->want = want;
    job->png = png_create_read_struct(PNG_LIBPNG_VER_STRING, job, PngFail, PngWarn);
    if (job->png)
        job->info = png_create_info_struct(job->png);
    if (!job->info)
        return SpiRefuse(SPI_REFUSED_OUT_OF_MEMORY);
    png_set_read_fn(job->png, job, PngSource);
    /* The program's own limit decides which sizes are too large, for the header as for the
     * picture: libpng's default refuses sides over a million pixels, which the program allows,
     * and would otherwise call such a file damaged. */
    png_set_user_limits(job->png, PNG_UINT_31_MAX, PNG_UINT_31_MAX);
    /* Only the chunks that make up the pixels matter; the rest (text, colour profiles) are
     * skipped unread, which also keeps their decompression out of reach of hostile files. */
    png_set_keep_unknown_chunks(job->png, PNG_HANDLE_CHUNK_NEVER, NULL, -1);
    return SPI_OK;
}

/* The longest eXIf chunk that is read; a JPEG's EXIF block is at most 64 KiB. */
enum { PNG_EXIF_MAX = 1 << 20 };

static uint32_t PngBigEndian(const uint8_t *bytes)
{
    return (uint32_t)bytes[0] << 24 | (uint32_t)bytes[1] << 16 | (uint32_t)bytes[2] << 8 |
           bytes[3];
}

/*
 * The orientation of the eXIf chunk between the header and the image data, or 1. The chunks
 * are walked here rather than through libpng, which would allocate whatever length a chunk
 * claims, however little of the file follows; only chunk headers and the one chunk are read,
 * and a chunk longer than PNG_EXIF_MAX, cut short, or failing its CRC is ignored, as libpng
 * ignores a damaged ancillary chunk.
 */
static int32_t PngOrientation(PngJob *job, uint8_t *orientation)
{
    *orientation = 1;
    uint64_t at = sizeof png_signature;
    uint8_t chunk[8];
    int seen_header = 0;
    while (SpiInputReadAt(job->input, at, chunk, 8) == 8) {
        const uint32_t length = PngBigEndian(chunk);
        if (length > PNG_UINT_31_MAX || memcmp(chunk + 4, "IDAT", 4) == 0)
            return SPI_OK;
        if (memcmp(chunk + 4, "IHDR", 4) == 0)
            seen_header = 1;
        if (seen_header && memcmp(chunk + 4, "eXIf", 4) == 0) {
            if (length == 0 || length > PNG_EXIF_MAX)
                return SPI_OK;
            uint8_t *exif = (uint8_t *)malloc((size_t)length + 4);
            if (!exif)
                return SpiRefuse(SPI_REFUSED_OUT_OF_MEMORY);
            if (SpiInputReadAt(job->input, at + 8, exif, (size_t)length + 4) ==
                    (size_t)length + 4 &&
                crc32(crc32(0, chunk + 4, 4), exif, length) == PngBigEndian(exif + length))
                *orientation = (uint8_t)SpiExifOrientation(exif, length);
            free(exif);
            return SPI_OK;
        }
        at += (uint64_t)length + 12;
    }
    return SPI_OK;
}

/* Reads the chunks up to the first image data through the library, which checks them as it
 * goes; the signature it reads first is the one the skeleton has already checked. */
static int32_t PngHeader(void *state, SpiHeader *header)
{
    PngJob *job = (PngJob *)state;
    if (setjmp(png_jmpbuf(job->png)))
        return SpiRefuse(job->failure);
    png_read_info(job->png, job->info);
    header->width = png_get_image_width(job->png, job->info);
    header->height = png_get_image_height(job->png, job->info);
    header->depth = 24;
    return PngOrientation(job, &header->orientation);
}

/* Where the seven Adam7 passes take their pixels from. A file that is not interlaced is one
 * pass over every pixel. */
static const int adam7_x0[] = {0, 4, 0, 2, 0, 1, 0}, adam7_dx[] = {8, 8, 4, 4, 2, 2, 1};
static const int adam7_y0[] = {0, 0, 4, 0, 2, 0, 1}, adam7_dy[] = {8, 8, 8, 4, 4, 2, 2};

static int PngPassHasRow(int interlaced, int pass, png_uint_32 y)
{
    return !interlaced ||
           (y >= (png_uint_32)adam7_y0[pass] && (y - adam7_y0[pass]) % adam7_dy[pass] == 0);
}

/* Puts the BGRA pixels that this pass delivered onto white in the BGR row. */
static void PngComposite(const uint8_t *bgra, uint8_t *bgr, png_uint_32 width, int x0, int dx)
{
    if (dx == 1) {
        SpiOverWhite(bgra, bgr, width);
        return;
    }
    for (png_uint_32 x = (png_uint_32)x0; x < width; x += (png_uint_32)dx)
        SpiOverWhitePixel(bgra + (size_t)x * 4, bgr + (size_t)x * 3);
}

/* Decodes the picture. Every libpng error comes back here through longjmp; nothing in this
 * frame needs to survive it. */
static int32_t PngDecode(void *state, const SpiHeader *header, SpiDib *dib)
{
    PngJob *job = (PngJob *)state;
    png_structp png = job->png;
    png_infop info = job->info;
    if (setjmp(png_jmpbuf(png)))
        return SpiRefuse(job->failure);

    png_set_expand(png);
    png_set_scale_16(png);
    png_set_gray_to_rgb(png);
    png_set_bgr(png);
    const int interlaced = png_get_interlace_type(png, info) != PNG_INTERLACE_NONE;
    const int passes = png_set_interlace_handling(png);
    png_read_update_info(png, info);

    const png_uint_32 width = (png_uint_32)header->width, height = (png_uint_32)header->height;
    const int channels = png_get_channels(png, info);
    if (png_get_bit_depth(png, info) != 8 || (channels != 3 && channels != 4) ||
        png_get_rowbytes(png, info) != (size_t)width * (size_t)channels)
        return SpiRefuse(SPI_REFUSED_UNEXPECTED_OUTPUT);
    /* Rows whose pixels are the picture's own bytes, opaque or with their alpha, are decoded
     * directly into the picture, where libpng fills in each pass's pixels. */
    const int direct = channels == 3 || job->want == SPI_WANT_ALPHA;
    int32_t result =
        SpiDibCreate(dib, (int32_t)width, (int32_t)height, direct ? 8 * channels : 24, 0);
    if (result != SPI_OK)
        return result;

    /* Rows with alpha put over white go through one scratch row, and only the pixels of the
     * current pass are composited, so an interlaced picture never needs a whole-image buffer. */
    if (!direct) {
        job->scratch = (uint8_t *)malloc((size_t)width * 4);
        if (!job->scratch)
            return SpiRefuse(SPI_REFUSED_OUT_OF_MEMORY);
    }
    for (int pass = 0; pass < passes; pass++) {
        for (png_uint_32 y = 0; y < height; y++) {
            uint8_t *row = SpiDibRow(dib, (int32_t)y);
            if (!job->scratch) {
                png_read_row(png, row, NULL);
                continue;
            }
            png_read_row(png, job->scratch, NULL);
            if (PngPassHasRow(interlaced, pass, y))
                PngComposite(job->scratch, row, width, interlaced ? adam7_x0[pass] : 0,
                             interlaced ? adam7_dx[pass] : 1);
        }
    }
    png_read_end(png, NULL);
    return SPI_OK;
}

static void PngClose(void *state)
{
    PngJob *job = (PngJob *)state;
    if (job->png)
        png_destroy_read_struct(&job->png, job->info ? &job->info : NULL, NULL);
    free(job->scratch);
}

SPI_CODEC_WITH_ALPHA(Png, "*.png", sizeof png_signature);
