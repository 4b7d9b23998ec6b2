/*
 * The writing half of the skeleton, for the modules that write their kind. A module describes
 * its encoder in one constant, spi_writer, beside the spi_codec it reads with: the kind's
 * short name, the longest side the kind can hold, and the verbs that encode a picture into
 * memory and release what encoding made. The skeleton provides the two writing exports around
 * them: the argument and header checks, the memory the file grows in, and the block handed
 * back.
 *
 * Only the modules that write compile spi_write.c, so only they export GetSaveFormat and
 * EncodePicture; a host takes the presence of both as the module's offer to write.
 */
#ifndef KETTO_SPI_WRITE_H
#define KETTO_SPI_WRITE_H

#include "common/spi_module.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The picture to be written, as the host hands it over: 24-bit BGR rows, bottom-up, each
 * padded to row_bytes. The sides have been checked against the program's limit and the
 * kind's, and bits holds every row. */
typedef struct SpiCanvas {
    int32_t width, height;
    size_t row_bytes;
    const uint8_t *bits;
} SpiCanvas;

/* The row y counted from the top of the picture, which is where every kind starts. */
static inline const uint8_t *SpiCanvasRow(const SpiCanvas *canvas, int32_t y)
{
    return canvas->bits + (size_t)(canvas->height - 1 - y) * canvas->row_bytes;
}

/* Turns one row of BGR pixels into RGB, for the libraries that cannot take BGR. */
void SpiBgrToRgb(const uint8_t *bgr, uint8_t *rgb, int32_t width);

/* The file being made, in one piece of memory that grows as the encoder writes. The libraries
 * write mostly at the end, but TIFF's goes back to fill in offsets, so any place may be
 * written, and a gap left by a write beyond the end reads as zeros. */
typedef struct SpiOutput {
    uint8_t *data;
    size_t size;     /* the file's length: the end of the furthest write */
    size_t capacity; /* what data holds */
    int out_of_memory; /* set once growing failed; every later write fails too */
} SpiOutput;

/* Makes room for at least capacity bytes. Returns 0, and remembers it, when memory ran out. */
int SpiOutputReserve(SpiOutput *output, size_t capacity);

/* Writes size bytes at offset, growing the file as needed. Returns 0 when memory ran out. */
int SpiOutputWriteAt(SpiOutput *output, size_t offset, const void *bytes, size_t size);

static inline int SpiOutputAppend(SpiOutput *output, const void *bytes, size_t size)
{
    return SpiOutputWriteAt(output, output->size, bytes, size);
}

typedef struct SpiWriter {
    /* The kind's short name GetSaveFormat gives before the "|", such as "PNG". The patterns
     * after it are the codec's own, so a file the module writes is always one it reads. */
    const char *kind;

    /* The longest side the kind can record. A larger picture is refused as too large before
     * the library sees it, as the program's own limit is. */
    int64_t max_side;

    /* The size of the encoder's own state for one call, zero-filled before encode. */
    size_t state_size;

    /* encode writes the whole file into output and returns SPI_OK or a refusal (SpiRefuse).
     * Whatever it returns, the skeleton then calls close once, which releases what encode
     * made, however far it got; the output's memory is the skeleton's. A refusal made while
     * the output was out of memory reaches the host as SPI_NO_MEMORY. */
    int32_t (*encode)(void *state, const SpiCanvas *canvas, SpiOutput *output);
    void (*close)(void *state);
} SpiWriter;

/* The writer a writing module is built around: each such module defines exactly this one. */
extern const SpiWriter spi_writer;

/* Defines spi_writer for an encoder whose parts are named in the vocabulary the modules
 * share: NameWriteJob for its state, and NameWrite and NameWriteClose for its verbs. */
#define SPI_WRITER(name, kind_name, longest_side)                                             \
    const SpiWriter spi_writer = {                                                            \
        .kind = (kind_name),                                                                  \
        .max_side = (longest_side),                                                           \
        .state_size = sizeof(name##WriteJob),                                                 \
        .encode = name##Write,                                                                \
        .close = name##WriteClose,                                                            \
    }

/* The writing entry points, as the interface header describes them. */
SPI_EXPORT int32_t GetSaveFormat(char *buffer, int32_t size);
SPI_EXPORT int32_t EncodePicture(const SpiBitmapInfoHeader *info, const void *bits,
                                 size_t bits_size, uint32_t flags, SpiHandle *file);

#ifdef __cplusplus
}
#endif

#endif
