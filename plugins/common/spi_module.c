#define _GNU_SOURCE
#include "common/spi_module.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define SPI_X86 1
#endif

/* A plain variable, not a thread-local one: the host calls a module from its one user-interface
 * thread, and thread-local storage in a loaded module would make every module depend on the
 * dynamic loader itself. */
static const char *spi_last_refusal = "";

int32_t SpiRefuse(int32_t result, const char *reason)
{
    spi_last_refusal = result == SPI_OK ? "" : reason;
    return result;
}

/* Exported despite the modules' hidden visibility, for tests to find with dlsym. */
__attribute__((visibility("default"))) const char *SpiLastRefusal(void);
__attribute__((visibility("default"))) const char *SpiLastRefusal(void)
{
    return spi_last_refusal;
}

int32_t SpiInputOpen(SpiInput *input, const char *path, intptr_t offset, uint32_t flags)
{
    memset(input, 0, sizeof *input);
    input->fd = -1;
    /* Every reading entry point opens its input first, so this forgets the last call's reason. */
    spi_last_refusal = "";
    if (!path || offset < 0)
        return SpiRefuse(SPI_READ_ERROR, "unreadable");

    if (flags == SPI_INPUT_MEMORY) {
        input->next = (const uint8_t *)path;
        input->avail = (size_t)offset;
        input->at_end = 1;
        return SPI_OK;
    }
    if (flags != SPI_INPUT_FILE)
        return SpiRefuse(SPI_NOT_IMPLEMENTED, "unknown input kind");

    /* O_NONBLOCK keeps the open itself from waiting on a FIFO; only regular files are read,
     * since a device or a pipe could feed the decoder for ever. */
    int fd = open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0)
        return SpiRefuse(SPI_READ_ERROR, "unreadable");
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) ||
        (offset > 0 && lseek(fd, (off_t)offset, SEEK_SET) != (off_t)offset)) {
        close(fd);
        return SpiRefuse(SPI_READ_ERROR, "unreadable");
    }
    /* A small file needs no more buffer than it has bytes; the one spare byte lets the first
     * read take the whole file even when it has just grown a little. */
    size_t chunk = SPI_READ_CHUNK;
    if (st.st_size >= offset && (uint64_t)(st.st_size - offset) < (uint64_t)chunk)
        chunk = (size_t)(st.st_size - offset) + 1;
    input->buffer = (uint8_t *)malloc(chunk);
    if (!input->buffer) {
        close(fd);
        return SpiRefuse(SPI_NO_MEMORY, "out of memory");
    }
    input->chunk = chunk;
    input->fd = fd;
    return SPI_OK;
}

void SpiInputClose(SpiInput *input)
{
    if (input->fd >= 0)
        close(input->fd);
    free(input->buffer);
    memset(input, 0, sizeof *input);
    input->fd = -1;
}

static void SpiInputRefill(SpiInput *input)
{
    ssize_t got;
    do
        got = read(input->fd, input->buffer, input->chunk);
    while (got < 0 && errno == EINTR);
    /* Even an empty read leaves next on the buffer, so callers never step a null pointer. */
    input->next = input->buffer;
    /* A read error ends the input like the end of the file does: the decoder then reports a
     * truncated picture, which is the truth as far as it can tell. */
    if (got <= 0) {
        input->at_end = 1;
        return;
    }
    input->avail = (size_t)got;
}

size_t SpiInputNext(SpiInput *input, const uint8_t **data, size_t max)
{
    if (input->avail == 0 && !input->at_end)
        SpiInputRefill(input);
    size_t n = input->avail < max ? input->avail : max;
    *data = input->next;
    input->next += n;
    input->avail -= n;
    return n;
}

size_t SpiInputRead(SpiInput *input, void *dest, size_t size)
{
    size_t done = 0;
    while (done < size) {
        /* What is left of a read of at least a chunk, with nothing buffered, goes straight
         * into the caller's memory: a module that takes the whole file at once would otherwise
         * pass every byte through the buffer and copy it again. */
        if (input->avail == 0 && !input->at_end && size - done >= input->chunk) {
            ssize_t got;
            do
                got = read(input->fd, (uint8_t *)dest + done, size - done);
            while (got < 0 && errno == EINTR);
            if (got <= 0) {
                input->next = input->buffer;
                input->at_end = 1;
                break;
            }
            done += (size_t)got;
            continue;
        }
        const uint8_t *data;
        size_t n = SpiInputNext(input, &data, size - done);
        if (n == 0)
            break;
        memcpy((uint8_t *)dest + done, data, n);
        done += n;
    }
    return done;
}

size_t SpiInputSkip(SpiInput *input, size_t size)
{
    size_t done = 0;
    while (done < size) {
        const uint8_t *data;
        size_t n = SpiInputNext(input, &data, size - done);
        if (n == 0)
            break;
        done += n;
    }
    return done;
}

int SpiReadSignature(intptr_t fd, uint8_t *dest, size_t size)
{
    if (fd < 0 || fd > INT_MAX)
        return 0;
    size_t done = 0;
    while (done < size) {
        ssize_t got = pread((int)fd, dest + done, size - done, (off_t)done);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return 0;
        done += (size_t)got;
    }
    return 1;
}

