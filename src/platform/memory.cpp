#include "platform/memory.h"

#include <cstdint>
#include <cstdlib>
#include <limits>
#include <mutex>
#include <new>
#include <vector>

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

// Makes every page of [base, base + bytes), whichever way the kernel allows: one call where it
// can, else one write to each page. The contents are left undefined, as the caller's are.
void MakePages(void *base, size_t bytes)
{
#ifndef MADV_POPULATE_WRITE
#define MADV_POPULATE_WRITE 23
#endif
    if (::madvise(base, bytes, MADV_POPULATE_WRITE) == 0)
        return;
    auto *bytesAt = static_cast<volatile unsigned char *>(base);
    for (size_t at = 0; at < bytes; at += PageSize())
        bytesAt[at] = 0;
    bytesAt[bytes - 1] = 0;
}

// The freed large buffers kept for reuse, most recently freed first. Few, so a linear search is
// the fastest there is.
struct TKeptBuffers {
    struct Buffer {
        void *base;
        size_t length;
    };
    static constexpr size_t kMostBuffers = 8;
    std::mutex lock;
    std::vector<Buffer> buffers;
    size_t bytes = 0;

    // The kept buffer that fits `length` best without wasting more than a quarter of it.
    void *Take(size_t length, size_t *taken)
    {
        std::lock_guard guard(lock);
        size_t best = buffers.size();
        for (size_t i = 0; i < buffers.size(); ++i)
            if (buffers[i].length >= length && buffers[i].length - length <= length / 4 &&
                (best == buffers.size() || buffers[i].length < buffers[best].length))
                best = i;
        if (best == buffers.size())
            return nullptr;
        void *base = buffers[best].base;
        *taken = buffers[best].length;
        bytes -= *taken;
        buffers.erase(buffers.begin() + std::ptrdiff_t(best));
        return base;
    }

    // Keeps the buffer, giving the oldest kept ones back while there are too many; a buffer
    // larger than all that may be kept goes back at once.
    void Give(void *base, size_t length)
    {
        std::vector<Buffer> unwanted;
        {
            std::lock_guard guard(lock);
            if (length > KeptBufferLimit) {
                unwanted.push_back({base, length});
            } else {
                try {
                    buffers.insert(buffers.begin(), {base, length});
                    bytes += length;
                } catch (const std::bad_alloc &) {
                    unwanted.push_back({base, length});
                }
                while (!buffers.empty() && (bytes > KeptBufferLimit || buffers.size() > kMostBuffers)) {
                    bytes -= buffers.back().length;
                    unwanted.push_back(buffers.back());
                    buffers.pop_back();
                }
            }
        }
        // The system calls wait until the lock is let go, so other threads need not.
        for (const Buffer &b : unwanted)
            ::munmap(b.base, b.length);
    }
};

TKeptBuffers &Kept()
{
    // Never destroyed: bitmaps in static storage may be freed after it would have been.
    static auto *kept = new TKeptBuffers;
    return *kept;
}

} // namespace

void *AllocateBuffer(size_t bytes, size_t *length, TBufferPages pages)
{
    if (bytes == 0)
        return nullptr;
    if (bytes < LargeBufferBytes) {
        void *memory = std::aligned_alloc(64, (bytes + 63) & ~size_t(63));
        if (memory && pages == TBufferPages::Made)
            MakePages(memory, bytes);
        *length = bytes;
        return memory;
    }
    size_t wanted;
    if (!RoundUp(bytes, HugePage, wanted))
        return nullptr;
    void *base = Kept().Take(wanted, length);
    if (!base) {
        base = MapHugePages(wanted, length);
        if (!base)
            return nullptr;
    }
    // A kept buffer may still have pages its earlier user never wrote.
    if (pages == TBufferPages::Made)
        MakePages(base, *length);
    return base;
}

void FreeBuffer(void *buffer, size_t length)
{
    if (!buffer)
        return;
    if (length < LargeBufferBytes)
        std::free(buffer);
    else
        Kept().Give(buffer, length);
}

size_t KeptBufferBytes()
{
    std::lock_guard guard(Kept().lock);
    return Kept().bytes;
}

void ReleaseKeptBuffers()
{
    TKeptBuffers &kept = Kept();
    std::vector<TKeptBuffers::Buffer> all;
    {
        std::lock_guard guard(kept.lock);
        all.swap(kept.buffers);
        kept.bytes = 0;
    }
    for (const auto &b : all)
        ::munmap(b.base, b.length);
}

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
    // A thread's first block would otherwise open a heap of its own. A block that another thread
    // allocated and this one grows (Qt's strings and lists grow in place) then grows into that
    // heap's fresh pages, which the headroom made on this thread does not reach: now and then a
    // press took a page fault there. The program's other threads allocate little, so sharing
    // one heap costs nothing noticeable in waiting for its lock.
    ::mallopt(M_ARENA_MAX, 1);
}

void PrepareHeapHeadroom()
{
    // Written through a volatile pointer, so that the compiler cannot leave out the block that
    // is only written and freed.
    auto *block = static_cast<volatile unsigned char *>(std::malloc(HeapHeadroom));
    if (!block)
        return;
    const size_t page = PageSize();
    for (size_t at = 0; at < HeapHeadroom; at += page)
        block[at] = 0;
    std::free(const_cast<unsigned char *>(block));
}
