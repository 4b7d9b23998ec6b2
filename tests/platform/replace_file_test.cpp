// What a save leaves behind when it cannot finish, and what the next start makes of a save
// over a hard-linked file that a kill cut short. The kills themselves are in tests/soak.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include <fcntl.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/errors.h"
#include "platform/replace_file.h"
#include "platform/save_journal.h"
#include "test_support.h"

namespace fs = std::filesystem;

namespace {

void Save(const fs::path &file, const std::vector<uint8_t> &bytes)
{
    ReplaceFile(file.string(), [&](int fd) { return WriteAll(fd, bytes.data(), bytes.size()); });
}

// Puts a new file under the name. It is made while the old one still exists, so that it cannot
// be given the old one's freed inode number.
void ReplaceWithAnotherFile(const fs::path &name, const std::vector<uint8_t> &bytes)
{
    const fs::path other = name.string() + ".new";
    WriteBytes(other, bytes);
    fs::rename(other, name);
}

// Runs the body in a child process and answers its exit code, or -1 when a signal ended it.
int InChild(const std::function<int()> &body)
{
    const pid_t child = ::fork();
    if (child == 0)
        ::_exit(body());
    int status = 0;
    if (child < 0 || ::waitpid(child, &status, 0) != child)
        return -2;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A folder of its own under the test's, with the state folder pointed at another, so that the
// journals a test makes are the only ones there.
class SaveRecoveryTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        fs::create_directories(folder_);
        ASSERT_EQ(::setenv("XDG_STATE_HOME", (fs::path(dir_.path()) / "state").c_str(), 1), 0);
    }
    void TearDown() override { ::unsetenv("XDG_STATE_HOME"); }

    const TempDir dir_;
    const fs::path folder_ = fs::path(dir_.path()) / "pictures";
    const fs::path journals_ = fs::path(dir_.path()) / "state" / "ketto";
};

// A full disk, made by a small file system mounted where only a child process sees it. Over a
// file with another name the new contents fit beside the old file, but the old file cannot grow
// to take them; over a file alone they do not fit at all. Either way the save fails before the
// old file is touched, says so, and leaves nothing behind.
TEST_F(SaveRecoveryTest, FullDiskLeavesTheOldFileAndSaysSo)
{
    enum { Passed = 0, CannotMount = 10, NoError = 11, WrongMessage = 12, OldFileChanged = 13, Stray = 14 };
    for (const bool linked : {true, false}) {
        SCOPED_TRACE(linked ? "hard-linked" : "alone");
        const int code = InChild([&] {
            if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                ::mount("tmpfs", folder_.c_str(), "tmpfs", 0, "size=1m") != 0)
                return int(CannotMount);
            const fs::path file = folder_ / "canvas.bmp";
            const std::vector<uint8_t> old(300 << 10, 1), fresh((linked ? 600 : 800) << 10, 2);
            WriteBytes(file, old);
            if (linked)
                fs::create_hard_link(file, folder_ / "other.bmp");
            try {
                Save(file, fresh);
                return int(NoError);
            } catch (const EWriteError &e) {
                if (e.Message() != std::string(Msg::WriteError) + "\n" + FormatMessage(Msg::OldFileUnchanged, file.string()))
                    return int(WrongMessage);
            }
            if (ReadBytes(file) != old)
                return int(OldFileChanged);
            const std::vector<std::string> expected =
                linked ? std::vector<std::string>{"canvas.bmp", "other.bmp"} : std::vector<std::string>{"canvas.bmp"};
            return FolderListing(folder_) == expected && FolderListing(journals_).empty() ? int(Passed) : int(Stray);
        });
        if (code == CannotMount)
            GTEST_SKIP() << "no small file system can be mounted here";
        EXPECT_EQ(code, Passed);
    }
}

