// The recovery copy's files: written durably, held by the running program, found after a run
// that did not end cleanly, and removed when no longer needed.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <fcntl.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/recovery_file.h"
#include "platform/replace_file.h"
#include "test_support.h"

namespace fs = std::filesystem;

namespace {

TRecoveryWriter Bytes(const std::string &text)
{
    return [text](int fd) { return WriteAll(fd, text.data(), text.size()); };
}

std::string Contents(const fs::path &path)
{
    const std::vector<uint8_t> bytes = ReadBytes(path);
    return std::string(bytes.begin(), bytes.end());
}

class RecoveryFileTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(::setenv("XDG_STATE_HOME", (fs::path(dir_.path()) / "state").c_str(), 1), 0); }
    void TearDown() override { ::unsetenv("XDG_STATE_HOME"); }

    std::vector<std::string> Listing() const { return FolderListing(folder_); }

    // A run that writes a copy and is then gone without ending cleanly: its process exits
    // without running any destructor, as a kill would leave it. Answers the copy's path.
    std::string KilledRun(const std::string &text, std::function<void(const std::string &)> before = {})
    {
        int pipe[2];
        EXPECT_EQ(::pipe(pipe), 0);
        const pid_t child = ::fork();
        if (child == 0) {
            ::close(pipe[0]);
            auto *file = new TRecoveryFile; // never destroyed, as by a kill
            if (!file->Write(Bytes(text)))
                ::_exit(1);
            if (before)
                before(file->Path());
            (void)!::write(pipe[1], file->Path().data(), file->Path().size());
            ::_exit(0);
        }
        ::close(pipe[1]);
        std::string path;
        char buffer[512];
        for (ssize_t n; (n = ::read(pipe[0], buffer, sizeof buffer)) > 0;)
            path.append(buffer, size_t(n));
        ::close(pipe[0]);
        int status = 0;
        EXPECT_EQ(::waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        return path;
    }

    const TempDir dir_;
    const fs::path folder_ = fs::path(dir_.path()) / "state" / "ketto";
};

TEST_F(RecoveryFileTest, WritesReplacesAndRemovesWithoutStrayFiles)
{
    {
        TRecoveryFile file;
        EXPECT_FALSE(file.Exists());
        EXPECT_TRUE(Listing().empty()) << "nothing is made before the first write";
        ASSERT_TRUE(file.Write(Bytes("first")));
        EXPECT_EQ(fs::path(file.Path()).parent_path(), folder_);
        EXPECT_EQ(Contents(file.Path()), "first");
        ASSERT_TRUE(file.Write(Bytes("second")));
        EXPECT_EQ(Contents(file.Path()), "second");
        EXPECT_EQ(Listing().size(), 2u) << "the copy and its lock file, no temporary file";

        // A write that fails leaves the copy before it whole, and nothing else.
        EXPECT_FALSE(file.Write([](int fd) { return WriteAll(fd, "tor", 3) && false; }));
        EXPECT_EQ(Contents(file.Path()), "second");
        EXPECT_EQ(Listing().size(), 2u);

        // A save: the copy goes, the lock stays while the program runs.
        file.Remove();
        EXPECT_FALSE(file.Exists());
        EXPECT_FALSE(fs::exists(file.Path()));
        EXPECT_EQ(Listing().size(), 1u);
        ASSERT_TRUE(file.Write(Bytes("third")));
        EXPECT_EQ(Contents(file.Path()), "third");
    }
    EXPECT_TRUE(Listing().empty()) << "a clean end removes the copy and its lock file";
}

