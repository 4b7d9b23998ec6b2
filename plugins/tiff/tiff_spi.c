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
 * memory (mapped, in libtiff's terms), or over the file with pread while only the directory is
 * wanted; never past the input's end. Its warnings and errors would be printed on the terminal
 * by default; they go to silent handlers instead, and an error ends the decoding.
 */
#define _GNU_SOURCE
#include <tiffio.h>

#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/spi_module.h"

/* The input libtiff reads: size bytes, from memory or from the file at base. */
typedef struct TiffSource {
    const uint8_t *data; /* memory input, or null */
    int fd;
    uint64_t base;
    uint64_t size;
    uint64_t position;
    uint8_t *owned; /* a file read into memory */
} TiffSource;

static tmsize_t TiffRead(thandle_t handle, void *dest, tmsize_t size)
{
    TiffSource *source = (TiffSource *)handle;
    if (size <= 0 || source->position >= source->size)
        return 0;
    uint64_t left = source->size - source->position;
    size_t want = (uint64_t)size < left ? (size_t)size : (size_t)left;
    if (source->data) {
        memcpy(dest, source->data + source->position, want);
        source->position += want;
        return (tmsize_t)want;
    }
    size_t done = 0;
    while (done < want) {
        ssize_t got = pread(source->fd, (uint8_t *)dest + done, want - done,
                            (off_t)(source->base + source->position + done));
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        done += (size_t)got;
    }
    source->position += done;
    return (tmsize_t)done;
}

static tmsize_t TiffWrite(thandle_t handle, void *data, tmsize_t size)
{
    (void)handle;
    (void)data;
    (void)size;
    return -1;
}

static toff_t TiffSeek(thandle_t handle, toff_t offset, int whence)
{
    TiffSource *source = (TiffSource *)handle;
    uint64_t from = whence == SEEK_CUR ? source->position : whence == SEEK_END ? source->size : 0;
    if (whence != SEEK_SET && whence != SEEK_CUR && whence != SEEK_END)
        return (toff_t)-1;
    /* libtiff seeks beyond the end only to write; reading there finds nothing. */
    if (offset > UINT64_MAX - from)
        return (toff_t)-1;
    source->position = from + offset;
    return (toff_t)source->position;
}

static int TiffClose(thandle_t handle)
{
    (void)handle;
    return 0;
}

static toff_t TiffSize(thandle_t handle)
{
    return (toff_t)((TiffSource *)handle)->size;
}

/* Input in memory is handed to libtiff as a mapped file, which it reads without copying. */
static int TiffMap(thandle_t handle, void **base, toff_t *size)
{
    TiffSource *source = (TiffSource *)handle;
    if (!source->data)
        return 0;
    *base = (void *)source->data;
    *size = (toff_t)source->size;
    return 1;
}

static void TiffUnmap(thandle_t handle, void *base, toff_t size)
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

/* One decoding: the input and the open TIFF. */
typedef struct TiffJob {
    TiffSource source;
    SpiInput input;
    TIFF *tif;
    uint32_t width, height;
} TiffJob;

static void TiffFinish(TiffJob *job)
{
    if (job->tif)
        TIFFClose(job->tif);
    free(job->source.owned);
    SpiInputClose(&job->input);
    memset(job, 0, sizeof *job);
}

/* Reads the rest of a file into memory. libtiff 4.5 refuses uncompressed tiles that it has
 * to read rather than map, and decoding reads every byte of the picture anyway. */
static int32_t TiffLoadFile(TiffSource *source)
{
    /* The largest picture we hold, stored uncompressed at 16 bits in four samples, with room
     * for its directories. */
    if (source->size > (uint64_t)KETTO_MAX_PIXELS * 8 + (UINT64_C(1) << 24))
        return SpiRefuse(SPI_NO_MEMORY, "file too large");
    source->owned = (uint8_t *)malloc(source->size ? (size_t)source->size : 1);
    if (!source->owned)
        return SpiRefuse(SPI_NO_MEMORY, "out of memory");
    if ((uint64_t)TiffRead(source, source->owned, (tmsize_t)source->size) != source->size)
        return SpiRefuse(SPI_BROKEN_DATA, "truncated");
    source->position = 0;
    source->data = source->owned;
    return SPI_OK;
}

/* Opens the input and reads the first directory, then checks the picture's size against the
 * program's limit before anything of the picture's size is allocated. With whole set, file
 * input is read into memory first; reading only the size needs just the directory. */
static int32_t TiffStart(TiffJob *job, const char *path, intptr_t offset, uint32_t flags,
                         int whole)
{
    memset(job, 0, sizeof *job);
    job->source.fd = -1;
    int32_t result = SpiInputOpen(&job->input, path, offset, flags);
    if (result != SPI_OK)
        return result;
    if (job->input.fd < 0) {
        job->source.data = job->input.next;
        job->source.size = job->input.avail;
    } else {
        struct stat st;
        if (fstat(job->input.fd, &st) != 0 || st.st_size < (off_t)offset) {
            TiffFinish(job);
            return SpiRefuse(SPI_READ_ERROR, "unreadable");
        }
        job->source.fd = job->input.fd;
        job->source.base = (uint64_t)offset;
        job->source.size = (uint64_t)st.st_size - (uint64_t)offset;
    }

    uint8_t magic[4] = {0};
    TiffRead(&job->source, magic, 4);
    job->source.position = 0;
    if (memcmp(magic, "II*\0", 4) != 0 && memcmp(magic, "MM\0*", 4) != 0 &&
        memcmp(magic, "II+\0", 4) != 0 && memcmp(magic, "MM\0+", 4) != 0) {
        TiffFinish(job);
        return SpiRefuse(SPI_UNKNOWN_FORMAT, "not my signature");
    }

    if (whole && !job->source.data) {
        result = TiffLoadFile(&job->source);
        if (result != SPI_OK) {
            TiffFinish(job);
            return result;
        }
    }

    TIFFOpenOptions *options = TIFFOpenOptionsAlloc();
    if (!options) {
        TiffFinish(job);
        return SpiRefuse(SPI_NO_MEMORY, "out of memory");
    }
    TIFFOpenOptionsSetErrorHandlerExtR(options, TiffSilence, NULL);
    TIFFOpenOptionsSetWarningHandlerExtR(options, TiffSilence, NULL);
    /* No single buffer of libtiff's needs to be larger than the largest picture we hold. */
    TIFFOpenOptionsSetMaxSingleMemAlloc(options, (tmsize_t)(KETTO_MAX_PIXELS * 4));
    job->tif = TIFFClientOpenExt("picture", "r", (thandle_t)&job->source, TiffRead, TiffWrite,
                                 TiffSeek, TiffClose, TiffSize, TiffMap, TiffUnmap, options);
    TIFFOpenOptionsFree(options);
    if (!job->tif) {
        TiffFinish(job);
        return SpiRefuse(SPI_BROKEN_DATA, "library error");
    }
    if (!TIFFGetField(job->tif, TIFFTAG_IMAGEWIDTH, &job->width) ||
        !TIFFGetField(job->tif, TIFFTAG_IMAGELENGTH, &job->height) || job->width == 0 ||
        job->height == 0) {
        TiffFinish(job);
        return SpiRefuse(SPI_BROKEN_DATA, "bad dimensions");
    }
    if (!SpiPictureSizeAllowed(job->width, job->height)) {
        TiffFinish(job);
        return SpiRefuse(SPI_NO_MEMORY, "too large");
    }
    return SPI_OK;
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
static int32_t TiffDecode(TiffJob *job, SpiDib *dib)
{
    char message[1024];
    if (!TIFFRGBAImageOK(job->tif, message))
        return SpiRefuse(SPI_UNKNOWN_FORMAT, "unsupported kind");
    TIFFRGBAImage image;
    if (!TIFFRGBAImageBegin(&image, job->tif, 1, message))
        return SpiRefuse(SPI_BROKEN_DATA, "library error");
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
            result = SpiRefuse(SPI_NO_MEMORY, "out of memory");
    }
    for (uint32_t top = 0; result == SPI_OK && top < job->height; top += band) {
        const uint32_t rows = job->height - top < band ? job->height - top : band;
        image.row_offset = (int)top;
        image.col_offset = 0;
        if (!TIFFRGBAImageGet(&image, raster, job->width, rows)) {
            result = SpiRefuse(SPI_BROKEN_DATA, "rows missing");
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

SPI_EXPORT int32_t GetFilePatterns(char *buffer, int32_t size)
{
    return SpiCopyPatterns("*.tif;*.tiff", buffer, size);
}

SPI_EXPORT int32_t IsSupported(const char *path, intptr_t fd)
{
    (void)path;
    uint8_t magic[4];
    return SpiReadSignature(fd, magic, sizeof magic) &&
           (memcmp(magic, "II*\0", 4) == 0 || memcmp(magic, "MM\0*", 4) == 0 ||
            memcmp(magic, "II+\0", 4) == 0 || memcmp(magic, "MM\0+", 4) == 0);
}

SPI_EXPORT int32_t GetPictureInfo(const char *path, intptr_t offset, uint32_t flags,
                                  SpiPictureInfo *info)
{
    if (!info)
        return SpiRefuse(SPI_INTERNAL_ERROR, "bad arguments");
    TiffJob job;
    int32_t result = TiffStart(&job, path, offset, flags, 0);
    if (result != SPI_OK)
        return result;
    char message[1024];
    if (!TIFFRGBAImageOK(job.tif, message))
        result = SpiRefuse(SPI_UNKNOWN_FORMAT, "unsupported kind");
    else
        SpiSetPictureInfo(info, (int32_t)job.width, (int32_t)job.height, 24);
    TiffFinish(&job);
    return result;
}

SPI_EXPORT int32_t GetPicture(const char *path, intptr_t offset, uint32_t flags,
                              SpiHandle *bitmap_info, SpiHandle *bitmap_bits,
                              SpiProgressCallback progress, intptr_t data)
{
    int32_t result = SpiPictureOutputs(bitmap_info, bitmap_bits, progress, data);
    if (result != SPI_OK)
        return result;
    TiffJob job;
    result = TiffStart(&job, path, offset, flags, 1);
    if (result != SPI_OK)
        return result;
    SpiDib dib;
    memset(&dib, 0, sizeof dib);
    result = TiffDecode(&job, &dib);
    if (result == SPI_OK)
        SpiDibHandOver(&dib, bitmap_info, bitmap_bits);
    SpiDibDiscard(&dib);
    TiffFinish(&job);
    return result;
}
