/*
 * tiff.spi: TIFF pictures through libtiff.
 *
 * The first page (image file directory) is delivered as 24-bit BGR through libtiff's RGBA
 * interface, which knows every photometric kind the library supports: bilevel, grey, palette,
 * RGB, CMYK (converted), YCbCr, with 8 or 16 bits per sample (16 scaled down), in strips or
 * tiles, with any compression the library was built with. Alpha comes out of that interface
 * premultiplied, so adding the missing white is the same compositing over white as png.spi's.
 *
 * libtiff reads through procedures given here, over the caller's memory or the file read into
 * memory (mapped, in libtiff's terms), or over the file at a position while only the directory
 * is wanted; never past the input's end. Its warnings and errors would be printed on the terminal
 * by default; they go to silent handlers instead, and an error ends the decoding.
 */
#include <tiffio.h>

#include "common/spi_module.h"

enum { TIFF_SIGNATURE_SIZE = 4 };

/* Both byte orders, of classic TIFF and of BigTIFF. */
static int TiffSignature(const uint8_t *bytes)
{
    return memcmp(bytes, "II*\0", 4) == 0 || memcmp(bytes, "MM\0*", 4) == 0 ||
           memcmp(bytes, "II+\0", 4) == 0 || memcmp(bytes, "MM\0+", 4) == 0;
}

/* What libtiff reads: the input, whole in memory or read at a position, and the open TIFF. */
typedef struct TiffJob {
    SpiInput *input;
    const uint8_t *data; /* the whole input, or null while it is read at a position */
    uint64_t size;
    uint64_t position;
    TIFF *tif;
    uint32_t width, height;
} TiffJob;

static tmsize_t TiffReadProc(thandle_t handle, void *dest, tmsize_t size)
{
    TiffJob *job = (TiffJob *)handle;
    if (size <= 0 || job->position >= job->size)
        return 0;
    uint64_t left = job->size - job->position;
    size_t want = (uint64_t)size < left ? (size_t)size : (size_t)left;
    if (job->data)
        memcpy(dest, job->data + job->position, want);
    else
        want = SpiInputReadAt(job->input, job->position, dest, want);
    job->position += want;
    return (tmsize_t)want;
}

static tmsize_t TiffWriteProc(thandle_t handle, void *data, tmsize_t size)
{
    (void)handle;
    (void)data;
    (void)size;
    return -1;
}

static toff_t TiffSeekProc(thandle_t handle, toff_t offset, int whence)
{
    TiffJob *job = (TiffJob *)handle;
    uint64_t from = whence == SEEK_CUR ? job->position : whence == SEEK_END ? job->size : 0;
    if (whence != SEEK_SET && whence != SEEK_CUR && whence != SEEK_END)
        return (toff_t)-1;
    /* libtiff seeks beyond the end only to write; reading there finds nothing. */
    if (offset > UINT64_MAX - from)
        return (toff_t)-1;
    job->position = from + offset;
    return (toff_t)job->position;
}

static int TiffCloseProc(thandle_t handle)
{
    (void)handle;
    return 0;
}

static toff_t TiffSizeProc(thandle_t handle)
{
    return (toff_t)((TiffJob *)handle)->size;
}

/* Input in memory is handed to libtiff as a mapped file, which it reads without copying. */
static int TiffMapProc(thandle_t handle, void **base, toff_t *size)
{
    TiffJob *job = (TiffJob *)handle;
    if (!job->data)
        return 0;
    *base = (void *)job->data;
    *size = (toff_t)job->size;
    return 1;
}

static void TiffUnmapProc(thandle_t handle, void *base, toff_t size)
{
    (void)handle;
    (void)base;
    (void)size;
}

static int TiffSilence(TIFF *tif, void *user_data, const char *module, const char *format,
                       va_list args)
{
    (void)tif;
    (void)user_data;
    (void)module;
    (void)format;
    (void)args;
    return 1; /* handled: the library's global handlers are not called either */
}

/* Some of libtiff's messages go only to its process-wide handlers; nothing else in the program
 * uses libtiff, so those are silenced as soon as the module is loaded. */
__attribute__((constructor)) static void TiffSilenceEverything(void)
{
    TIFFSetErrorHandler(NULL);
    TIFFSetWarningHandler(NULL);
}

/* Sets libtiff up over the input and reads the first directory. For a picture, file input is
 * read into memory first: libtiff 4.5 refuses uncompressed tiles that it has to read rather
 * than map, and decoding reads every byte of the picture anyway. Reading only the size needs
 * just the directory. */
