#include "platform/memory_blocks.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <unordered_set>

#include "platform/files.h"

namespace {

// Copies `size` bytes from `address` in this process without touching them directly, so memory
// that is not mapped or may not be read gives false instead of a fault. The kernel does the
// reading; where process_vm_readv is not allowed, a write into a pipe does the same.
// The start of the heap's break area when ReadHeapDirectly was called, else 0.
std::atomic<uintptr_t> directHeapStart{0};

bool ReadOwnMemory(const void *address, void *copy, size_t size)
{
    // The break area is mapped whole from its start to the current break, so bytes within it can
    // be read without the kernel's help, which costs two system calls a block otherwise.
    if (const uintptr_t start = directHeapStart.load(std::memory_order_relaxed)) {
        const uintptr_t from = reinterpret_cast<uintptr_t>(address);
        const uintptr_t end = reinterpret_cast<uintptr_t>(::sbrk(0));
        if (from >= start && from <= end && size <= end - from) {
            std::memcpy(copy, address, size);
            return true;
        }
    }
    iovec local{copy, size};
    iovec remote{const_cast<void *>(address), size};
    const ssize_t n = ::process_vm_readv(::getpid(), &local, 1, &remote, 1, 0);
    if (n >= 0 || (errno != ENOSYS && errno != EPERM))
        return n == static_cast<ssize_t>(size);
    int pipe[2];
    if (::pipe2(pipe, O_CLOEXEC) != 0)
        return false;
    const bool readable = ::write(pipe[1], address, size) == static_cast<ssize_t>(size) &&
                          ::read(pipe[0], copy, size) == static_cast<ssize_t>(size);
    ::close(pipe[0]);
    ::close(pipe[1]);
    return readable;
}

// The blocks the program holds: those a module handed over and AdoptBlock took, until
// GlobalFree frees them. The block functions act on these alone and refuse any other handle
// without reading a byte of it, so a handle that was never a block, or no longer is (freed, or
// handed over twice), is never freed. Blocks may be taken and freed on different threads.
std::mutex liveBlocksMutex;
std::unordered_set<HGLOBAL> liveBlocks;

bool IsLive(HGLOBAL handle)
{
    if (!handle)
        return false;
    const std::lock_guard lock(liveBlocksMutex);
    return liveBlocks.contains(handle);
}

// True when the address lies in the image of a loaded program or module: its code, or data
// such as a static buffer. No block is ever there, since blocks come from the heap.
bool InLoadedImage(const void *address)
{
    Dl_info info;
    return ::dladdr(address, &info) != 0;
}

} // namespace

void ReadHeapDirectly()
{
    // The kernel records where the break area began as the 47th field of the process's status
    // line; the fields after the program's name, which may hold anything, are counted from its
    // closing parenthesis.
    uintptr_t start = 0;
    if (FILE *stat = std::fopen("/proc/self/stat", "re")) {
        char line[1024];
        const size_t n = std::fread(line, 1, sizeof line - 1, stat);
        std::fclose(stat);
        line[n] = '\0';
        if (const char *field = std::strrchr(line, ')')) {
            // The parenthesis ends field 2; field 3 follows it.
            int number = 2;
            for (const char *at = field + 1; *at && number < 47; ++at)
                if (*at == ' ' && at[1] != ' ' && at[1] != '\0' && ++number == 47)
                    start = static_cast<uintptr_t>(std::strtoull(at + 1, nullptr, 10));
        }
    }
    // Without it, what lies above the current break is still known to be the heap's.
    if (start == 0)
        start = reinterpret_cast<uintptr_t>(::sbrk(0));
    directHeapStart.store(start, std::memory_order_relaxed);
}

bool AdoptBlock(HGLOBAL block)
{
    // The header is read through the kernel, so a handle into memory that may not be read is
    // refused instead of faulting; the last byte the block claims must be readable too, so the
    // size it records is not taken on trust.
    if (!block)
        return false;
    SpiBlockHeader header;
    char last;
    const bool isBlock =
        reinterpret_cast<uintptr_t>(block) % alignof(SpiBlockHeader) == 0 && !IsLive(block) &&
        ReadOwnMemory(block, &header, sizeof header) && header.h.magic == SPI_BLOCK_MAGIC &&
        header.h.size <= SIZE_MAX - sizeof header - reinterpret_cast<uintptr_t>(block) &&
        (header.h.size == 0 ||
         ReadOwnMemory(static_cast<const char *>(block) + sizeof header + header.h.size - 1, &last, 1)) &&
        !InLoadedImage(block);
    if (!isBlock) {
        SetLastError(EINVAL);
        return false;
    }
    const std::lock_guard lock(liveBlocksMutex);
    return liveBlocks.insert(block).second;
}

void *GlobalLock(HGLOBAL block)
{
    if (!IsLive(block)) {
        SetLastError(EINVAL);
        return nullptr;
    }
    return SpiBlockLock(block);
}

bool GlobalUnlock(HGLOBAL block)
{
    return IsLive(block) && SpiBlockUnlock(block) != 0;
}

HGLOBAL GlobalFree(HGLOBAL block)
{
    bool live = false;
    if (block) {
        const std::lock_guard lock(liveBlocksMutex);
        live = liveBlocks.erase(block) == 1;
    }
    if (live)
        SpiBlockFree(block);
    return nullptr;
}

size_t GlobalSize(HGLOBAL block)
{
    return IsLive(block) ? SpiBlockSize(block) : 0;
}
