/*
 * tiff.spi: TIFF pictures through libtiff.
 *
 * The first page (image file directory) is delivered as 24-bit BGR through libtiff's RGBA
 * interface, which knows every photometric kind the library supports: bilevel, grey, palette,
 * RGB, CMYK (converted), YCbCr, with 8 or 16 bits per sample (16 scaled down), in strips or
 * tiles, with any compression the library was built with.
 *
 * Alpha is read by the module itself, because the interface treats it unevenly: it
 * premultiplies unassociated alpha in some layouts and not in others, ignores the alpha of
 * 16-bit grey, and takes a fourth sample marked unspecified for premultiplied alpha. Grey and
 * RGB pictures of 8 or 16 bits whose first extra sample is associated or unassociated alpha
 * have their pixels made by the module's own routines inside the interface, which still reads
 * the strips or tiles: straight colour and alpha, 16-bit samples
 * rounded to 8 bits, premultiplied colour divided by its alpha. Asked for its alpha, such a
 * picture comes as 32-bit BGRA; otherwise it is put over white as png.spi does it. Every
 * other picture is opaque, and comes as 24-bit BGR either way.
 *
 * The picture is read as stored and turned as its Orientation says by the skeleton, for all
 * eight orientations; the interface's own turning flips only within one read and never swaps
 * the sides.
 *
 * libtiff reads through procedures given here, over the caller's memory or the file read into
 * memory (mapped, in libtiff's terms), or over the file at a position while only the directory
 * is wanted; never past the input's end. Its warnings and errors would be printed on the terminal
 * by default; they go to silent handlers instead, and an error ends the decoding.
 */
#include <pthread.h>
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
    SpiWant want;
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
    job->want = want;
    job->size = input->size;
    if (input->memory || want != SPI_WANT_HEADER) {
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
    /* libtiff refuses an Orientation outside 1 to 8 as it reads the directory and then gives
     * the default, 1. */
    uint16_t orientation = ORIENTATION_TOPLEFT;
    TIFFGetFieldDefaulted(job->tif, TIFFTAG_ORIENTATION, &orientation);
    header->width = job->width;
    header->height = job->height;
    header->depth = 24;
    header->orientation = orientation <= ORIENTATION_LEFTBOT ? (uint8_t)orientation : 1;
    return SPI_OK;
}

static void TiffClose(void *state)
{
    TiffJob *job = (TiffJob *)state;
    if (job->tif)
        TIFFClose(job->tif);
}

/* Puts the RGBA interface's pixels (0xAABBGGRR) of a picture without alpha into a BGR row. The
 * alpha byte is 255 but where the interface took a fourth sample marked unspecified for
 * premultiplied alpha, whose colour it left as the samples are; that sample is no alpha, so
 * the colour is all there is. */
static void TiffOpaqueRow(const uint32_t *abgr, uint8_t *bgr, uint32_t width)
{
    for (uint32_t x = 0; x < width; x++, bgr += 3) {
        const uint32_t p = abgr[x];
        bgr[0] = (uint8_t)(p >> 16);
        bgr[1] = (uint8_t)(p >> 8);
        bgr[2] = (uint8_t)p;
    }
}

/* Turns the RGBA interface's pixels of a picture without alpha into blue, green, red and an
 * opaque alpha in place, with the same colour TiffOpaqueRow takes from them. */
static void TiffOpaquePixels(uint32_t *pixels, size_t count)
{
    for (size_t i = 0; i < count; i++) {
        const uint32_t p = pixels[i];
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
        /* The bytes in memory are blue, green, red, alpha from the lowest up. */
        pixels[i] = UINT32_C(0xFF000000) | (p & 0xFF) << 16 | (p & 0xFF00) | (p >> 16 & 0xFF);
#else
        uint8_t *out = (uint8_t *)&pixels[i];
        out[0] = (uint8_t)(p >> 16);
        out[1] = (uint8_t)(p >> 8);
        out[2] = (uint8_t)p;
        out[3] = 255;
#endif
    }
}

