/*
 * The skeleton every image module is built on. A module describes its codec in one constant,
 * spi_codec: the file names it reads, the signature of its kind, and the verbs that open the
 * input, read the header, decode the picture and close again. The skeleton provides every
 * exported entry point around them: the argument checks, both kinds of input, the signature
 * and size checks, and the blocks handed back.
 *
 * Every module compiles its own copy of the skeleton and of the helpers it includes here, and
 * modules are built with hidden visibility, so nothing of it is exported but the entry points
 * and the test-only diagnostic SpiLastRefusal.
 */
#ifndef KETTO_SPI_MODULE_H
#define KETTO_SPI_MODULE_H

#include "api/ketto_spi.h"
#include "common/spi_dib.h"
#include "common/spi_exif.h"
#include "common/spi_input.h"
#include "common/spi_orient.h"
#include "common/spi_over_white.h"
#include "common/spi_refusal.h"
#include "common/spi_size.h"

#ifdef __cplusplus
extern "C" {
#endif

/* What a header tells: the picture's size as stored, the bits per pixel (8 or 24) GetPicture
 * delivers it with, and its orientation (spi_orient.h), 0 or 1 for a picture shown as stored.
 * The sides are wide enough to hold any header's values as they are, so that the size check
 * sees a huge side rather than a wrapped one. A codec decodes the picture as stored; the
 * skeleton turns it and reports the size as shown, so GetPictureInfo and the picture agree. */
typedef struct SpiHeader {
    int64_t width, height;
    int16_t depth;
    uint8_t orientation;
} SpiHeader;

/* Why the input is opened: for the header alone, for the picture as GetPicture gives it, with
 * any alpha put over white, or for the picture with its straight alpha, which only a codec
 * that offers alpha is ever asked for. A codec that reads its file whole reads only the start
 * of it when the header is all that is wanted, and a codec that offers alpha keeps the want
 * for decode. */
typedef enum SpiWant { SPI_WANT_HEADER, SPI_WANT_PICTURE, SPI_WANT_ALPHA } SpiWant;

/* The most signature bytes a codec may ask for. */
enum { SPI_SIGNATURE_MAX = 16 };

typedef struct SpiCodec {
    /* The file-name patterns GetFilePatterns gives, such as "*.jpg;*.jpeg". */
    const char *patterns;

    /* Whether the first signature_size bytes are this codec's kind. IsSupported asks it, and
     * so do both reading entry points before the codec sees the input, so that every entry
     * point calls the same files foreign and no library reads a foreign file. */
    size_t signature_size;
    int (*signature)(const uint8_t *bytes);

    /* The size of the codec's own state for one call; the skeleton zero-fills it before open
     * and passes it to every verb. */
    size_t state_size;

    /* The verbs run in this order, each only once the one before succeeded, and return
     * SPI_OK or a refusal (SpiRefuse).
     *
     * open sets the codec up over the input, whose signature has been checked and none of
     * whose stream has been consumed. */
    int32_t (*open)(void *state, SpiInput *input, SpiWant want);

    /* header reads as far as the picture's size and tells it. The skeleton checks the size
     * against the program's limit before decode is asked for anything, so nothing of the
     * picture's size is allocated before that. */
    int32_t (*header)(void *state, SpiHeader *header);

    /* decode makes the picture with SpiDibCreate and fills it. A picture that disagrees with
     * the header is refused, and the blocks of any refusal are freed, by the skeleton.
     *
     * Asked for SPI_WANT_ALPHA, decode gives a picture with transparency as 32 bits without a
     * colour table, blue, green, red and straight alpha per pixel; the skeleton allows those 32
     * bits in place of the header's depth, and nothing else. A picture without transparency
     * comes as for SPI_WANT_PICTURE, or in those 32 bits with every alpha 255 where that costs
     * the codec less than the header's depth. Asked for SPI_WANT_PICTURE, decode gives the same
     * 32-bit picture put over white with SpiOverWhite's arithmetic, in the header's depth, so
     * that a host that draws the straight picture over white sees exactly the pixels GetPicture
     * gives. The surest way is to make the straight pixels one way for both wants, and then
     * to send them either into the picture or through SpiOverWhite. */
    int32_t (*decode)(void *state, const SpiHeader *header, SpiDib *dib);

    /* close releases what the other verbs made. It runs once after open, whatever open and
     * the verbs after it returned, so it must cope with a state that open left half made. */
    void (*close)(void *state);

    /* Writing is described apart, by the spi_writer of common/spi_write.h, which only the
     * modules that write define. */
} SpiCodec;

/* The codec a module is built around: each module defines exactly this one. */
extern const SpiCodec spi_codec;

/* Defines spi_codec for a codec whose parts are named in the one vocabulary every module
 * shares: NameSignature, NameJob for its state, and NameOpen, NameHeader, NameDecode and
 * NameClose for its verbs. */
#define SPI_CODEC(name, file_patterns, signature_bytes)                                        \
    const SpiCodec spi_codec = {                                                              \
        .patterns = (file_patterns),                                                          \
        .signature_size = (signature_bytes),                                                  \
        .signature = name##Signature,                                                         \
        .state_size = sizeof(name##Job),                                                      \
        .open = name##Open,                                                                   \
        .header = name##Header,                                                               \
        .decode = name##Decode,                                                               \
        .close = name##Close,                                                                 \
    }

/* Defines spi_codec as SPI_CODEC does, for a codec that also hands over straight alpha, and
 * the optional export GetPictureAlpha that asks it for that. The export is defined here, in the
 * module's own file, so that only the modules built around such a codec have it: a host calls
 * GetPictureAlpha instead of GetPicture wherever it finds it. */
#define SPI_CODEC_WITH_ALPHA(name, file_patterns, signature_bytes)                             \
    SPI_EXPORT int32_t GetPictureAlpha(const char *path, intptr_t offset, uint32_t flags,      \
                                       SpiHandle *bitmap_info, SpiHandle *bitmap_bits,        \
                                       SpiProgressCallback progress, intptr_t data)           \
    {                                                                                         \
        (void)progress;                                                                       \
        (void)data;                                                                           \
        return SpiDeliverPicture(path, offset, flags, SPI_WANT_ALPHA, bitmap_info,            \
                                 bitmap_bits);                                                \
    }                                                                                         \
    SPI_CODEC(name, file_patterns, signature_bytes)

/* What GetPicture and GetPictureAlpha share: decodes the picture in the form want names
 * (SPI_WANT_PICTURE or SPI_WANT_ALPHA), checks it against the header, and hands its blocks
 * over. Not an entry point itself. */
int32_t SpiDeliverPicture(const char *path, intptr_t offset, uint32_t flags, SpiWant want,
                          SpiHandle *bitmap_info, SpiHandle *bitmap_bits);

/* The entry points the skeleton gives every module, as the interface header describes them. */
SPI_EXPORT int32_t GetFilePatterns(char *buffer, int32_t size);
SPI_EXPORT int32_t IsSupported(const char *path, intptr_t fd);
SPI_EXPORT int32_t IsSupportedBytes(const char *path, const void *bytes, size_t size);
SPI_EXPORT int32_t GetPictureInfo(const char *path, intptr_t offset, uint32_t flags,
                                  SpiPictureInfo *info);
SPI_EXPORT int32_t GetPicture(const char *path, intptr_t offset, uint32_t flags,
                              SpiHandle *bitmap_info, SpiHandle *bitmap_bits,
                              SpiProgressCallback progress, intptr_t data);

#ifdef __cplusplus
}
#endif

#endif
