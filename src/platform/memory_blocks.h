// The registry of the memory blocks plug-in modules hand over. A failure records its code in the
// last-error value (files.h): EINVAL for a handle that is not a block the program holds.
#pragma once

#include <cstddef>

#include "api/ketto_spi.h"

using HGLOBAL = SpiHandle;

// Memory blocks made by SpiBlockAlloc, as plug-ins hand them over. The program holds a block
// from AdoptBlock, called on every handle a module hands over, until GlobalFree. The other
// functions act only on blocks held so: any other handle (null, never a block, freed, or
// wherever it points, even into memory that may not be read) locks to null with EINVAL
// recorded, has size 0 and is freed as a no-op, and its memory is never read or written.
//
// Takes a handle a module handed over. False for null, which is no block; false, with EINVAL
// recorded and the handle left untouched, when it is not a block the module made: memory that may not be read, no block
// marker, a size reaching past readable memory, an address inside a loaded program or module
// (a static buffer that merely begins with the marker), or a block the program already holds
// (handed over twice, it would be freed twice).
bool AdoptBlock(HGLOBAL block);
// Lets AdoptBlock read a handle that lies in the heap's break area directly instead of through
// the kernel. Only for a process in which no other thread can shrink the heap while a handle is
// taken (the decoder helper, which takes blocks between module calls); for a handle elsewhere
// nothing changes.
void ReadHeapDirectly();
void *GlobalLock(HGLOBAL block);
// True while the block is still locked by someone else.
bool GlobalUnlock(HGLOBAL block);
// Returns null, meaning the handle is now gone.
HGLOBAL GlobalFree(HGLOBAL block);
size_t GlobalSize(HGLOBAL block);
