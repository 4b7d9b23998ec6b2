#include "platform/memory.h"

#include <cstdint>
#include <limits>

#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

namespace {

constexpr size_t HugePage = size_t(2) << 20;

// Rounds up to a multiple of unit, a power of two; false on overflow.
bool RoundUp(size_t bytes, size_t unit, size_t &rounded)
{
    if (bytes > std::numeric_limits<size_t>::max() - (unit - 1))
        return false;
    rounded = (bytes + unit - 1) & ~(unit - 1);
    return true;
}

void *MapHugePages(size_t bytes, size_t *length)
{
    size_t wanted;
    if (!RoundUp(bytes, HugePage, wanted) || wanted > std::numeric_limits<size_t>::max() - HugePage)
        return nullptr;
    // Map one huge page more than needed, then cut off the ends that lie outside the aligned run.
    void *mapped = ::mmap(nullptr, wanted + HugePage, PROT_READ | PROT_WRITE,
                          MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapped == MAP_FAILED)
        return nullptr;
    const auto start = reinterpret_cast<uintptr_t>(mapped);
    const uintptr_t aligned = (start + HugePage - 1) & ~uintptr_t(HugePage - 1);
    if (aligned > start)
        ::munmap(mapped, aligned - start);
    if (const size_t tail = start + wanted + HugePage - (aligned + wanted); tail > 0)
        ::munmap(reinterpret_cast<void *>(aligned + wanted), tail);
    void *base = reinterpret_cast<void *>(aligned);
    (void)::madvise(base, wanted, MADV_HUGEPAGE);
    *length = wanted;
    return base;
}

} // namespace

void *MapMemory(size_t bytes, TMapping how, size_t *length)
{
    if (bytes == 0)
        return nullptr;
    if (how == TMapping::HugePages)
        return MapHugePages(bytes, length);
    size_t wanted;
    if (!RoundUp(bytes, PageSize(), wanted))
        return nullptr;
    const int populate = how == TMapping::AllAtOnce ? MAP_POPULATE : 0;
    void *base = ::mmap(nullptr, wanted, PROT_READ | PROT_WRITE,
                        MAP_PRIVATE | MAP_ANONYMOUS | populate, -1, 0);
    if (base == MAP_FAILED)
        return nullptr;
    *length = wanted;
    return base;
}

void UnmapMemory(void *base, size_t length)
{
    if (base)
        ::munmap(base, length);
}

void ReleasePages(void *address, size_t bytes)
{
    const uintptr_t page = PageSize();
    const uintptr_t begin = (reinterpret_cast<uintptr_t>(address) + page - 1) / page * page;
    const uintptr_t end = (reinterpret_cast<uintptr_t>(address) + bytes) / page * page;
    // Pages of shared memory stay with the memory however often they are dropped from one
    // mapping, so they are removed from it; private memory, which cannot be, is dropped.
    if (end > begin && ::madvise(reinterpret_cast<void *>(begin), end - begin, MADV_REMOVE) != 0)
        (void)::madvise(reinterpret_cast<void *>(begin), end - begin, MADV_DONTNEED);
}

size_t PageSize()
{
    static const size_t page = [] {
        const long size = ::sysconf(_SC_PAGE_SIZE);
        return size > 0 ? size_t(size) : size_t(4096);
    }();
    return page;
}

size_t PhysicalMemoryBytes()
{
    const long pages = ::sysconf(_SC_PHYS_PAGES);
    const long pageSize = ::sysconf(_SC_PAGE_SIZE);
    if (pages <= 0 || pageSize <= 0)
        return 0;
    return size_t(pages) * size_t(pageSize);
}

void KeepFreedMemoryForReuse()
{
    ::mallopt(M_MMAP_THRESHOLD, 64 << 20);
    ::mallopt(M_TRIM_THRESHOLD, 128 << 20);
}
