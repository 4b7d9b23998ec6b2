// Memory taken from the system in whole pages, outside the heap, and what the system says about
// its memory. The raster image maps large pictures itself and the canvas history keeps its
// pixels in chunks of its own; both come here so that only this floor knows how.
#pragma once

#include <cstddef>

// How the pages of a mapping are to be made.
enum class TMapping {
    // Each page is made at its first write.
    OnFirstWrite,
    // Every page is made at once: one call instead of a fault for each page, for memory that is
    // about to be written from end to end.
    AllAtOnce,
    // Aligned to 2 MiB and a whole number of 2 MiB long, which the kernel may back with huge
    // pages, so that a large picture faults once per 2 MiB instead of once per 4 KiB. Where huge
    // pages are not offered it stays an ordinary mapping.
    HugePages,
};

// Anonymous read-write memory, zero-filled, at least bytes long. Null when the system has none
// (or bytes is 0); otherwise *length is set to the mapped length, which UnmapMemory needs.
void *MapMemory(size_t bytes, TMapping how, size_t *length);
void UnmapMemory(void *base, size_t length);
// Gives the whole pages within [address, address + bytes) back to the system, for memory that
// is read no more before it is freed, private or shared; they read as zeros if touched again.
// Partial pages at either end are kept, so the bytes around the range are never lost.
void ReleasePages(void *address, size_t bytes);

// Large pixel buffers: bitmaps, the picture cache's pictures and the history's chunks.
//
// A buffer of LargeBufferBytes or more is 2 MiB-aligned anonymous memory advised for huge
// pages, so that where the kernel offers them it faults once per 2 MiB instead of once per
// 4 KiB. Freed buffers are not handed back to the system at once: a few of the most recently
// freed ones are kept and given out again to a request of about their size, since a stamp, an
// Open or a history chunk is usually followed by another of the same size, which then finds its
// memory made. Smaller requests come straight from the heap, which reuses them by itself.
inline constexpr size_t LargeBufferBytes = size_t(2) << 20;

// How a buffer's memory is to be when it is handed out.
enum class TBufferPages {
    // Its pages may still have to be made at their first write.
    AsTheyCome,
    // Every page is made already, for memory that is to be written at a moment when a page
    // fault would be felt.
    Made,
};

// Uninitialised memory of at least bytes, at least 64-byte aligned, or null when the system has
// none (or bytes is 0). *length is set to what FreeBuffer needs back.
void *AllocateBuffer(size_t bytes, size_t *length, TBufferPages pages = TBufferPages::AsTheyCome);
void FreeBuffer(void *buffer, size_t length);
// What the freed large buffers kept for reuse hold, in bytes, and their most.
size_t KeptBufferBytes();
inline constexpr size_t KeptBufferLimit = size_t(128) << 20;
// Gives every kept buffer back to the system.
void ReleaseKeptBuffers();

size_t PageSize();
// The machine's physical memory in bytes, or 0 when it cannot be told.
size_t PhysicalMemoryBytes();

// Every stamp allocates and frees pictures of a few hundred kilobytes. By default the C library
// hands such blocks back to the system at once and maps them in afresh at the next stamp, so a
// stamp spent more time in page faults than in decoding. After this call blocks below 64 MiB
// come from the heap, and freed memory stays with the process until 128 MiB lie unused; larger
// pictures, such as a huge canvas, are still mapped and returned on their own. Every thread
// started after the call allocates from the same heap, so it is called before any other thread
// is started.
void KeepFreedMemoryForReuse();

// Once the freed blocks are used up, small blocks come from the top of the heap, and the first
// write to each fresh page there waits for the kernel: now and then a press paid for a page that
// a region or a string had just grown into. Called while the program is idle, after
// KeepFreedMemoryForReuse, this makes the next HeapHeadroom bytes of the heap before anything
// needs them; they stay made, as freed memory is no longer handed back.
inline constexpr size_t HeapHeadroom = size_t(2) << 20;
void PrepareHeapHeadroom();