/*
 * Which alpha the picture has: EXTRASAMPLE_ASSOCALPHA, EXTRASAMPLE_UNASSALPHA or 0 for none.
 * Alpha is the first extra sample of a grey or RGB picture of 8 or 16 bits when the file marks
 * it as alpha. A sample marked unspecified is not alpha. An RGB picture with a fourth sample
 * that the file does not describe at all keeps the reading the interface gives it for the
 * programs that write such files, premultiplied alpha; libtiff reports that sample as
 * unspecified once it has read the directory, so only whether the tag is there tells the two
 * apart. The interface's own reading of the layout is used, so that the module's routines see
 * exactly the samples it hands them.
 */
static int TiffAlpha(TIFF *tif, const TIFFRGBAImage *image)
{
    const int colours = image->photometric == PHOTOMETRIC_RGB ? 3
                        : image->photometric == PHOTOMETRIC_MINISBLACK ||
                                image->photometric == PHOTOMETRIC_MINISWHITE
                            ? 1
                            : 0;
    if (!colours || (image->bitspersample != 8 && image->bitspersample != 16))
        return 0;
    uint16_t extra_count = 0, *extra = NULL;
    int alpha = 0;
    if (TIFFGetField(tif, TIFFTAG_EXTRASAMPLES, &extra_count, &extra)) {
        if (extra_count >= 1 && extra && image->samplesperpixel - extra_count == colours &&
            (extra[0] == EXTRASAMPLE_ASSOCALPHA || extra[0] == EXTRASAMPLE_UNASSALPHA))
            alpha = extra[0];
    } else if (colours == 3 && image->samplesperpixel == 4) {
        alpha = EXTRASAMPLE_ASSOCALPHA;
    }
    /* The interface reads the alpha plane of a separate picture only when it sees alpha too. */
    return alpha == image->alpha ? alpha : 0;
}

/* Straight colour from premultiplied: round(colour * 255 / alpha), at most 255, and 0 where
 * alpha is 0. Indexed by alpha, then colour; made once, on the first picture that needs it. */
static uint8_t tiff_unpremultiplied[256][256];
static pthread_once_t tiff_unpremultiplied_once = PTHREAD_ONCE_INIT;

static void TiffMakeUnpremultiplied(void)
{
    for (uint32_t alpha = 1; alpha < 256; alpha++)
        for (uint32_t colour = 0; colour < 256; colour++) {
            const uint32_t straight = (colour * 255 + alpha / 2) / alpha;
            tiff_unpremultiplied[alpha][colour] = (uint8_t)(straight < 255 ? straight : 255);
        }
}

/* A sample as 8 bits: 16-bit samples, which libtiff has put in the machine's byte order, are
 * rounded as the interface rounds RGB. */
static inline uint32_t TiffSample(const unsigned char *at, int sixteen)
{
    if (!sixteen)
        return *at;
    uint16_t value;
    memcpy(&value, at, sizeof value);
    return ((uint32_t)value + 128) / 257;
}

/*
 * Makes w by h straight pixels, blue, green, red and alpha in this order of bytes, in the
 * raster the interface hands over. channel points at the first pixel's red, green, blue and
 * alpha samples (one sample three times for grey); each pixel's are step bytes after the one
 * before, and skip bytes more lie between the end of one row and the start of the next.
 */
