#include "history/pixel_store.h"

#include <algorithm>
#include <limits>
#include <new>

#include "platform/memory.h"

struct TPixelStore::Chunk {
    TPixelStore *store;
    uint32_t *base;
    size_t capacity; // pixels
    size_t used = 0; // pixels handed out from the start, live or not
    size_t live = 0; // pixels in blocks still held
    size_t bytes;    // as mapped
};

namespace {

// Empty chunks kept for reuse: enough that a history going up and down around its budget does
// not map and unmap a chunk at every step.
constexpr size_t kSpares = 2;

} // namespace

TPixelStore::Block::Block(Block &&other) noexcept
    : chunk_(other.chunk_), data_(other.data_), pixels_(other.pixels_)
{
    other.chunk_ = nullptr;
    other.data_ = nullptr;
    other.pixels_ = 0;
}

TPixelStore::Block &TPixelStore::Block::operator=(Block &&other) noexcept
{
    if (this != &other) {
        Release();
        chunk_ = other.chunk_;
        data_ = other.data_;
        pixels_ = other.pixels_;
        other.chunk_ = nullptr;
        other.data_ = nullptr;
        other.pixels_ = 0;
    }
    return *this;
}

TPixelStore::Block::~Block() { Release(); }

void TPixelStore::Block::Release()
{
    Chunk *c = chunk_;
    if (!c)
        return;
    chunk_ = nullptr;
    c->live -= pixels_;
    // The newest block given back (a step that changed nothing) makes its room free again.
    if (data_ + pixels_ == c->base + c->used)
        c->used -= pixels_;
    if (c->live == 0) {
        c->used = 0;
        if (c != c->store->current_)
            c->store->Retire(c);
    }
}

TPixelStore::TPixelStore(size_t chunkBytes) : chunkPixels_(std::max<size_t>(chunkBytes / 4, 1)) {}

TPixelStore::~TPixelStore()
{
    // The history gives back every block before its store goes.
    if (current_)
        Unmap(current_);
    for (Chunk *c : spare_)
        Unmap(c);
}

TPixelStore::Block TPixelStore::Allocate(size_t pixels)
{
    Block block;
    if (pixels == 0)
        return block;
    Chunk *chunk;
    if (pixels > chunkPixels_) {
        // A block larger than a chunk gets a mapping of its own, given back with it.
        chunk = NewChunk(pixels);
    } else {
        if (!current_ || current_->capacity - current_->used < pixels) {
            Chunk *next;
            if (!spare_.empty()) {
                next = spare_.back();
                spare_.pop_back();
            } else {
                next = NewChunk(chunkPixels_);
            }
            Chunk *old = current_;
            current_ = next;
            if (old && old->live == 0)
                Retire(old);
        }
        chunk = current_;
    }
    block.chunk_ = chunk;
    block.data_ = chunk->base + chunk->used;
    block.pixels_ = pixels;
    chunk->used += pixels;
    chunk->live += pixels;
    return block;
}

bool TPixelStore::PrepareNext()
{
    if (!spare_.empty())
        return false;
    try {
        spare_.reserve(kSpares);
        spare_.push_back(NewChunk(chunkPixels_));
    } catch (const std::bad_alloc &) {
        return false;
    }
    return true;
}

TPixelStore::Chunk *TPixelStore::NewChunk(size_t pixels)
{
    if (pixels > std::numeric_limits<size_t>::max() / 4)
        throw std::bad_alloc();
    // Every page made before a block is handed out: the copy into it then takes no fault.
    size_t bytes = 0;
    void *memory = AllocateBuffer(pixels * 4, &bytes, TBufferPages::Made);
    if (!memory)
        throw std::bad_alloc();
    Chunk *chunk;
    try {
        chunk = new Chunk{this, static_cast<uint32_t *>(memory), bytes / 4, 0, 0, bytes};
    } catch (...) {
        FreeBuffer(memory, bytes);
        throw;
    }
    footprint_ += bytes;
    return chunk;
}

void TPixelStore::Retire(Chunk *chunk)
{
    if (chunk->capacity == chunkPixels_ && spare_.size() < kSpares) {
        chunk->used = 0;
        spare_.push_back(chunk);
    } else {
        Unmap(chunk);
    }
}

void TPixelStore::Unmap(Chunk *chunk)
{
    FreeBuffer(chunk->base, chunk->bytes);
    footprint_ -= chunk->bytes;
    delete chunk;
}
