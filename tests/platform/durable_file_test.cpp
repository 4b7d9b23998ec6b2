// A durable write that fails at any step leaves the file it was to replace as it was and no
// file of its own in the folder; one that succeeds leaves the new file alone in its place.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/durable_file.h"
#include "test_support.h"

namespace fs = std::filesystem;

namespace {

// Each case runs in a child process under a file-size limit of 64 KiB, which a write past it
// meets as a full disk, and whose signal ends a process that does not block it.
TEST(DurableFile, EveryFailureLeavesTheOldFileAndNothingElse)
{
    enum Step { Written, WriterFails, PastTheSizeLimit, RenameFails };
    struct Case {
        const char *name;
        bool unnamed;
        Step step;
    };
    const Case cases[] = {
        {"written, named", false, Written},
        {"written, unnamed then named", true, Written},
        {"the writer fails", false, WriterFails},
        {"the writer fails, unnamed", true, WriterFails},
        {"past the size limit", false, PastTheSizeLimit},
        {"past the size limit, unnamed", true, PastTheSizeLimit},
        {"the rename fails", false, RenameFails},
    };
    const std::vector<uint8_t> old(100, 'o'), fresh(1000, 'n'), huge(1 << 20, 'h');
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const TempDir dir;
        const fs::path target = fs::path(dir.path()) / "target";
        // A folder in the target's place cannot be renamed over.
        if (c.step == RenameFails)
            fs::create_directories(target / "inside");
        else
            WriteBytes(target, old);

        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            const rlimit limit{64 << 10, 64 << 10};
            if (::setrlimit(RLIMIT_FSIZE, &limit) != 0)
                ::_exit(10);
            TDurableFile file(dir.path(), ".new-", ".tmp", 0600);
            if (!file.Create(c.unnamed))
                ::_exit(11);
            const std::vector<uint8_t> &bytes = c.step == PastTheSizeLimit ? huge : fresh;
            bool done = file.Fill([&](int fd) { return WriteAll(fd, bytes.data(), bytes.size()) && c.step != WriterFails; });
            // An unnamed file is given a name before it can be renamed.
            done = done && file.GiveName() && file.Replace(target.string());
            ::_exit(done ? 0 : 1);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
        EXPECT_EQ(WEXITSTATUS(status), c.step == Written ? 0 : 1);
        EXPECT_EQ(FolderListing(dir.path()), std::vector<std::string>{"target"});
        if (c.step == Written) {
            EXPECT_EQ(ReadBytes(target), fresh);
            EXPECT_EQ(fs::status(target).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
        } else if (c.step != RenameFails) {
            EXPECT_EQ(ReadBytes(target), old);
        }
    }
}

} // namespace