int SpiPictureSizeAllowed(int64_t width, int64_t height)
{
#ifdef KETTO_SPI_FUZZ_MAX_PIXELS
    /* Fuzzing looks for faults, not for pictures that are merely large. */
    if (width > 0 && height > 0 && width * height > (int64_t)KETTO_SPI_FUZZ_MAX_PIXELS)
        return 0;
#endif
    return KettoSizeAllowed(width, height);
}

const char *SpiSizeRefusal(int64_t width, int64_t height)
{
    return width <= 0 || height <= 0 ? "bad dimensions" : "too large";
}

void SpiSetPictureInfo(SpiPictureInfo *info, int32_t width, int32_t height, int16_t depth)
{
    memset(info, 0, sizeof *info);
    info->width = width;
    info->height = height;
    info->colorDepth = depth;
    info->hInfo = NULL;
}

int32_t SpiPictureOutputs(SpiHandle *bitmap_info, SpiHandle *bitmap_bits,
                          SpiProgressCallback progress, intptr_t data)
{
    (void)progress;
    (void)data;
    if (!bitmap_info || !bitmap_bits)
        return SpiRefuse(SPI_INTERNAL_ERROR, "bad arguments");
    *bitmap_info = *bitmap_bits = NULL;
    return SPI_OK;
}

int32_t SpiDibCreate(SpiDib *dib, int32_t width, int32_t height, uint16_t bit_count,
                     uint32_t color_count)
{
    memset(dib, 0, sizeof *dib);
    if (!SpiPictureSizeAllowed(width, height) || color_count > 256)
        return SpiRefuse(SPI_NO_MEMORY, SpiSizeRefusal(width, height));
    size_t row_bytes = SpiDibRowBytes((uint32_t)width, bit_count);
    if (row_bytes == 0 || row_bytes > UINT32_MAX / (uint32_t)height)
        return SpiRefuse(SPI_NO_MEMORY, "too large");
    size_t image_size = row_bytes * (size_t)height;

    dib->info = SpiBlockAlloc(sizeof(SpiBitmapInfoHeader) + color_count * sizeof(SpiRgbQuad));
    dib->bits = SpiBlockAlloc(image_size);
    if (!dib->info || !dib->bits) {
        SpiDibDiscard(dib);
        return SpiRefuse(SPI_NO_MEMORY, "out of memory");
    }
    dib->header = (SpiBitmapInfoHeader *)SpiBlockLock(dib->info);
    dib->colors = color_count ? (SpiRgbQuad *)(dib->header + 1) : NULL;
    dib->pixels = (uint8_t *)SpiBlockLock(dib->bits);
    dib->row_bytes = row_bytes;
    dib->height = height;

    SpiBitmapInfoHeader *h = dib->header;
    h->biSize = sizeof(SpiBitmapInfoHeader);
    h->biWidth = width;
    h->biHeight = height;
    h->biPlanes = 1;
    h->biBitCount = bit_count;
    h->biCompression = SPI_BI_RGB;
    h->biSizeImage = (uint32_t)image_size;
    h->biClrUsed = color_count;
    return SPI_OK;
}

void SpiDibHandOver(SpiDib *dib, SpiHandle *info, SpiHandle *bits)
{
    SpiBlockUnlock(dib->info);
    SpiBlockUnlock(dib->bits);
    *info = dib->info;
    *bits = dib->bits;
    memset(dib, 0, sizeof *dib);
}

void SpiDibDiscard(SpiDib *dib)
{
    SpiBlockFree(dib->info);
    SpiBlockFree(dib->bits);
    memset(dib, 0, sizeof *dib);
}

void SpiDibSetGreyPalette(SpiDib *dib)
{
    for (int i = 0; i < 256; i++) {
        dib->colors[i].rgbBlue = dib->colors[i].rgbGreen = dib->colors[i].rgbRed = (uint8_t)i;
        dib->colors[i].rgbReserved = 0;
    }
}

/*
 * Compositing over white runs once per pixel of every picture with alpha, after the library
 * has decoded it, so it is what a module adds to the library's own cost. The vector forms do
 * SpiOverWhitePixel's arithmetic in 16-bit lanes, where every step of it fits.
 */
static void SpiOverWhitePortable(const uint8_t *bgra, uint8_t *bgr, size_t count)
{
    for (size_t x = 0; x < count; x++, bgra += 4, bgr += 3)
        SpiOverWhitePixel(bgra, bgr);
}

#ifdef SPI_X86
/* Each 32-bit group of bytes is one pixel: the masks spread its alpha over the group, and keep
 * three of its four bytes once it is done. */
#define SPI_ALPHA_MASK 3, 3, 3, 3, 7, 7, 7, 7, 11, 11, 11, 11, 15, 15, 15, 15
#define SPI_PACK_MASK 0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1

