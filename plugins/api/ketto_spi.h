/*
 * The image plug-in interface between Ketto and its picture decoders.
 *
 * A plug-in module is a shared object whose file name ends in ".spi" (any letter case),
 * kept in the program's own folder. It exports, with C linkage, IsSupported, GetPictureInfo
 * and GetPicture: Ketto loads no module that lacks one of them, since it asks for the picture
 * information before every picture. GetPreview, GetArchiveInfo and GetFile are optional and
 * never called by Ketto. A module may also export GetFilePatterns to name the
 * file names it reads, so that the program's file lists show them, GetPictureAlpha to
 * hand over pictures with their transparency, GetSaveFormat with EncodePicture to write
 * pictures in its kind, GetModuleFeatures to promise what the host may rely on, and
 * IsSupportedBytes to be asked about a file's first bytes in memory.
 *
 * Memory blocks that cross the interface are made and released with the inline functions
 * below, so the host and a module agree on them without a shared library between them.
 * Every block records its own size, so the host never reads beyond a block whatever the
 * module claims elsewhere.
 */
#ifndef KETTO_SPI_H
#define KETTO_SPI_H

#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#ifdef __cplusplus
extern "C" {
#endif

/* A movable memory block, as handed out by SpiBlockAlloc. Null means "no block". */
typedef void *SpiHandle;

/* Results of GetPictureInfo and GetPicture. Only SPI_OK means success to the host. */
enum {
    SPI_OK = 0,
    SPI_NOT_IMPLEMENTED = -1,
    SPI_ABORTED = 1,
    SPI_UNKNOWN_FORMAT = 2,
    SPI_BROKEN_DATA = 3,
    SPI_NO_MEMORY = 4,
    SPI_MEMORY_ERROR = 5,
    SPI_READ_ERROR = 6,
    SPI_INTERNAL_ERROR = 8
};

/* Input flags: the low bits say where the picture comes from: a file Ketto names, or a
 * picture in memory (what Paste takes from the clipboard). */
enum { SPI_INPUT_FILE = 0, SPI_INPUT_MEMORY = 1 };

#pragma pack(push, 1)
/* The picture-information record: fields in this order without gaps. The text handle is
 * pointer-sized, so the record is 30 bytes on a 64-bit system. */
typedef struct SpiPictureInfo {
    int32_t left;        /* position of the picture, offset 0 */
    int32_t top;         /* offset 4 */
    int32_t width;       /* width in pixels, offset 8 */
    int32_t height;      /* height in pixels, offset 12 */
    int16_t x_density;   /* offset 16 */
    int16_t y_density;   /* offset 18 */
    int16_t colorDepth;  /* bits per pixel, offset 20 */
    SpiHandle hInfo;     /* block of text information, or null; offset 22 */
} SpiPictureInfo;

/* The device-independent picture header at the start of a BITMAPINFO block, followed by
 * its colour table of SpiRgbQuad entries. */
typedef struct SpiBitmapInfoHeader {
    uint32_t biSize;          /* 40 */
    int32_t biWidth;
    int32_t biHeight;         /* positive: rows bottom-up; negative: top-down */
    uint16_t biPlanes;        /* 1 */
    uint16_t biBitCount;      /* 1, 4, 8, 16, 24 or 32 */
    uint32_t biCompression;   /* SPI_BI_RGB or SPI_BI_BITFIELDS */
    uint32_t biSizeImage;
    int32_t biXPelsPerMeter;
    int32_t biYPelsPerMeter;
    uint32_t biClrUsed;       /* colour table entries; 0 means 2^biBitCount at <= 8 bits */
    uint32_t biClrImportant;
} SpiBitmapInfoHeader;

typedef struct SpiRgbQuad {
    uint8_t rgbBlue;
    uint8_t rgbGreen;
    uint8_t rgbRed;
    uint8_t rgbReserved;
} SpiRgbQuad;
#pragma pack(pop)

enum { SPI_BI_RGB = 0, SPI_BI_RLE8 = 1, SPI_BI_RLE4 = 2, SPI_BI_BITFIELDS = 3 };

/* Bytes in one pixel row of a DIB: rows are padded to a multiple of 4 bytes. Returns 0 when
 * the size does not fit in a size_t. */
static inline size_t SpiDibRowBytes(uint32_t width, uint32_t bits_per_pixel)
{
    uint64_t bits = (uint64_t)width * bits_per_pixel;
    uint64_t bytes = ((bits + 31u) / 32u) * 4u;
    return bytes > (uint64_t)SIZE_MAX ? 0 : (size_t)bytes;
}

/* Progress callback: return non-zero to abort. Ketto passes none. */
typedef int32_t (*SpiProgressCallback)(int32_t num, int32_t denom, intptr_t data);

/* The entry points, as the host calls them. */
typedef int32_t (*SpiIsSupportedProc)(const char *path, intptr_t fd);
typedef int32_t (*SpiGetPictureInfoProc)(const char *path, intptr_t offset, uint32_t flags,
                                          SpiPictureInfo *info);
typedef int32_t (*SpiGetPictureProc)(const char *path, intptr_t offset, uint32_t flags,
                                      SpiHandle *bitmap_info, SpiHandle *bitmap_bits,
                                      SpiProgressCallback progress, intptr_t data);
typedef int32_t (*SpiGetPreviewProc)(const char *path, intptr_t offset, uint32_t flags,
                                      SpiHandle *bitmap_info, SpiHandle *bitmap_bits,
                                      SpiProgressCallback progress, intptr_t data);
typedef int32_t (*SpiGetArchiveInfoProc)(const char *path, intptr_t offset, uint32_t flags,
                                          SpiHandle *entries);
typedef int32_t (*SpiGetFileProc)(const char *path, intptr_t offset, char *dest,
                                   uint32_t flags, SpiProgressCallback progress, intptr_t data);

/*
 * Optional: the picture with its transparency. Called, with the arguments and results of
 * GetPicture, instead of GetPicture when the module exports it. A picture that has
 * transparency comes as a 32-bit DIB (biBitCount 32, SPI_BI_RGB, no colour table) whose four
 * bytes per pixel are blue, green, red and alpha, the alpha straight: the colour channels are
 * not multiplied by it, and 0 is fully transparent. A picture without transparency may come
 * exactly as GetPicture gives it. Only this export's answer is read for alpha: the fourth byte
 * of a 32-bit picture from GetPicture is ignored, so a module that does not know this export
 * is called through GetPicture and its pictures stay opaque.
 */
typedef int32_t (*SpiGetPictureAlphaProc)(const char *path, intptr_t offset, uint32_t flags,
                                           SpiHandle *bitmap_info, SpiHandle *bitmap_bits,
                                           SpiProgressCallback progress, intptr_t data);

/*
 * Optional: the file-name patterns of the pictures the module reads, separated by ";", for
 * example "*.jpg;*.jpeg;*.jpe;*.jfif". A pattern is "*" and "?" wildcards and ordinary
 * characters, without spaces, "/" or parentheses; letter case does not matter.
 *
 * The module writes as much of the list as fits into buffer, which holds size bytes, always
 * ending it with a zero byte when size is at least 1, and returns the length of the whole
 * list without that zero byte, so a caller whose buffer was too small can ask again with a
 * larger one. A module without this export still loads; its files are then only found by
 * their contents, not listed by name.
 */
typedef int32_t (*SpiGetFilePatternsProc)(char *buffer, int32_t size);

/*
 * Optional, and only together: writing pictures in the module's kind.
 *
 * GetSaveFormat names the kind the module writes and the file names it writes it under, as
 * the kind's short name, a "|", and patterns as GetFilePatterns gives them, for example
 * "PNG|*.png" or "TIFF|*.tif;*.tiff". The name has no "|", "(" or ")". The buffer and the
 * answer follow GetFilePatterns's rules. The host offers the kind in its save dialog and
 * writes a file with EncodePicture when the file's name matches one of the patterns.
 *
 * EncodePicture makes a whole file of the kind in memory from a picture. The picture is a
 * bottom-up device-independent picture: info is its header (biSize 40, biPlanes 1, biBitCount
 * 24, SPI_BI_RGB, biWidth and biHeight both positive, no colour table), and bits holds
 * bits_size bytes, its rows from the bottom one up, each row blue, green, red per pixel and
 * padded to SpiDibRowBytes(biWidth, 24). flags is 0; other values are reserved. On SPI_OK,
 * *file is a new block (SpiBlockAlloc) whose SpiBlockSize bytes are the file exactly; the
 * host frees it. On any other result *file is null and nothing was made:
 *   SPI_UNKNOWN_FORMAT  a header the module does not write from (another depth, top-down);
 *   SPI_BROKEN_DATA     bits_size shorter than the rows the header describes;
 *   SPI_NO_MEMORY       a picture too large for the kind or for the memory at hand;
 *   SPI_INTERNAL_ERROR  the encoder failed in a way the picture does not explain.
 * The module never writes a file itself: the host writes the bytes, so that every kind is
 * saved by the host's one durable path.
 */
typedef int32_t (*SpiGetSaveFormatProc)(char *buffer, int32_t size);
typedef int32_t (*SpiEncodePictureProc)(const SpiBitmapInfoHeader *info, const void *bits,
                                         size_t bits_size, uint32_t flags, SpiHandle *file);

/*
 * Optional: what the module promises about its reading entry points, as a word of the
 * SPI_FEATURE_ bits below; bits the module does not know stay clear, and the host reads no
 * others. A module without this export promises none of them.
 *
 * SPI_FEATURE_MEMORY_INPUT: GetPictureInfo, GetPicture and GetPictureAlpha read a picture in
 * memory (SPI_INPUT_MEMORY: path is the address of its first byte, offset its length) exactly as
 * they read the same bytes from a file, and keep no pointer into those bytes once they return.
 * For such a module the host reads a file once, whole, and hands the same bytes to both calls
 * of a load, instead of naming the file to each call to open and read again. A module that
 * makes the promise should keep it for every picture: the host does not ask again by name when
 * the memory call fails.
 */
enum { SPI_FEATURE_MEMORY_INPUT = 1 };
typedef uint32_t (*SpiGetModuleFeaturesProc)(void);

/*
 * Optional, for a module that promises SPI_FEATURE_MEMORY_INPUT: IsSupported for a file whose
 * first bytes the host already holds. bytes are the file's first size bytes, the whole file
 * when it is no longer than what the host read (never fewer than 2048 bytes otherwise), and
 * the answer is the one IsSupported would give for the same file: non-zero when the module
 * reads it. The module keeps no pointer into the bytes. A host that holds the file's start in
 * memory anyway, to hand it to GetPictureInfo and GetPicture, can then ask such a module
 * without it reading the file again; every other module is asked through IsSupported.
 */
typedef int32_t (*SpiIsSupportedBytesProc)(const char *path, const void *bytes, size_t size);

/* Writes a module's pattern list as GetFilePatterns must: a module's export can be just
 * "return SpiCopyPatterns("*.png", buffer, size);". */
static inline int32_t SpiCopyPatterns(const char *patterns, char *buffer, int32_t size)
{
    size_t length = strlen(patterns);
    if (buffer && size > 0) {
        size_t n = length < (size_t)size - 1 ? length : (size_t)size - 1;
        memcpy(buffer, patterns, n);
        buffer[n] = '\0';
    }
    return length > INT32_MAX ? INT32_MAX : (int32_t)length;
}

/* Memory blocks. A block is a header that records its size, followed by the caller's bytes,
 * aligned for any type. The magic value lets the host refuse a pointer that is not a block. */
typedef union SpiBlockHeader {
    struct {
        uint64_t magic;
        size_t size;
        int32_t locks;
    } h;
    max_align_t align;
} SpiBlockHeader;

#define SPI_BLOCK_MAGIC UINT64_C(0x4B6574746F426C6B)

/* A new zero-filled block of the given size, or null when it cannot be had. */
static inline SpiHandle SpiBlockAlloc(size_t size)
{
    if (size > SIZE_MAX - sizeof(SpiBlockHeader))
        return NULL;
    SpiBlockHeader *block = (SpiBlockHeader *)calloc(1, sizeof(SpiBlockHeader) + size);
    if (!block)
        return NULL;
    block->h.magic = SPI_BLOCK_MAGIC;
    block->h.size = size;
    block->h.locks = 0;
    return block;
}

static inline int SpiBlockValid(SpiHandle handle)
{
    return handle && ((const SpiBlockHeader *)handle)->h.magic == SPI_BLOCK_MAGIC;
}

/* The block's bytes, or null for a handle that is not a block. */
static inline void *SpiBlockLock(SpiHandle handle)
{
    if (!SpiBlockValid(handle))
        return NULL;
    SpiBlockHeader *block = (SpiBlockHeader *)handle;
    block->h.locks++;
    return block + 1;
}

static inline int SpiBlockUnlock(SpiHandle handle)
{
    if (!SpiBlockValid(handle))
        return 0;
    SpiBlockHeader *block = (SpiBlockHeader *)handle;
    if (block->h.locks > 0)
        block->h.locks--;
    return block->h.locks > 0;
}

/* The size the block was made with; 0 for a handle that is not a block. */
static inline size_t SpiBlockSize(SpiHandle handle)
{
    return SpiBlockValid(handle) ? ((const SpiBlockHeader *)handle)->h.size : 0;
}

/* Frees the block. Null, and anything that is not a block, is left alone. */
static inline void SpiBlockFree(SpiHandle handle)
{
    if (!SpiBlockValid(handle))
        return;
    SpiBlockHeader *block = (SpiBlockHeader *)handle;
    block->h.magic = 0;
    free(block);
}

/* Modules mark their entry points with this so that only they are exported. */
#if defined(__GNUC__)
#define SPI_EXPORT __attribute__((visibility("default")))
#else
#define SPI_EXPORT
#endif

#ifdef __cplusplus
}

static_assert(sizeof(SpiPictureInfo) == 22 + sizeof(void *), "record must be packed");
static_assert(offsetof(SpiPictureInfo, width) == 8 && offsetof(SpiPictureInfo, height) == 12 &&
                  offsetof(SpiPictureInfo, colorDepth) == 20 &&
                  offsetof(SpiPictureInfo, hInfo) == 22,
              "record fields at their offsets");
static_assert(sizeof(SpiBitmapInfoHeader) == 40, "information header is 40 bytes");
#endif

#endif
