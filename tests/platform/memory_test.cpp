// The large-buffer allocator: huge-page alignment, reuse of freed buffers by size, its bound,
// memory handed out with its pages made, and the heap made ahead of its use.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "platform/memory.h"
#include "process_support.h"

namespace {

constexpr size_t MiB = size_t(1) << 20;

struct Buffer {
    void *base = nullptr;
    size_t length = 0;
};

Buffer Take(size_t bytes, TBufferPages pages = TBufferPages::AsTheyCome)
{
    Buffer b;
    b.base = AllocateBuffer(bytes, &b.length, pages);
    return b;
}

TEST(LargeBuffers, AreHugePageAlignedAndReusedByTheirSize)
{
    ReleaseKeptBuffers();
    const Buffer first = Take(61 * MiB + 5);
    ASSERT_NE(first.base, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(first.base) % (2 * MiB), 0u);
    EXPECT_EQ(first.length, 62 * MiB);
    std::memset(first.base, 0x5A, 61 * MiB + 5);
    FreeBuffer(first.base, first.length);
    EXPECT_EQ(KeptBufferBytes(), 62 * MiB);

    // Too small a request for it leaves it kept rather than waste most of it.
    const Buffer small = Take(8 * MiB);
    EXPECT_NE(small.base, first.base);
    // The same size again, or one a little smaller, gets it back.
    const Buffer again = Take(60 * MiB);
    EXPECT_EQ(again.base, first.base);
    EXPECT_EQ(again.length, first.length);
    EXPECT_EQ(KeptBufferBytes(), 0u);
    FreeBuffer(small.base, small.length);
    FreeBuffer(again.base, again.length);
    ReleaseKeptBuffers();
    EXPECT_EQ(KeptBufferBytes(), 0u);
}

TEST(LargeBuffers, KeepNoMoreThanTheirLimit)
{
    ReleaseKeptBuffers();
    std::vector<Buffer> buffers;
    for (int i = 0; i < 12; ++i)
        buffers.push_back(Take(30 * MiB));
    const Buffer huge = Take(KeptBufferLimit + 2 * MiB);
    for (const Buffer &b : buffers) {
        ASSERT_NE(b.base, nullptr);
        FreeBuffer(b.base, b.length);
        EXPECT_LE(KeptBufferBytes(), KeptBufferLimit);
    }
    // The most recently freed are the ones kept.
    const Buffer reused = Take(30 * MiB);
    EXPECT_EQ(reused.base, buffers.back().base);
    FreeBuffer(reused.base, reused.length);
    // One larger than the whole limit goes back to the system at once, taking nothing kept.
    const size_t before = KeptBufferBytes();
    FreeBuffer(huge.base, huge.length);
    EXPECT_EQ(KeptBufferBytes(), before);
    ReleaseKeptBuffers();
}

// Memory asked for with its pages made takes no page fault at its first write, fresh or
// reused, large or small.
TEST(LargeBuffers, MadePagesTakeNoFaultWhenWritten)
{
    ReleaseKeptBuffers();
    for (const size_t bytes : {4 * MiB, 4 * MiB, 300 * size_t(1024)}) {
        SCOPED_TRACE(bytes);
        const Buffer b = Take(bytes, TBufferPages::Made);
        ASSERT_NE(b.base, nullptr);
        const long before = MinorFaults();
        std::memset(b.base, 0x33, bytes);
        if (kFaultsAreOurs) {
            EXPECT_EQ(MinorFaults() - before, 0);
        }
        FreeBuffer(b.base, b.length);
    }
    ReleaseKeptBuffers();
}

TEST(HeapHeadroom, SmallBlocksTakeNoFaultOnceMade)
{
    if (!kFaultsAreOurs)
        GTEST_SKIP() << "the sanitizer's own pages fault";
    KeepFreedMemoryForReuse();
    PrepareHeapHeadroom();
    // Blocks of the size a region or a file name grows to, filling half of what was made.
    constexpr size_t kBlock = 1000;
    std::vector<void *> blocks;
    blocks.reserve(HeapHeadroom / 2 / kBlock);
    const long before = MinorFaults();
    while (blocks.size() < blocks.capacity()) {
        void *block = std::malloc(kBlock);
        ASSERT_NE(block, nullptr);
        std::memset(block, 0x44, kBlock);
        blocks.push_back(block);
    }
    const long faults = MinorFaults() - before;
    for (void *block : blocks)
        std::free(block);
    EXPECT_EQ(faults, 0);
}

TEST(HeapHeadroom, BlockFromAnotherThreadGrowsIntoMadePages)
{
    if (!kFaultsAreOurs)
        GTEST_SKIP() << "the sanitizer's own pages fault";
    KeepFreedMemoryForReuse();
    // A block allocated on another thread, as the toolkit's threads hand over strings and
    // events, and grown here, as a string is appended to.
    void *block = nullptr;
    std::thread([&block] { block = std::malloc(64); }).join();
    ASSERT_NE(block, nullptr);
    PrepareHeapHeadroom();
    const long before = MinorFaults();
    for (size_t size = 4096; size <= HeapHeadroom / 2; size += 4096) {
        void *grown = std::realloc(block, size);
        ASSERT_NE(grown, nullptr);
        block = grown;
        static_cast<unsigned char *>(block)[size - 1] = 1;
    }
    const long faults = MinorFaults() - before;
    std::free(block);
    EXPECT_EQ(faults, 0);
}

} // namespace