/* Eight channels in 16-bit lanes, with their alphas beside them and 255 - value already taken. */
__attribute__((target("ssse3"))) static inline __m128i SpiOverWhite8(__m128i alpha, __m128i rest)
{
    const __m128i t = _mm_sub_epi16(_mm_set1_epi16((short)65152), _mm_mullo_epi16(alpha, rest));
    return _mm_srli_epi16(_mm_mulhi_epu16(t, _mm_set1_epi16((short)0x8081)), 7);
}

__attribute__((target("avx2"))) static inline __m256i SpiOverWhite16(__m256i alpha, __m256i rest)
{
    const __m256i t =
        _mm256_sub_epi16(_mm256_set1_epi16((short)65152), _mm256_mullo_epi16(alpha, rest));
    return _mm256_srli_epi16(_mm256_mulhi_epu16(t, _mm256_set1_epi16((short)0x8081)), 7);
}

/* Four pixels a step. Each store writes 16 bytes for the 12 it means, so the loop stops while
 * six pixels remain, and a row never writes into its neighbour. */
__attribute__((target("ssse3"))) static void SpiOverWhiteSsse3(const uint8_t *bgra, uint8_t *bgr,
                                                                size_t count)
{
    const __m128i zero = _mm_setzero_si128(), ones = _mm_set1_epi8(-1);
    const __m128i spread = _mm_setr_epi8(SPI_ALPHA_MASK), pack = _mm_setr_epi8(SPI_PACK_MASK);
    size_t x = 0;
    for (; x + 6 <= count; x += 4) {
        const __m128i in = _mm_loadu_si128((const __m128i *)(bgra + 4 * x));
        const __m128i alpha = _mm_shuffle_epi8(in, spread), rest = _mm_xor_si128(in, ones);
        const __m128i lo =
            SpiOverWhite8(_mm_unpacklo_epi8(alpha, zero), _mm_unpacklo_epi8(rest, zero));
        const __m128i hi =
            SpiOverWhite8(_mm_unpackhi_epi8(alpha, zero), _mm_unpackhi_epi8(rest, zero));
        _mm_storeu_si128((__m128i *)(bgr + 3 * x), _mm_shuffle_epi8(_mm_packus_epi16(lo, hi), pack));
    }
    SpiOverWhitePortable(bgra + 4 * x, bgr + 3 * x, count - x);
}

/* Eight pixels a step, four in each 128-bit lane; the second lane's store reaches 28 bytes
 * past the step's start, so the loop stops while ten pixels remain. */
__attribute__((target("avx2"))) static void SpiOverWhiteAvx2(const uint8_t *bgra, uint8_t *bgr,
                                                              size_t count)
{
    const __m256i zero = _mm256_setzero_si256(), ones = _mm256_set1_epi8(-1);
    const __m256i spread = _mm256_setr_epi8(SPI_ALPHA_MASK, SPI_ALPHA_MASK);
    const __m256i pack = _mm256_setr_epi8(SPI_PACK_MASK, SPI_PACK_MASK);
    size_t x = 0;
    for (; x + 10 <= count; x += 8) {
        const __m256i in = _mm256_loadu_si256((const __m256i *)(bgra + 4 * x));
        const __m256i alpha = _mm256_shuffle_epi8(in, spread), rest = _mm256_xor_si256(in, ones);
        const __m256i lo =
            SpiOverWhite16(_mm256_unpacklo_epi8(alpha, zero), _mm256_unpacklo_epi8(rest, zero));
        const __m256i hi =
            SpiOverWhite16(_mm256_unpackhi_epi8(alpha, zero), _mm256_unpackhi_epi8(rest, zero));
        const __m256i out = _mm256_shuffle_epi8(_mm256_packus_epi16(lo, hi), pack);
        _mm_storeu_si128((__m128i *)(bgr + 3 * x), _mm256_castsi256_si128(out));
        _mm_storeu_si128((__m128i *)(bgr + 3 * x + 12), _mm256_extracti128_si256(out, 1));
    }
    SpiOverWhiteSsse3(bgra + 4 * x, bgr + 3 * x, count - x);
}
#endif

size_t SpiOverWhiteForms(const SpiOverWhiteForm **forms)
{
    static SpiOverWhiteForm list[3] = {{"portable", SpiOverWhitePortable}};
    static size_t count;
    size_t n = __atomic_load_n(&count, __ATOMIC_ACQUIRE);
    if (!n) {
        n = 1;
#ifdef SPI_X86
        __builtin_cpu_init();
        if (__builtin_cpu_supports("ssse3")) {
            list[n++] = (SpiOverWhiteForm){"ssse3", SpiOverWhiteSsse3};
            if (__builtin_cpu_supports("avx2"))
                list[n++] = (SpiOverWhiteForm){"avx2", SpiOverWhiteAvx2};
        }
#endif
        __atomic_store_n(&count, n, __ATOMIC_RELEASE);
    }
    *forms = list;
    return n;
}

void SpiOverWhite(const uint8_t *bgra, uint8_t *bgr, size_t count)
{
    const SpiOverWhiteForm *forms;
    const size_t best = SpiOverWhiteForms(&forms) - 1;
    forms[best].run(bgra, bgr, count);
}
