#include <sys/stat.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>

#include "loader_test_support.h"
#include "platform/files.h"
#include "platform/memory_blocks.h"

namespace {

struct WildcardCase {
    const char *name;
    const char *pattern;
    bool matches;
};

TEST(MatchesWildcard, StarQuestionMarkAndCase)
{
    const WildcardCase cases[] = {
        {"gif.spi", "*.spi", true},
        {"GIF.SPI", "*.spi", true},
        {"x.Spi", "*.SPI", true},
        {".spi", "*.spi", true},
        {"gif.spi.bak", "*.spi", false},
        {"gif.sp", "*.spi", false},
        {"a.spi.spi", "*.spi", true},
        {"abc", "a?c", true},
        {"ac", "a?c", false},
        {"\xC3\xA9.spi", "?.spi", true}, // one two-byte character
        {"ab", "?", false},
        {"", "*", true},
        {"", "?", false},
        {"aaaaaaaaaaaaaaaaaaaaaaaaaaaaab", "*a*a*a*a*a*a*a*a*c", false},
    };
    for (const WildcardCase &c : cases)
        EXPECT_EQ(MatchesWildcard(c.name, c.pattern), c.matches) << c.name << " ~ " << c.pattern;
}

TEST(FindFiles, RegularFilesAndLinksToThemInByteOrder)
{
    TempDir dir;
    for (const char *name : {"b.spi", "A.SPI", "c.Spi.txt", ".hidden.spi", "notes.txt"})
        dir.Write(name, {1});
    ASSERT_EQ(mkdir(dir.file("folder.spi").c_str(), 0755), 0);
    ASSERT_EQ(symlink("b.spi", dir.file("link.spi").c_str()), 0);
    ASSERT_EQ(symlink("nowhere", dir.file("dangling.spi").c_str()), 0);
    ASSERT_EQ(symlink("folder.spi", dir.file("dirlink.spi").c_str()), 0);
    ASSERT_EQ(mkfifo(dir.file("pipe.spi").c_str(), 0600), 0);

    EXPECT_EQ(FindFiles(dir.path(), "*.spi"),
              (std::vector<std::string>{".hidden.spi", "A.SPI", "b.spi", "link.spi"}));
}

TEST(FindFiles, UnreadableDirectoryGivesNothingAndRecordsWhy)
{
    SetLastError(0);
    EXPECT_TRUE(FindFiles("/no/such/folder", "*").empty());
    EXPECT_EQ(GetLastError(), static_cast<uint32_t>(ENOENT));
}

TEST(Lopen, OnlyRegularFilesOpenForReadingAtTheStart)
{
    TempDir dir;
    const std::string file = dir.Write("picture.dat", {1, 2, 3});
    ASSERT_EQ(mkfifo(dir.file("pipe").c_str(), 0600), 0);

    const HFILE fd = _lopen(file.c_str(), OF_READ | OF_SHARE_DENY_NONE);
    ASSERT_NE(fd, HFILE_ERROR);
    EXPECT_EQ(lseek(fd, 0, SEEK_CUR), 0);
    EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
    EXPECT_EQ(fcntl(fd, F_GETFL) & O_ACCMODE, O_RDONLY);
    EXPECT_EQ(_lclose(fd), 0);
    EXPECT_FALSE(DescriptorOpen(fd));

    const struct {
        std::string path;
        uint32_t error;
    } refused[] = {{dir.file("missing"), ENOENT}, {dir.path(), EISDIR}, {dir.file("pipe"), EINVAL}};
    for (const auto &r : refused) {
        SetLastError(0);
        EXPECT_EQ(_lopen(r.path.c_str(), OF_READ), HFILE_ERROR) << r.path;
        EXPECT_EQ(GetLastError(), r.error) << r.path;
    }
}

TEST(GlobalBlocks, LockSizeAndFreeOnlyRealBlocks)
{
    HGLOBAL block = SpiBlockAlloc(24);
    // A block is the program's only once taken, and is taken once.
    EXPECT_EQ(GlobalSize(block), 0u);
    ASSERT_TRUE(AdoptBlock(block));
    EXPECT_FALSE(AdoptBlock(block));
    EXPECT_EQ(GlobalSize(block), 24u);
    EXPECT_NE(GlobalLock(block), nullptr);
    EXPECT_FALSE(GlobalUnlock(block));
    EXPECT_EQ(GlobalFree(block), nullptr);

    SetLastError(0);
    EXPECT_EQ(GlobalLock(nullptr), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<uint32_t>(EINVAL));
    EXPECT_EQ(GlobalSize(nullptr), 0u);
    EXPECT_EQ(GlobalFree(nullptr), nullptr);

    // Pointers that are no blocks, in memory that may not be read, across a page's end, or
    // where no block can begin, are refused without a fault.
    const long page = ::sysconf(_SC_PAGESIZE);
    auto *pages = static_cast<char *>(::mmap(nullptr, 2 * size_t(page), PROT_READ | PROT_WRITE,
                                             MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(pages, MAP_FAILED);
    ASSERT_EQ(::mprotect(pages + page, size_t(page), PROT_NONE), 0);
    HGLOBAL real = SpiBlockAlloc(8);
    ASSERT_TRUE(AdoptBlock(real));
    // A static buffer that begins with the marker, and one in readable memory whose recorded
    // size reaches into memory that is not, look like blocks to a check of the marker alone.
    alignas(SpiBlockHeader) static SpiBlockHeader marked[2];
    marked[0].h.magic = SPI_BLOCK_MAGIC;
    marked[0].h.size = sizeof marked[1];
    auto *tail = reinterpret_cast<SpiBlockHeader *>(pages + page - sizeof(SpiBlockHeader));
    tail->h.magic = SPI_BLOCK_MAGIC;
    tail->h.size = 64;
    for (HGLOBAL lie : {HGLOBAL(pages + page), HGLOBAL(pages + page - 16),
                        HGLOBAL(static_cast<char *>(real) + 1), HGLOBAL(marked), HGLOBAL(tail)}) {
        SetLastError(0);
        EXPECT_FALSE(AdoptBlock(lie));
        EXPECT_EQ(GetLastError(), static_cast<uint32_t>(EINVAL));
        EXPECT_EQ(GlobalLock(lie), nullptr);
        EXPECT_EQ(GetLastError(), static_cast<uint32_t>(EINVAL));
        EXPECT_EQ(GlobalSize(lie), 0u);
        EXPECT_FALSE(GlobalUnlock(lie));
        EXPECT_EQ(GlobalFree(lie), nullptr);
    }
    EXPECT_EQ(marked[0].h.magic, SPI_BLOCK_MAGIC);
    EXPECT_EQ(GlobalSize(real), 8u);
    GlobalFree(real);

    // A block that was checked and then freed is no block any more; under the address
    // sanitizer, a check that read it directly would be reported as a use after free.
    HGLOBAL freed = SpiBlockAlloc(16);
    ASSERT_TRUE(AdoptBlock(freed));
    EXPECT_EQ(GlobalSize(freed), 16u);
    GlobalFree(freed);
    EXPECT_EQ(GlobalSize(freed), 0u);
    EXPECT_EQ(GlobalLock(freed), nullptr);
    ::munmap(pages, 2 * size_t(page));
}

} // namespace
