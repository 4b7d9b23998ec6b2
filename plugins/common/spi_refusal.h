/*
 * Why a module refuses its input. Every refusal names one rule the input broke, and each rule
 * has exactly one result code, so the code the host sees always follows from the reason and
 * the modules cannot drift apart on what a kind of failure is called.
 */
#ifndef KETTO_SPI_REFUSAL_H
#define KETTO_SPI_REFUSAL_H

#include "api/ketto_spi.h"

#ifdef __cplusplus
extern "C" {
#endif

/*
 * Each reason with its short name (the diagnostic tests read) and its result code. The codes
 * say what kind of failure it is: the caller's mistake or ours is SPI_INTERNAL_ERROR, input
 * that cannot be read at all SPI_READ_ERROR, bytes that are not this module's kind
 * SPI_UNKNOWN_FORMAT, a file of its kind that is damaged or cut short SPI_BROKEN_DATA, and a
 * picture that needs more memory than it may have SPI_NO_MEMORY.
 */
#define SPI_REFUSALS(X)                                                                        \
    X(SPI_REFUSED_BAD_ARGUMENTS, "bad arguments", SPI_INTERNAL_ERROR)                          \
    X(SPI_REFUSED_UNEXPECTED_OUTPUT, "unexpected output", SPI_INTERNAL_ERROR)                  \
    X(SPI_REFUSED_HEADER_MISMATCH, "picture disagrees with header", SPI_INTERNAL_ERROR)        \
    X(SPI_REFUSED_LIBRARY_VERSION, "library version", SPI_INTERNAL_ERROR)                      \
    X(SPI_REFUSED_UNKNOWN_INPUT_KIND, "unknown input kind", SPI_NOT_IMPLEMENTED)               \
    X(SPI_REFUSED_UNREADABLE, "unreadable", SPI_READ_ERROR)                                    \
    X(SPI_REFUSED_NOT_MY_SIGNATURE, "not my signature", SPI_UNKNOWN_FORMAT)                    \
    X(SPI_REFUSED_UNSUPPORTED_COLOUR_SPACE, "unsupported colour space", SPI_UNKNOWN_FORMAT)    \
    X(SPI_REFUSED_UNSUPPORTED_KIND, "unsupported kind", SPI_UNKNOWN_FORMAT)                    \
    X(SPI_REFUSED_TRUNCATED, "truncated", SPI_BROKEN_DATA)                                     \
    X(SPI_REFUSED_BAD_DIMENSIONS, "bad dimensions", SPI_BROKEN_DATA)                           \
    X(SPI_REFUSED_BAD_HEADER, "bad header", SPI_BROKEN_DATA)                                   \
    X(SPI_REFUSED_BAD_CONTAINER_SIZE, "bad container size", SPI_BROKEN_DATA)                   \
    X(SPI_REFUSED_BAD_RECORD, "bad record", SPI_BROKEN_DATA)                                   \
    X(SPI_REFUSED_BAD_FRAME, "bad frame", SPI_BROKEN_DATA)                                     \
    X(SPI_REFUSED_NO_FRAME, "no frame", SPI_BROKEN_DATA)                                       \
    X(SPI_REFUSED_BAD_FIRST_FRAME, "bad first frame", SPI_BROKEN_DATA)                         \
    X(SPI_REFUSED_BAD_PIXEL_DATA, "bad pixel data", SPI_BROKEN_DATA)                           \
    X(SPI_REFUSED_BAD_SCAN_DATA, "bad scan data", SPI_BROKEN_DATA)                             \
    X(SPI_REFUSED_TOO_MANY_SCANS, "too many scans", SPI_BROKEN_DATA)                           \
    X(SPI_REFUSED_ROWS_MISSING, "rows missing", SPI_BROKEN_DATA)                               \
    X(SPI_REFUSED_LIBRARY_ERROR, "library error", SPI_BROKEN_DATA)                             \
    X(SPI_REFUSED_TOO_LARGE, "too large", SPI_NO_MEMORY)                                       \
    X(SPI_REFUSED_FRAME_TOO_LARGE, "frame too large", SPI_NO_MEMORY)                           \
    X(SPI_REFUSED_FILE_TOO_LARGE, "file too large", SPI_NO_MEMORY)                             \
    X(SPI_REFUSED_OUT_OF_MEMORY, "out of memory", SPI_NO_MEMORY)                               \
    /* Writing: a picture of a form the module does not write from, rows shorter than the      \
     * header says, and a library that failed on a picture that was fine. */                   \
    X(SPI_REFUSED_UNWRITABLE_FORM, "unwritable form", SPI_UNKNOWN_FORMAT)                      \
    X(SPI_REFUSED_ROWS_SHORT, "rows short", SPI_BROKEN_DATA)                                   \
    X(SPI_REFUSED_ENCODER_FAILED, "encoder failed", SPI_INTERNAL_ERROR)

#define SPI_REFUSAL_ENUMERATOR(id, name, result) id,
typedef enum SpiRefusal {
    SPI_REFUSED_NOTHING = 0, /* the last call refused nothing */
    SPI_REFUSALS(SPI_REFUSAL_ENUMERATOR)
    SPI_REFUSAL_COUNT
} SpiRefusal;
#undef SPI_REFUSAL_ENUMERATOR

/* Records why the call refuses its input and returns the result code the reason implies. */
int32_t SpiRefuse(SpiRefusal reason);

/* Forgets the last call's reason; every reading entry point starts with it. */
void SpiRefusalClear(void);

/* The result code and the short name of a reason; SPI_OK and "" for SPI_REFUSED_NOTHING. */
int32_t SpiRefusalResult(SpiRefusal reason);
const char *SpiRefusalName(SpiRefusal reason);

/*
 * The last call's reason by name, or "" after a call that refused nothing. The host only ever
 * sees the result code; the name is a diagnostic so that tests can show why a file was
 * refused. Every module exports it for tests alone, and the interface header deliberately
 * does not declare it.
 */
SPI_EXPORT const char *SpiLastRefusal(void);

#ifdef __cplusplus
}
#endif

#endif