// A canvas larger than the file-size limit allows is a failed write, as on a full disk: the
// program goes on, with its earlier copy whole, instead of being ended by the limit's signal.
TEST_F(RecoveryFileTest, CopyPastTheFileSizeLimitFailsWithoutEndingTheProgram)
{
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        const rlimit limit{64 << 10, 64 << 10};
        TRecoveryFile file;
        const bool ok = ::setrlimit(RLIMIT_FSIZE, &limit) == 0 && file.Write(Bytes("small")) &&
                        !file.Write(Bytes(std::string(1 << 20, 'x'))) && Contents(file.Path()) == "small" &&
                        Listing().size() == 2;
        ::_exit(ok ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(RecoveryFileTest, HeldCopyIsNeverOffered)
{
    TRecoveryFile running;
    ASSERT_TRUE(running.Write(Bytes("running")));
    EXPECT_TRUE(FindLeftoverCopies().empty());
    EXPECT_TRUE(fs::exists(running.Path()));
}

TEST_F(RecoveryFileTest, LeftoverCopiesAreOfferedNewestFirstAndOnlyOnce)
{
    const std::string older = KilledRun("older");
    const std::string newer = KilledRun("newer");
    // The file times are set apart, as two writes in one tick would tie.
    const timeval times[2] = {{1000, 0}, {1000, 0}};
    ASSERT_EQ(::utimes(older.c_str(), times), 0);
    TRecoveryFile running;
    ASSERT_TRUE(running.Write(Bytes("running")));

    std::vector<TLeftoverCopy> found = FindLeftoverCopies();
    ASSERT_EQ(found.size(), 2u);
    EXPECT_EQ(found[0].Path(), newer);
    EXPECT_EQ(found[1].Path(), older);
    EXPECT_EQ(Contents(found[0].Path()), "newer");
    // A second start meanwhile finds them held by the first.
    EXPECT_TRUE(FindLeftoverCopies().empty());

    // Declined: gone for good. Let go of: offered again.
    found[0].Remove();
    found[1].Release();
    EXPECT_FALSE(fs::exists(newer));
    found = FindLeftoverCopies();
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].Path(), older);
}

TEST_F(RecoveryFileTest, AdoptedCopyBecomesTheRunningProgramsOwn)
{
    const std::string left = KilledRun("restored");
    std::vector<TLeftoverCopy> found = FindLeftoverCopies();
    ASSERT_EQ(found.size(), 1u);
    {
        TRecoveryFile running;
        ASSERT_TRUE(running.Adopt(found[0]));
        EXPECT_TRUE(running.Exists());
        EXPECT_FALSE(fs::exists(left));
        EXPECT_EQ(Contents(running.Path()), "restored");
        EXPECT_EQ(Listing().size(), 2u) << "the leftover's lock file went with it";
        EXPECT_TRUE(FindLeftoverCopies().empty());
    }
    EXPECT_TRUE(Listing().empty());
}

TEST_F(RecoveryFileTest, TemporaryFileOfAKilledWriteIsRemovedAndTheCopyStillOffered)
{
    const std::string left = KilledRun("whole", [](const std::string &path) {
        const std::string temporary = path.substr(0, path.size() - 4) + ".tmp";
        const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT, 0600);
        (void)!::write(fd, "ha", 2);
        ::close(fd);
    });
    std::vector<TLeftoverCopy> found = FindLeftoverCopies();
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(Contents(found[0].Path()), "whole");
    for (const std::string &name : Listing())
        EXPECT_FALSE(name.ends_with(".tmp")) << name;
}

TEST_F(RecoveryFileTest, LockFileOfAKilledRunWithoutACopyIsRemoved)
{
    const std::string left = KilledRun("saved since", [](const std::string &path) { ::unlink(path.c_str()); });
    TRecoveryFile running;
    ASSERT_TRUE(running.Write(Bytes("running")));
    ASSERT_EQ(Listing().size(), 3u);
    EXPECT_TRUE(FindLeftoverCopies().empty());
    EXPECT_EQ(Listing().size(), 2u) << "the running program's copy and lock stay";
    EXPECT_TRUE(fs::exists(running.Path()));
}

TEST_F(RecoveryFileTest, NoStateFolderFailsTheWrite)
{
    // The state folder would have to be made under a regular file.
    const fs::path blocker = fs::path(dir_.path()) / "blocker";
    WriteBytes(blocker, {1});
    ASSERT_EQ(::setenv("XDG_STATE_HOME", blocker.c_str(), 1), 0);
    TRecoveryFile file;
    EXPECT_FALSE(file.Write(Bytes("lost")));
    EXPECT_FALSE(file.Exists());
    EXPECT_TRUE(FindLeftoverCopies().empty());
}

} // namespace
