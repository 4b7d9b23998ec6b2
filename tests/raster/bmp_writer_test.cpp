#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "dib_builder.h"
#include "raster/bmp.h"
#include "platform/errors.h"
#include "platform/replace_file.h"
#include "process_support.h"
#include "test_support.h"

namespace fs = std::filesystem;

namespace {

uint32_t U16At(const std::vector<uint8_t> &b, size_t at) { return b[at] | (b[at + 1] << 8); }
uint32_t U32At(const std::vector<uint8_t> &b, size_t at)
{
    return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (uint32_t(b[at + 3]) << 24);
}

// The shared pattern with the alpha byte varied too, so a writer that mixes up rows, columns or
// channels, or writes alpha, shows it.
TBitmap AlphaPattern(int width, int height) { return Pattern(width, height, 1, true); }

// A private folder per test, so "no temporary file is left" can be checked by listing it.
class SaveTest : public ::testing::Test {
protected:
    std::vector<std::string> Listing() const { return FolderListing(folder_); }

    const TempDir dir_;
    const fs::path folder_ = dir_.path();
};

TEST(BmpWriter, FileLayoutFollowsTheSavedFormat)
{
    struct Case {
        int width, height;
        uint32_t rowBytes;
    } cases[] = {{400, 400, 1200}, {401, 3, 1204}, {1, 1, 4}};
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
        const TBitmap picture = AlphaPattern(c.width, c.height);
        const std::vector<uint8_t> file = EncodeBitmapFile(picture);
        const uint32_t imageSize = c.rowBytes * c.height;
        ASSERT_EQ(file.size(), 54 + imageSize);

        EXPECT_EQ(U16At(file, 0), 0x4D42u);
        EXPECT_EQ(U32At(file, 2), file.size());
        EXPECT_EQ(U32At(file, 6), 0u);
        EXPECT_EQ(U32At(file, 10), 54u);
        const uint32_t info[] = {U32At(file, 14), U32At(file, 18), U32At(file, 22),
                                 U16At(file, 26), U16At(file, 28), U32At(file, 30),
                                 U32At(file, 34), U32At(file, 38), U32At(file, 42),
                                 U32At(file, 46), U32At(file, 50)};
        EXPECT_THAT(info, ::testing::ElementsAre(40u, uint32_t(c.width), uint32_t(c.height), 1u,
                                                 24u, 0u, imageSize, 0u, 0u, 0u, 0u));

        // Rows run from the bottom up, blue, green, red, and their padding is zero.
        for (int scan = 0; scan < c.height; ++scan) {
            const size_t row = 54 + size_t(scan) * c.rowBytes;
            const int y = c.height - 1 - scan;
            for (int x : {0, c.width - 1}) {
                const uint32_t p = picture.ScanLine(y)[x];
                EXPECT_EQ(file[row + 3 * x], p & 0xFF);
                EXPECT_EQ(file[row + 3 * x + 1], (p >> 8) & 0xFF);
                EXPECT_EQ(file[row + 3 * x + 2], (p >> 16) & 0xFF);
            }
            for (size_t pad = 3 * size_t(c.width); pad < c.rowBytes; ++pad)
                EXPECT_EQ(file[row + pad], 0) << "padding of row " << scan;
        }
    }
}

TEST(BmpWriter, EncodedFileReadsBackToTheSamePicture)
{
    for (int width : {1, 2, 3, 4, 5, 401}) {
        const TBitmap picture = AlphaPattern(width, 7);
        TBitmap back;
        LoadBitmapBytes(back, EncodeBitmapFile(picture));
        ASSERT_EQ(back.Width(), width);
        EXPECT_EQ(Rgb(back), Rgb(picture)) << "width " << width;
    }
}

TEST_F(SaveTest, SaveReplacesTheFileAndLeavesNothingElse)
{
    const fs::path file = folder_ / "canvas.bmp";
    SaveBitmapFile(AlphaPattern(5, 4), file.string());
    AlphaPattern(3, 9).SaveToFile(file.string());

    TBitmap back;
    back.LoadFromFile(file.string());
    EXPECT_EQ(back.Width(), 3);
    EXPECT_EQ(Rgb(back), Rgb(AlphaPattern(3, 9)));
    EXPECT_THAT(Listing(), ::testing::ElementsAre("canvas.bmp"));
}