// The next start finishes a copy only into the file it was copying into, unchanged since, and
// only from the complete new contents it wrote; every journal and temporary file of ours goes
// either way, and nothing of anybody else's is touched.
TEST_F(SaveRecoveryTest, NextStartFinishesOnlyTheCopyItCanTrust)
{
    const std::vector<uint8_t> old(5000, 'o'), fresh(7000, 'n'), torn = [&] {
        std::vector<uint8_t> bytes = fresh;
        std::fill(bytes.begin() + 3000, bytes.end(), 'o');
        return bytes;
    }();
    struct Case {
        const char *name;
        std::function<void(const fs::path &target, const fs::path &temporary)> afterKill;
        bool finished;
        bool temporaryOurs;
    };
    const Case cases[] = {
        {"cut short", [](const fs::path &, const fs::path &) {}, true, true},
        {"not yet begun", [&](const fs::path &target, const fs::path &) { WriteBytes(target, old); }, true, true},
        {"changed since", [](const fs::path &target, const fs::path &) { WriteBytes(target, std::vector<uint8_t>(6000, 'u')); },
         false, true},
        {"replaced since",
         [](const fs::path &target, const fs::path &) { ReplaceWithAnotherFile(target, std::vector<uint8_t>(7000, 'u')); },
         false, true},
        {"new contents replaced",
         [](const fs::path &, const fs::path &temporary) { ReplaceWithAnotherFile(temporary, std::vector<uint8_t>(7000, 'x')); },
         false, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(folder_);
        fs::create_directories(folder_);
        const fs::path target = folder_ / "canvas.bmp", temporary = folder_ / ".ketto-save-test.tmp";
        WriteBytes(target, torn);
        WriteBytes(temporary, fresh);
        struct stat targetStatus, temporaryStatus;
        ASSERT_EQ(::stat(target.c_str(), &targetStatus), 0);
        ASSERT_EQ(::stat(temporary.c_str(), &temporaryStatus), 0);
        {
            TSaveJournal journal;
            ASSERT_TRUE(journal.Begin({target.string(), temporary.string(), targetStatus.st_dev,
                                       targetStatus.st_ino, old.size(), fresh.size(), temporaryStatus.st_dev,
                                       temporaryStatus.st_ino}));
            journal.Leave();
        }
        c.afterKill(target, temporary);
        const std::vector<uint8_t> before = ReadBytes(target);

        RecoverInterruptedSaves();
        EXPECT_EQ(ReadBytes(target), c.finished ? fresh : before);
        EXPECT_EQ(fs::exists(temporary), !c.temporaryOurs);
        EXPECT_EQ(FolderListing(journals_), std::vector<std::string>{});
    }
}

// A save in progress holds its journal, so a second copy of the program starting meanwhile
// leaves it and its file alone.
TEST_F(SaveRecoveryTest, NextStartLeavesASaveInProgress)
{
    const fs::path target = folder_ / "canvas.bmp", temporary = folder_ / ".ketto-save-test.tmp";
    WriteBytes(target, std::vector<uint8_t>(10, 'o'));
    WriteBytes(temporary, std::vector<uint8_t>(10, 'n'));
    struct stat t, n;
    ASSERT_EQ(::stat(target.c_str(), &t), 0);
    ASSERT_EQ(::stat(temporary.c_str(), &n), 0);
    TSaveJournal journal;
    ASSERT_TRUE(journal.Begin({target.string(), temporary.string(), t.st_dev, t.st_ino, 10, 10, n.st_dev, n.st_ino}));
    RecoverInterruptedSaves();
    EXPECT_EQ(ReadBytes(target), std::vector<uint8_t>(10, 'o'));
    EXPECT_TRUE(fs::exists(temporary));
    EXPECT_EQ(FolderListing(journals_).size(), 1u);
    journal.End();
    EXPECT_EQ(FolderListing(journals_), std::vector<std::string>{});
}

// A symbolic link in a sticky, world-writable folder is followed only when it belongs to the
// user saving or to the folder's owner, as the kernel's protected_symlinks rule has it; a link
// another user planted there is refused with the create error, and nothing is written through
// it. The links belong to another user by lchown, so this needs root.
TEST(PlantedLinks, SaveFollowsOnlyLinksItsUserOrTheFolderOwnerMade)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "making a link of another user needs root";
    const TempDir dir;
    const fs::path shared = fs::path(dir.path()) / "shared", own = fs::path(dir.path()) / "own";
    fs::create_directories(shared);
    fs::create_directories(own);
    ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
    const uid_t other = 65534, folderOwner = 65533;
    ASSERT_EQ(::chown(shared.c_str(), folderOwner, folderOwner), 0);
    const std::vector<uint8_t> mine(100, 'm'), fresh(200, 'f');
    struct Case {
        const char *name;
        uid_t linkOwner;
        bool throughFolderLink; // the link names the folder, not the file
        bool followed;
    };
    const Case cases[] = {
        {"another user's link", other, false, false},
        {"another user's link to a folder", other, true, false},
        {"the user's own link", 0, false, true},
        {"the folder owner's link", folderOwner, false, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path victim = own / "canvas.bmp", link = shared / "link";
        WriteBytes(victim, mine);
        fs::remove(link);
        if (c.throughFolderLink)
            fs::create_directory_symlink(own, link);
        else
            fs::create_symlink(victim, link);
        ASSERT_EQ(::lchown(link.c_str(), c.linkOwner, c.linkOwner), 0);
        const fs::path path = c.throughFolderLink ? link / "canvas.bmp" : link;
        bool refused = false;
        try {
            Save(path, fresh);
        } catch (const EFCreateError &e) {
            refused = e.Message() == FormatMessage(Msg::FCreateError, path.string());
        }
        EXPECT_EQ(refused, !c.followed);
        EXPECT_EQ(ReadBytes(victim), c.followed ? fresh : mine);
        EXPECT_TRUE(fs::is_symlink(link));
        EXPECT_EQ(FolderListing(own), std::vector<std::string>{"canvas.bmp"});
    }
}

} // namespace
