// Saves over a hard-linked file killed at random moments. Such a save copies the new picture
// into the old file where it lies, which takes a while for a large canvas; whatever moment the
// kill comes at, the next start must leave the file (under both its names) either the old
// picture or the new one, whole, with no temporary file or journal left anywhere.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <thread>

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/replace_file.h"
#include "test_support.h"

namespace fs = std::filesystem;

namespace {

std::vector<uint8_t> Picture(size_t size, uint8_t seed)
{
    std::vector<uint8_t> bytes(size);
    uint32_t state = seed * 2654435761u + 1;
    for (size_t i = 0; i < size; i += 4) {
        state = state * 1664525u + 1013904223u;
        for (size_t k = 0; k < 4 && i + k < size; ++k)
            bytes[i + k] = static_cast<uint8_t>(state >> (8 * k));
    }
    return bytes;
}

// Starts a child that saves `picture` over `target` and ends; returns its process id.
pid_t StartSave(const fs::path &target, const std::vector<uint8_t> &picture)
{
    const pid_t child = ::fork();
    if (child == 0) {
        try {
            ReplaceFile(target.string(), [&](int fd) { return WriteAll(fd, picture.data(), picture.size()); });
        } catch (...) {
            ::_exit(1);
        }
        ::_exit(0);
    }
    return child;
}

TEST(SaveKill, FiftyKillsDuringAHardLinkSaveLeaveOneWholePicture)
{
    const TempDir dir;
    const fs::path folder = fs::path(dir.path()) / "pictures", state = fs::path(dir.path()) / "state";
    const fs::path journals = state / "ketto";
    fs::create_directories(folder);
    fs::create_directories(journals);
    ASSERT_EQ(::setenv("XDG_STATE_HOME", state.c_str(), 1), 0);
    const fs::path file = folder / "canvas.bmp", other = folder / "other.bmp";

    // The new picture is longer than the old one in half the saves and shorter in the other
    // half, so that both ways the file's size changes are cut into. Each save flushes its file
    // twice, which on a disk takes most of a second for a canvas of 48 MiB, so the run in CI
    // saves 8 MiB; KETTO_SAVE_KILL_MIB sets another size.
    const char *mib = std::getenv("KETTO_SAVE_KILL_MIB");
    const size_t large = size_t(mib && std::atoi(mib) > 0 ? std::atoi(mib) : 8) << 20, small = large / 6 * 5;
    const std::vector<uint8_t> pictures[2] = {Picture(small, 1), Picture(large, 2)};
    auto prepare = [&](const std::vector<uint8_t> &old) {
        fs::remove(other);
        WriteBytes(file, old);
        fs::create_hard_link(file, other);
    };

    // One save run through, to know how long the kills have to choose from.
    prepare(pictures[0]);
    const auto began = std::chrono::steady_clock::now();
    const pid_t whole = StartSave(file, pictures[1]);
    int status = 0;
    ASSERT_EQ(::waitpid(whole, &status, 0), whole);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    const auto duration = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - began);
    ASSERT_EQ(ReadBytes(file), pictures[1]);

    const int inotify = ::inotify_init1(IN_CLOEXEC);
    ASSERT_GE(inotify, 0);
    ASSERT_GE(::inotify_add_watch(inotify, journals.c_str(), IN_CREATE), 0);

    std::mt19937 random(20260413);
    int oldKept = 0, newWhole = 0, tornUntilStart = 0;
    for (int kill = 0; kill < 50; ++kill) {
        SCOPED_TRACE("kill " + std::to_string(kill));
        const std::vector<uint8_t> &old = pictures[kill % 2], &fresh = pictures[1 - kill % 2];
        prepare(old);
        // Drain the events of earlier rounds, so the wait below sees only this save's journal.
        char events[4096];
        const int flags = ::fcntl(inotify, F_GETFL);
        ::fcntl(inotify, F_SETFL, flags | O_NONBLOCK);
        while (::read(inotify, events, sizeof events) > 0) {
        }
        ::fcntl(inotify, F_SETFL, flags);

        const pid_t child = StartSave(file, fresh);
        ASSERT_GT(child, 0);
        // Every other kill waits for the journal, which the save writes just before its copy, so
        // that many kills fall into the copy itself; the rest fall anywhere in the save.
        const bool duringCopy = kill % 4 >= 2;
        if (duringCopy) {
            ASSERT_GT(::read(inotify, events, sizeof events), 0);
        }
        // The copy into the page cache is quick; the flush that follows takes most of the time.
        const auto span = duringCopy ? duration / 8 : duration;
        std::this_thread::sleep_for(std::chrono::microseconds(random() % (span.count() + 1)));
        ::kill(child, SIGKILL);
        ASSERT_EQ(::waitpid(child, &status, 0), child);

        const std::vector<uint8_t> before = ReadBytes(file);
        if (before != old && before != fresh)
            ++tornUntilStart;
        RecoverInterruptedSaves();

        const std::vector<uint8_t> after = ReadBytes(file);
        const bool isOld = after == old, isNew = after == fresh;
        ASSERT_TRUE(isOld || isNew) << "a torn file of " << after.size() << " bytes";
        (isOld ? oldKept : newWhole) += 1;
        EXPECT_EQ(fs::hard_link_count(file), 2u);
        EXPECT_EQ(fs::equivalent(file, other), true);
        EXPECT_EQ(FolderListing(folder), (std::vector<std::string>{"canvas.bmp", "other.bmp"}));
        EXPECT_EQ(FolderListing(journals), std::vector<std::string>{});
    }
    ::close(inotify);
    std::printf("a save takes %lld ms; of 50 kills %d kept the old picture and %d left the new one, "
                "%d of them torn until the next start finished the copy\n",
                static_cast<long long>(duration.count() / 1000), oldKept, newWhole, tornUntilStart);
    // Some kills must have cut a copy short, or the test proved nothing about the journal.
    EXPECT_GT(tornUntilStart, 0);
    ::unsetenv("XDG_STATE_HOME");
}

} // namespace