TEST_F(SaveTest, KeepsTheOldFilesPermissionsAndGivesANewFileTheUsualOnes)
{
    const fs::path old = folder_ / "old.bmp", fresh = folder_ / "new.bmp";
    WriteBytes(old, {1, 2, 3});
    ::chmod(old.c_str(), 0604);
    const mode_t mask = ::umask(027);
    SaveBitmapFile(AlphaPattern(2, 2), old.string());
    SaveBitmapFile(AlphaPattern(2, 2), fresh.string());
    ::umask(mask);

    struct stat st;
    ASSERT_EQ(::stat(old.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0604u);
    ASSERT_EQ(::stat(fresh.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
}

TEST_F(SaveTest, SavingThroughALinkReplacesTheFileItNames)
{
    const fs::path real = folder_ / "real.bmp", link = folder_ / "link.bmp";
    WriteBytes(real, {1, 2, 3});
    fs::create_symlink("real.bmp", link);
    SaveBitmapFile(AlphaPattern(2, 3), link.string());

    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(ReadBytes(real), EncodeBitmapFile(AlphaPattern(2, 3)));
    EXPECT_THAT(Listing(), ::testing::ElementsAre("link.bmp", "real.bmp"));
}

TEST_F(SaveTest, FileThatCannotBeCreatedRaisesTheCreateError)
{
    const std::string names[] = {
        "/nonexistent-ketto-folder/canvas.bmp",
        "/proc/ketto-canvas.bmp", // refused even to root
        folder_.string(),         // a folder, not a file
        "",
    };
    for (const std::string &name : names) {
        SCOPED_TRACE(name);
        try {
            SaveBitmapFile(AlphaPattern(2, 2), name);
            ADD_FAILURE() << "no error";
        } catch (const EFCreateError &e) {
            EXPECT_EQ(e.Message(), "ﾌｧｲﾙ " + name + " を作成できません");
        }
    }
    EXPECT_THAT(Listing(), ::testing::IsEmpty());
}

// A save that the file size limit cuts short. The limit is set in a child process, where the
// write also raises SIGXFSZ, which would end the child if the writer did not hold it off; the
// child reports by its exit code what it caught.
TEST_F(SaveTest, WriteCutShortKeepsTheOldFileWholeAndLeavesNoTemporary)
{
    const fs::path file = folder_ / "canvas.bmp";
    std::vector<uint8_t> old(3000);
    for (size_t i = 0; i < old.size(); ++i)
        old[i] = static_cast<uint8_t>(i * 31 + 7);
    WriteBytes(file, old);

    enum { WriteErrorCaught = 10, OtherError = 11, NoError = 12, WrongMessage = 13 };
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        const rlimit limit{4096, 4096};
        ::setrlimit(RLIMIT_FSIZE, &limit);
        int code = NoError;
        try {
            SaveBitmapFile(AlphaPattern(100, 100), file.string()); // 30054 bytes
        } catch (const EWriteError &e) {
            code = e.Message() == "ｽﾄﾘｰﾑへの書き込みｴﾗｰ\nﾌｧｲﾙ " + file.string() + " は元のままです"
                       ? WriteErrorCaught
                       : WrongMessage;
        } catch (...) {
            code = OtherError;
        }
        ::_exit(code);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << "the child was ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), WriteErrorCaught);
    EXPECT_EQ(ReadBytes(file), old);
    EXPECT_THAT(Listing(), ::testing::ElementsAre("canvas.bmp"));
}

// Saving over a file the user may not write is refused, even though the folder would let a
// rename replace it. A child process does it as an ordinary user (root may write anything,
// as the platform lets it), in a folder that user may write to.
TEST_F(SaveTest, ReadOnlyFileIsRefusedAndLeftAlone)
{
    const fs::path file = folder_ / "canvas.bmp";
    const std::vector<uint8_t> old = {'B', 'M', 1, 2, 3};
    WriteBytes(file, old);
    ::chmod(file.c_str(), 0444);
    ::chmod(folder_.c_str(), 0777);

    enum { CreateErrorCaught = 10, OtherError = 11, NoError = 12 };
    const int code = ExitCodeAsOrdinaryUser([&] {
        try {
            SaveBitmapFile(Pattern(2, 2), file.string());
        } catch (const EFCreateError &e) {
            return e.Message() == "ﾌｧｲﾙ " + file.string() + " を作成できません" ? CreateErrorCaught
                                                                                   : OtherError;
        } catch (...) {
            return OtherError;
        }
        return NoError;
    });
    ASSERT_GE(code, 0) << "the child did not end on its own";
    EXPECT_EQ(code, CreateErrorCaught);
    EXPECT_EQ(ReadBytes(file), old);
    EXPECT_THAT(Listing(), ::testing::ElementsAre("canvas.bmp"));
}

TEST_F(SaveTest, EveryHardLinkShowsTheNewPicture)
{
    const fs::path file = folder_ / "canvas.bmp", other = folder_ / "other.bmp";
    WriteBytes(file, std::vector<uint8_t>(100000, 7)); // longer than the new file
    fs::create_hard_link(file, other);
    ::chmod(file.c_str(), 0640);
    SaveBitmapFile(Pattern(3, 2), file.string());

    const std::vector<uint8_t> expected = EncodeBitmapFile(Pattern(3, 2));
    EXPECT_EQ(ReadBytes(file), expected);
    EXPECT_EQ(ReadBytes(other), expected);
    EXPECT_EQ(fs::hard_link_count(file), 2u);
    struct stat st;
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_THAT(Listing(), ::testing::ElementsAre("canvas.bmp", "other.bmp"));
}

// A save killed while it writes, over an old file or as a first save, leaves the folder as it
// was: the new contents have no name until they are complete.
TEST_F(SaveTest, SaveKilledWhileWritingLeavesTheFolderAsItWas)
{
    const int probe = ::open(folder_.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (probe < 0)
        GTEST_SKIP() << "this file system has no unnamed temporary files";
    ::close(probe);
    const fs::path file = folder_ / "canvas.bmp";
    const std::vector<uint8_t> old = {'B', 'M', 9, 9, 9};
    for (bool existing : {true, false}) {
        SCOPED_TRACE(existing ? "over an old file" : "first save");
        fs::remove(file);
        if (existing)
            WriteBytes(file, old);
        int ready[2];
        ASSERT_EQ(::pipe(ready), 0);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::close(ready[0]);
            ReplaceFile(file.string(), [&](int fd) {
                const std::vector<uint8_t> half(5000, 1);
                (void)!WriteAll(fd, half.data(), half.size());
                (void)!::write(ready[1], "w", 1);
                ::pause();
                return true;
            });
            ::_exit(0);
        }
        ::close(ready[1]);
        char c;
        ASSERT_EQ(::read(ready[0], &c, 1), 1);
        ::close(ready[0]);
        ::kill(child, SIGKILL);
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFSIGNALED(status));
        if (existing) {
            EXPECT_EQ(ReadBytes(file), old);
            EXPECT_THAT(Listing(), ::testing::ElementsAre("canvas.bmp"));
        } else {
            EXPECT_THAT(Listing(), ::testing::IsEmpty());
        }
    }
}

} // namespace
