// The pixel store: blocks that never overlap, and chunks that are reused once emptied.
#include <gtest/gtest.h>

#include <vector>

#include "history/pixel_store.h"
#include "process_support.h"

namespace {

constexpr size_t kChunk = 64 * 1024;

TEST(PixelStore, BlocksHoldTheirOwnPixels)
{
    TPixelStore store(kChunk);
    std::vector<TPixelStore::Block> blocks;
    // Sizes that do not divide the chunk, and one larger than a chunk.
    const size_t sizes[] = {1, 1000, 7000, 16384, 3, 40000, 5};
    for (size_t n : sizes) {
        blocks.push_back(store.Allocate(n));
        for (size_t i = 0; i < n; ++i)
            blocks.back()[i] = uint32_t(blocks.size() * 100000 + i);
    }
    for (size_t b = 0; b < blocks.size(); ++b)
        for (size_t i = 0; i < sizes[b]; ++i)
            ASSERT_EQ(blocks[b][i], uint32_t((b + 1) * 100000 + i)) << "block " << b;
}

TEST(PixelStore, EmptiedChunksAreReusedAndTheRestGivenBack)
{
    TPixelStore store(kChunk);
    auto fill = [&] {
        std::vector<TPixelStore::Block> blocks;
        for (int i = 0; i < 160; ++i)
            blocks.push_back(store.Allocate(1000)); // ten chunks
        return blocks;
    };
    {
        auto blocks = fill();
        EXPECT_GE(store.Footprint(), 9 * kChunk);
        // Oldest first, as the history drops its steps.
        while (!blocks.empty())
            blocks.erase(blocks.begin());
    }
    // The chunk in use and two spares stay; the others went back to the system.
    EXPECT_LE(store.Footprint(), 3 * kChunk);
    const auto again = fill();
    EXPECT_LE(store.Footprint(), 11 * kChunk);

    // A block larger than a chunk is mapped and given back on its own.
    const size_t before = store.Footprint();
    {
        TPixelStore::Block big = store.Allocate(kChunk);
        EXPECT_GE(store.Footprint(), before + 4 * kChunk);
    }
    EXPECT_EQ(store.Footprint(), before);
}

// A chunk made ready beforehand takes the next allocations that outgrow the current one, and
// writing them takes no page fault: the cost of fresh pages is paid at the preparing, not at
// the copy. Preparing again while a chunk waits makes no second one.
TEST(PixelStore, APreparedChunkIsWrittenWithoutPageFaults)
{
    constexpr size_t kBig = size_t(4) << 20;
    TPixelStore store(kBig);
    std::vector<TPixelStore::Block> blocks;
    blocks.reserve(8);
    blocks.push_back(store.Allocate(kBig / 4 - 100)); // the current chunk, nearly full
    EXPECT_TRUE(store.PrepareNext());
    const size_t ready = store.Footprint();
    EXPECT_EQ(ready, 2 * kBig);
    EXPECT_FALSE(store.PrepareNext());
    EXPECT_EQ(store.Footprint(), ready);

    const long before = MinorFaults();
    for (int i = 0; i < 4; ++i) {
        blocks.push_back(store.Allocate(kBig / 16));
        for (size_t p = 0; p < kBig / 16; ++p)
            blocks.back()[p] = uint32_t(p);
    }
    if (kFaultsAreOurs)
        EXPECT_EQ(MinorFaults() - before, 0);
    EXPECT_EQ(store.Footprint(), ready);
    // The waiting chunk went into use, so the next idle moment makes another.
    EXPECT_TRUE(store.PrepareNext());
}

} // namespace