static int32_t TiffOpen(void *state, SpiInput *input, SpiWant want)
{
    TiffJob *job = (TiffJob *)state;
    job->input = input;
    job->size = input->size;
    if (input->memory || want == SPI_WANT_PICTURE) {
        /* The largest picture we hold, stored uncompressed at 16 bits in four samples, with
         * room for its directories. */
        if (!input->memory && job->size > (uint64_t)KETTO_MAX_PIXELS * 8 + (UINT64_C(1) << 24))
            return SpiRefuse(SPI_REFUSED_FILE_TOO_LARGE);
        size_t got;
        const int32_t result = SpiInputPrefix(input, (size_t)job->size, &job->data, &got);
        if (result != SPI_OK)
            return result;
        if (got != job->size)
            return SpiRefuse(SPI_REFUSED_TRUNCATED);
    }

    TIFFOpenOptions *options = TIFFOpenOptionsAlloc();
    if (!options)
        return SpiRefuse(SPI_REFUSED_OUT_OF_MEMORY);
    TIFFOpenOptionsSetErrorHandlerExtR(options, TiffSilence, NULL);
    TIFFOpenOptionsSetWarningHandlerExtR(options, TiffSilence, NULL);
    /* No single buffer of libtiff's needs to be larger than the largest picture we hold. */
    TIFFOpenOptionsSetMaxSingleMemAlloc(options, (tmsize_t)(KETTO_MAX_PIXELS * 4));
    job->tif = TIFFClientOpenExt("picture", "r", (thandle_t)job, TiffReadProc, TiffWriteProc,
                                 TiffSeekProc, TiffCloseProc, TiffSizeProc, TiffMapProc,
                                 TiffUnmapProc, options);
    TIFFOpenOptionsFree(options);
    return job->tif ? SPI_OK : SpiRefuse(SPI_REFUSED_LIBRARY_ERROR);
}

static int32_t TiffHeader(void *state, SpiHeader *header)
{
    TiffJob *job = (TiffJob *)state;
    if (!TIFFGetField(job->tif, TIFFTAG_IMAGEWIDTH, &job->width) ||
        !TIFFGetField(job->tif, TIFFTAG_IMAGELENGTH, &job->height) || job->width == 0 ||
        job->height == 0)
        return SpiRefuse(SPI_REFUSED_BAD_DIMENSIONS);
    /* A picture over the limit is refused as such, before its kind is looked at. */
    const int32_t allowed = SpiCheckSize(job->width, job->height);
    if (allowed != SPI_OK)
        return allowed;
    char message[1024];
    if (!TIFFRGBAImageOK(job->tif, message))
        return SpiRefuse(SPI_REFUSED_UNSUPPORTED_KIND);
    header->width = job->width;
    header->height = job->height;
    header->depth = 24;
    return SPI_OK;
}

static void TiffClose(void *state)
{
    TiffJob *job = (TiffJob *)state;
    if (job->tif)
        TIFFClose(job->tif);
}

/* Puts premultiplied RGBA pixels (red in the low byte) onto white in a BGR row. */
static void TiffComposite(const uint32_t *rgba, uint8_t *bgr, uint32_t width)
{
    for (uint32_t x = 0; x < width; x++, bgr += 3) {
        const uint32_t p = rgba[x];
        const uint32_t white = 255 - (p >> 24);
        bgr[0] = (uint8_t)(((p >> 16) & 0xFF) + white);
        bgr[1] = (uint8_t)(((p >> 8) & 0xFF) + white);
        bgr[2] = (uint8_t)((p & 0xFF) + white);
    }
}

/*
 * Decodes the picture in bands of whole strips or tiles, each band through one small RGBA
 * buffer that is composited into the picture's rows at once, so no second whole picture is
 * ever held and the buffer stays in the cache.
 */
static int32_t TiffDecode(void *state, const SpiHeader *header, SpiDib *dib)
{
    (void)header;
    TiffJob *job = (TiffJob *)state;
    char message[1024];
    TIFFRGBAImage image;
    if (!TIFFRGBAImageBegin(&image, job->tif, 1, message))
        return SpiRefuse(SPI_REFUSED_LIBRARY_ERROR);
    image.req_orientation = ORIENTATION_TOPLEFT;

    uint32_t unit = 0;
    if (TIFFIsTiled(job->tif))
        TIFFGetField(job->tif, TIFFTAG_TILELENGTH, &unit);
    else
        TIFFGetFieldDefaulted(job->tif, TIFFTAG_ROWSPERSTRIP, &unit);
    if (unit == 0 || unit > job->height)
        unit = job->height;
    /* Bands of at least about 256 KiB, a whole number of strips or tiles high. */
    uint32_t band = unit;
    const uint64_t row_bytes = (uint64_t)job->width * 4;
    while (band < job->height && (uint64_t)band * row_bytes < (256u << 10))
        band += unit;
    if (band > job->height)
        band = job->height;

    int32_t result = SpiDibCreate(dib, (int32_t)job->width, (int32_t)job->height, 24, 0);
    uint32_t *raster = NULL;
    if (result == SPI_OK) {
        raster = (uint32_t *)malloc((size_t)row_bytes * band);
        if (!raster)
            result = SpiRefuse(SPI_REFUSED_OUT_OF_MEMORY);
    }
    for (uint32_t top = 0; result == SPI_OK && top < job->height; top += band) {
        const uint32_t rows = job->height - top < band ? job->height - top : band;
        image.row_offset = (int)top;
        image.col_offset = 0;
        if (!TIFFRGBAImageGet(&image, raster, job->width, rows)) {
            result = SpiRefuse(SPI_REFUSED_ROWS_MISSING);
            break;
        }
        for (uint32_t y = 0; y < rows; y++)
            TiffComposite(raster + (size_t)y * job->width, SpiDibRow(dib, (int32_t)(top + y)),
                          job->width);
    }
    free(raster);
    TIFFRGBAImageEnd(&image);
    return result;
}

SPI_CODEC(Tiff, "*.tif;*.tiff", TIFF_SIGNATURE_SIZE);
