/*
 * The picture's bytes, from a file or from the caller's memory, read the ways the decoders
 * want them: as a stream in chunks, at a position, or whole in one piece.
 */
#ifndef KETTO_SPI_INPUT_H
#define KETTO_SPI_INPUT_H

#include "api/ketto_spi.h"

#ifdef __cplusplus
extern "C" {
#endif

/* How many bytes are read from a file at a time. A fuzzing build makes it tiny so that the
 * decoders meet chunk boundaries in every input. */
#ifndef SPI_READ_CHUNK
#define SPI_READ_CHUNK 65536
#endif

/*
 * File input is streamed in chunks as the decoder asks for them, so that reading a picture's
 * size stops after its header and a whole picture needs no second copy of the file in memory.
 */
typedef struct SpiInput {
    const uint8_t *next;   /* the bytes of the current chunk not yet handed out */
    size_t avail;
    int fd;                /* -1 for memory input */
    int at_end;
    uint8_t *buffer;       /* the chunk buffer of file input */
    size_t chunk;          /* its size */
    const uint8_t *memory; /* memory input's first byte, or null for file input */
    uint64_t origin;       /* where in the file the input starts */
    uint64_t size;         /* the input's length: to the file's end when it was opened */
    uint8_t *whole;        /* the start of file input read in one piece, see SpiInputPrefix */
    size_t whole_size;
} SpiInput;

/* Opens the input that an entry point's first three arguments describe: with flags
 * SPI_INPUT_FILE, the file named by path, starting offset bytes in; with SPI_INPUT_MEMORY,
 * offset bytes at the address path. Returns SPI_OK, or a refusal with nothing to close. */
int32_t SpiInputOpen(SpiInput *input, const char *path, intptr_t offset, uint32_t flags);
/* Safe on an input whose opening failed. */
void SpiInputClose(SpiInput *input);

/* Points *data at the next bytes of the stream, at most max of them, and returns how many;
 * 0 at the end of the input or when the file cannot be read. The bytes stay valid until the
 * next call. */
size_t SpiInputNext(SpiInput *input, const uint8_t **data, size_t max);

/* Copies the next size bytes of the stream into dest; returns fewer only at the end. */
size_t SpiInputRead(SpiInput *input, void *dest, size_t size);

/* Copies the stream's next size bytes into dest without handing them out, so that the next
 * read gets them again; returns fewer only at the end. At most SPI_READ_CHUNK bytes. */
size_t SpiInputPeek(SpiInput *input, void *dest, size_t size);

/* Copies size bytes from the given position of the input, counted from its start, without
 * moving the stream; returns fewer only at the end. */
size_t SpiInputReadAt(const SpiInput *input, uint64_t position, void *dest, size_t size);

/*
 * Points *data at the input's first size bytes in one piece and sets *got to how many there
 * are, fewer only at the end. Memory input lends its own bytes; file input is read on from the
 * stream into memory that the input keeps until it is closed, and a later, longer prefix
 * extends it, so a decoder that takes its input this way reads nothing else of the stream.
 * Returns SPI_OK, or a refusal when the memory cannot be had.
 */
int32_t SpiInputPrefix(SpiInput *input, size_t size, const uint8_t **data, size_t *got);

/* Reads the first size bytes of the file behind a descriptor without moving its offset.
 * Non-zero when all of them were there. */
int SpiReadSignature(intptr_t fd, uint8_t *dest, size_t size);

#ifdef __cplusplus
}
#endif

#endif
