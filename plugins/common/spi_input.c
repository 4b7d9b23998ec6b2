#define _GNU_SOURCE
#include "common/spi_input.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/spi_refusal.h"

int32_t SpiInputOpen(SpiInput *input, const char *path, intptr_t offset, uint32_t flags)
{
    memset(input, 0, sizeof *input);
    input->fd = -1;
    if (!path || offset < 0)
        return SpiRefuse(SPI_REFUSED_UNREADABLE);

    if (flags == SPI_INPUT_MEMORY) {
        input->next = input->memory = (const uint8_t *)path;
        input->avail = (size_t)offset;
        input->size = (uint64_t)offset;
        input->at_end = 1;
        return SPI_OK;
    }
    if (flags != SPI_INPUT_FILE)
        return SpiRefuse(SPI_REFUSED_UNKNOWN_INPUT_KIND);

    /* O_NONBLOCK keeps the open itself from waiting on a FIFO; only regular files are read,
     * since a device or a pipe could feed the decoder for ever. */
    int fd = open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0)
        return SpiRefuse(SPI_REFUSED_UNREADABLE);
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) ||
        (offset > 0 && lseek(fd, (off_t)offset, SEEK_SET) != (off_t)offset)) {
        close(fd);
        return SpiRefuse(SPI_REFUSED_UNREADABLE);
    }
    /* An offset past the end leaves an empty input, as an empty file is. */
    input->origin = (uint64_t)offset;
    input->size = st.st_size > offset ? (uint64_t)(st.st_size - offset) : 0;
    /* A small file needs no more buffer than it has bytes; the one spare byte lets the first
     * read take the whole file even when it has just grown a little. */
    size_t chunk = SPI_READ_CHUNK;
    if (input->size < (uint64_t)chunk)
        chunk = (size_t)input->size + 1;
    input->buffer = (uint8_t *)malloc(chunk);
    if (!input->buffer) {
        close(fd);
        return SpiRefuse(SPI_REFUSED_OUT_OF_MEMORY);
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
    free(input->whole);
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

size_t SpiInputPeek(SpiInput *input, void *dest, size_t size)
{
    if (input->fd >= 0 && input->avail < size && !input->at_end) {
        /* What is left of the chunk moves to the front, and the file is read on behind it. */
        if (input->avail > 0 && input->next != input->buffer)
            memmove(input->buffer, input->next, input->avail);
        input->next = input->buffer;
        while (input->avail < size && input->avail < input->chunk) {
            ssize_t got = read(input->fd, input->buffer + input->avail, input->chunk - input->avail);
            if (got < 0 && errno == EINTR)
                continue;
            if (got <= 0) {
                input->at_end = 1;
                break;
            }
            input->avail += (size_t)got;
        }
    }
    const size_t n = input->avail < size ? input->avail : size;
    if (n > 0)
        memcpy(dest, input->next, n);
    return n;
}

/* Reads from an absolute place in a file, carrying on through short reads; returns fewer
 * bytes only at the file's end or on an error, which ends the input as the stream does. */
static size_t SpiPreadAll(int fd, void *dest, size_t size, uint64_t position)
{
    size_t done = 0;
    while (done < size) {
        ssize_t got = pread(fd, (uint8_t *)dest + done, size - done, (off_t)(position + done));
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        done += (size_t)got;
    }
    return done;
}

size_t SpiInputReadAt(const SpiInput *input, uint64_t position, void *dest, size_t size)
{
    if (input->memory) {
        if (position >= input->size)
            return 0;
        const uint64_t left = input->size - position;
        const size_t n = (uint64_t)size < left ? size : (size_t)left;
        memcpy(dest, input->memory + position, n);
        return n;
    }
    if (input->fd < 0 || position > UINT64_MAX - input->origin)
        return 0;
    return SpiPreadAll(input->fd, dest, size, input->origin + position);
}

int32_t SpiInputPrefix(SpiInput *input, size_t size, const uint8_t **data, size_t *got)
{
    if (input->memory) {
        *data = input->memory;
        *got = (uint64_t)size < input->size ? size : (size_t)input->size;
        return SPI_OK;
    }
    if (size > input->whole_size) {
        /* Never more than the file had when it was opened, so that a lying length in a
         * header cannot make us allocate what the file does not hold. */
        const size_t want = (uint64_t)size < input->size ? size : (size_t)input->size;
        if (want > input->whole_size) {
            uint8_t *grown = (uint8_t *)realloc(input->whole, want);
            if (!grown)
                return SpiRefuse(SPI_REFUSED_OUT_OF_MEMORY);
            input->whole = grown;
            input->whole_size +=
                SpiInputRead(input, grown + input->whole_size, want - input->whole_size);
        }
    }
    *data = input->whole;
    *got = size < input->whole_size ? size : input->whole_size;
    return SPI_OK;
}

int SpiReadSignature(intptr_t fd, uint8_t *dest, size_t size)
{
    if (fd < 0 || fd > INT_MAX)
        return 0;
    return SpiPreadAll((int)fd, dest, size, 0) == size;
}