static void TiffPutStraight(const TIFFRGBAImage *image, uint32_t *raster, uint32_t w, uint32_t h,
                            int32_t toskew, const unsigned char *channel[4], size_t step,
                            size_t skip)
{
    const int sixteen = image->bitspersample == 16;
    const int inverted = image->photometric == PHOTOMETRIC_MINISWHITE;
    const uint8_t(*unpremultiplied)[256] =
        image->alpha == EXTRASAMPLE_ASSOCALPHA ? tiff_unpremultiplied : NULL;
    const unsigned char *red = channel[0], *green = channel[1], *blue = channel[2],
                        *alpha = channel[3];
    for (; h > 0; h--) {
        uint8_t *out = (uint8_t *)raster;
        for (uint32_t x = 0; x < w; x++, out += 4) {
            const size_t at = (size_t)x * step;
            uint32_t r = TiffSample(red + at, sixteen), g = TiffSample(green + at, sixteen),
                     b = TiffSample(blue + at, sixteen);
            const uint32_t a = TiffSample(alpha + at, sixteen);
            if (unpremultiplied) {
                r = unpremultiplied[a][r];
                g = unpremultiplied[a][g];
                b = unpremultiplied[a][b];
            }
            /* The samples are premultiplied as stored, white-is-zero or not. */
            if (inverted)
                r = g = b = 255 - r;
            out[0] = (uint8_t)b;
            out[1] = (uint8_t)g;
            out[2] = (uint8_t)r;
            out[3] = (uint8_t)a;
        }
        const size_t row = (size_t)w * step + skip;
        red += row, green += row, blue += row, alpha += row;
        raster += (ptrdiff_t)w + toskew;
    }
}

/* The interface's routine for pixels whose samples lie side by side. fromskew counts the
 * pixels to pass over after each row, toskew the raster's. */
static void TiffPutContig(TIFFRGBAImage *image, uint32_t *raster, uint32_t x, uint32_t y,
                          uint32_t w, uint32_t h, int32_t fromskew, int32_t toskew,
                          unsigned char *samples)
{
    (void)x;
    (void)y;
    const size_t size = image->bitspersample / 8, step = size * image->samplesperpixel;
    const int grey = image->photometric != PHOTOMETRIC_RGB;
    const unsigned char *channel[4] = {samples, samples + (grey ? 0 : size),
                                       samples + (grey ? 0 : 2 * size),
                                       samples + (grey ? 1 : 3) * size};
    TiffPutStraight(image, raster, w, h, toskew, channel, step, (size_t)fromskew * step);
}

/* The interface's routine for pixels whose samples lie in planes of their own; for grey the
 * interface passes the one plane as red, green and blue. */
static void TiffPutSeparate(TIFFRGBAImage *image, uint32_t *raster, uint32_t x, uint32_t y,
                            uint32_t w, uint32_t h, int32_t fromskew, int32_t toskew,
                            unsigned char *red, unsigned char *green, unsigned char *blue,
                            unsigned char *alpha)
{
    (void)x;
    (void)y;
    const size_t size = image->bitspersample / 8;
    const unsigned char *channel[4] = {red, green, blue, alpha};
    TiffPutStraight(image, raster, w, h, toskew, channel, size, (size_t)fromskew * size);
}

/* The interface's image, and what the module's routines inside it need besides: the routine
 * of the interface's own that they call on. The interface hands its routines the image by
 * pointer, and the image comes first, so they find the rest from it. */
typedef struct TiffImage {
    TIFFRGBAImage image;
    tileContigRoutine grey16;
} TiffImage;

/* libtiff 4.5.0's routine for 16-bit grey steps over the samples left of a tile's edge in
 * bytes where it means pixels of two bytes each, so the right-most column of tiles, which
 * reaches past the picture's right edge, gets its rows from the wrong samples. The routine is
 * right for one row that starts where it should, so it is given the rows one at a time, each
 * at its own samples, and never a skew. */
static void TiffPutGrey16(TIFFRGBAImage *image, uint32_t *raster, uint32_t x, uint32_t y,
                          uint32_t w, uint32_t h, int32_t fromskew, int32_t toskew,
                          unsigned char *samples)
{
    const tileContigRoutine grey16 = ((TiffImage *)image)->grey16;
    const size_t row = ((size_t)w + (size_t)fromskew) * image->samplesperpixel * 2;
    for (; h > 0; h--, y++) {
        grey16(image, raster, x, y, w, 1, 0, toskew, samples);
        samples += row;
        raster += (ptrdiff_t)w + toskew;
    }
}

/*
 * Decodes the picture as stored, the first row at the top and the first column on the left,
 * whatever its Orientation; the skeleton turns it. A picture with its alpha kept is decoded
 * in one go into the picture's own rows, which are the interface's raster turned bottom-up.
 * Otherwise it goes in bands of whole strips or tiles, each band through one small buffer
 * that is put into the picture's rows at once, so no second whole picture is ever held and
 * the buffer stays in the cache.
 */
