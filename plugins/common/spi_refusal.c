#include "common/spi_refusal.h"

#define SPI_REFUSAL_ENTRY(id, name, result) [id] = {name, result},
static const struct {
    const char *name;
    int32_t result;
} spi_refusals[SPI_REFUSAL_COUNT] = {
    [SPI_REFUSED_NOTHING] = {"", SPI_OK},
    SPI_REFUSALS(SPI_REFUSAL_ENTRY)
};
#undef SPI_REFUSAL_ENTRY

/* A plain variable, not a thread-local one: the host calls a module from its one user-interface
 * thread, and thread-local storage in a loaded module would make every module depend on the
 * dynamic loader itself. */
static SpiRefusal spi_last_refusal = SPI_REFUSED_NOTHING;

int32_t SpiRefusalResult(SpiRefusal reason)
{
    /* A value outside the list is our own mistake, and must still not read as success. */
    return (unsigned)reason < SPI_REFUSAL_COUNT ? spi_refusals[reason].result
                                                 : SPI_INTERNAL_ERROR;
}

const char *SpiRefusalName(SpiRefusal reason)
{
    return (unsigned)reason < SPI_REFUSAL_COUNT ? spi_refusals[reason].name : "?";
}

int32_t SpiRefuse(SpiRefusal reason)
{
    spi_last_refusal = reason;
    return SpiRefusalResult(reason);
}

void SpiRefusalClear(void)
{
    spi_last_refusal = SPI_REFUSED_NOTHING;
}

/* Exported despite the modules' hidden visibility, for tests to find with dlsym. */
SPI_EXPORT const char *SpiLastRefusal(void)
{
    return SpiRefusalName(spi_last_refusal);
}
