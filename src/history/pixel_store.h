// Memory for the pixels the canvas history keeps.
//
// The history takes a copy of every stamp's area, and keeps it for a long time, so most of what
// it stores goes into memory the process has never touched. Taking that memory a page at a time,
// as the heap does, costs a page fault per 4 KiB, which on some machines is many times the copy
// itself. The store takes it in chunks of a few MiB whose pages are made in one go (ahead of
// need, when the window gives it idle time), hands out blocks from a chunk's free end, and reuses a chunk once every block in it is
// gone. Since the history drops its oldest steps first, chunks empty out in the order they
// filled, and a history at its budget reuses its own memory instead of asking for more.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

class TPixelStore {
    struct Chunk;

public:
    // A block of pixels, given back to the store when the handle goes.
    class Block {
    public:
        Block() = default;
        Block(Block &&other) noexcept;
        Block &operator=(Block &&other) noexcept;
        Block(const Block &) = delete;
        Block &operator=(const Block &) = delete;
        ~Block();

        uint32_t *Data() const { return data_; }
        uint32_t &operator[](size_t i) const { return data_[i]; }

    private:
        friend class TPixelStore;
        void Release();
        Chunk *chunk_ = nullptr;
        uint32_t *data_ = nullptr;
        size_t pixels_ = 0;
    };

    explicit TPixelStore(size_t chunkBytes = size_t(4) << 20);
    ~TPixelStore();
    TPixelStore(const TPixelStore &) = delete;
    TPixelStore &operator=(const TPixelStore &) = delete;

    // Uninitialised room for this many pixels; throws std::bad_alloc when the system has none.
    Block Allocate(size_t pixels);

    // Makes sure a chunk with every page already made waits beside the current one, so that the
    // next allocation that outgrows the current chunk copies into ready memory instead of
    // taking a page fault for every 4 KiB. Meant for idle time: making a chunk's pages costs
    // many times the copy that later fills them. Returns whether it had to make one; a system
    // out of memory leaves the store as it was, and the next allocation tries again.
    bool PrepareNext();

    // The memory taken from the system and not yet given back, in bytes.
    size_t Footprint() const { return footprint_; }

private:
    void Retire(Chunk *chunk);
    Chunk *NewChunk(size_t pixels);
    void Unmap(Chunk *chunk);

    size_t chunkPixels_;
    size_t footprint_ = 0;
    // The chunk blocks come from now; others stay alive while they hold blocks.
    Chunk *current_ = nullptr;
    // Empty chunks kept for the next ones needed.
    std::vector<Chunk *> spare_;
};