static int32_t TiffDecode(void *state, const SpiHeader *header, SpiDib *dib)
{
    (void)header;
    TiffJob *job = (TiffJob *)state;
    char message[1024];
    TiffImage wrapped;
    memset(&wrapped, 0, sizeof wrapped);
    TIFFRGBAImage *const image = &wrapped.image;
    if (!TIFFRGBAImageBegin(image, job->tif, 1, message))
        return SpiRefuse(SPI_REFUSED_LIBRARY_ERROR);
    /* The interface flips the picture itself to the orientation asked for, but only within
     * each call, so a picture read in bands would have its bands in the wrong order, and it
     * never swaps the sides. Told that the file is stored as asked, it flips nothing. */
    image->orientation = ORIENTATION_TOPLEFT;
    const int alpha = TiffAlpha(job->tif, image);
    if (alpha) {
        if (alpha == EXTRASAMPLE_ASSOCALPHA)
            pthread_once(&tiff_unpremultiplied_once, TiffMakeUnpremultiplied);
        if (image->isContig)
            image->put.contig = TiffPutContig;
        else
            image->put.separate = TiffPutSeparate;
    } else if (image->isContig && image->put.contig && image->bitspersample == 16 &&
               (image->photometric == PHOTOMETRIC_MINISBLACK ||
                image->photometric == PHOTOMETRIC_MINISWHITE)) {
        wrapped.grey16 = image->put.contig;
        image->put.contig = TiffPutGrey16;
    }
    /* Asked for alpha, a picture without it comes in 32 bits as well, opaque: the interface's
     * raster then is the picture's rows, and turning its pixels into blue, green, red and an
     * opaque alpha where they lie costs far less than a narrower copy of them and the host's
     * widening of that copy again. */
    const int whole = job->want == SPI_WANT_ALPHA;
    int32_t result =
        SpiDibCreate(dib, (int32_t)job->width, (int32_t)job->height, whole ? 32 : 24, 0);
    if (result == SPI_OK && whole) {
        image->req_orientation = ORIENTATION_BOTLEFT;
        image->row_offset = image->col_offset = 0;
        if (!TIFFRGBAImageGet(image, (uint32_t *)dib->pixels, job->width, job->height))
            result = SpiRefuse(SPI_REFUSED_ROWS_MISSING);
        else if (!alpha)
            TiffOpaquePixels((uint32_t *)dib->pixels, (size_t)job->width * job->height);
        TIFFRGBAImageEnd(image);
        return result;
    }
    image->req_orientation = ORIENTATION_TOPLEFT;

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

    uint32_t *raster = NULL;
    if (result == SPI_OK) {
        raster = (uint32_t *)malloc((size_t)row_bytes * band);
        if (!raster)
            result = SpiRefuse(SPI_REFUSED_OUT_OF_MEMORY);
    }
    for (uint32_t top = 0; result == SPI_OK && top < job->height; top += band) {
        const uint32_t rows = job->height - top < band ? job->height - top : band;
        image->row_offset = (int)top;
        image->col_offset = 0;
        if (!TIFFRGBAImageGet(image, raster, job->width, rows)) {
            result = SpiRefuse(SPI_REFUSED_ROWS_MISSING);
            break;
        }
        for (uint32_t y = 0; y < rows; y++) {
            const uint32_t *pixels = raster + (size_t)y * job->width;
            uint8_t *row = SpiDibRow(dib, (int32_t)(top + y));
            if (alpha)
                SpiOverWhite((const uint8_t *)pixels, row, job->width);
            else
                TiffOpaqueRow(pixels, row, job->width);
        }
    }
    free(raster);
    TIFFRGBAImageEnd(image);
    return result;
}

SPI_CODEC_WITH_ALPHA(Tiff, "*.tif;*.tiff", TIFF_SIGNATURE_SIZE);
