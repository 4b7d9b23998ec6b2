// Counts the bytes a program holds through operator new, and the highest count since the last
// reset, so a benchmark can report the peak memory of one operation against the picture it
// makes. The replacement operators below may appear in one source file of a program only.
#pragma once

#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <new>

namespace allocation_peak {

inline std::atomic<size_t> live{0};
inline std::atomic<size_t> peak{0};

// Starts a measurement: the peak becomes what is held now.
inline size_t Reset()
{
    peak = live.load();
    return live.load();
}

inline void *Take(size_t size)
{
    void *p = std::malloc(size ? size : 1);
    if (!p)
        throw std::bad_alloc();
    const size_t now = live += malloc_usable_size(p);
    size_t seen = peak.load();
    while (now > seen && !peak.compare_exchange_weak(seen, now)) {
    }
    return p;
}

inline void Give(void *p)
{
    if (p) {
        live -= malloc_usable_size(p);
        std::free(p);
    }
}

} // namespace allocation_peak

void *operator new(size_t size) { return allocation_peak::Take(size); }
void *operator new[](size_t size) { return allocation_peak::Take(size); }
void operator delete(void *p) noexcept { allocation_peak::Give(p); }
void operator delete[](void *p) noexcept { allocation_peak::Give(p); }
void operator delete(void *p, size_t) noexcept { allocation_peak::Give(p); }
void operator delete[](void *p, size_t) noexcept { allocation_peak::Give(p); }
