// Saves that meet a kill, a full disk or a file the user may not write, in every kind the
// program writes: a bitmap natively, a plug-in's kind through the fixture writer, and PNG
// through the shipped png.spi once it writes. Whatever happens, the old file stays whole (or,
// after the rename, the new one is whole) and, once the next start has finished what a kill
// interrupted, no temporary file is left beside it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <cstdlib>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "image_loading/picture_writer.h"
#include "image_loading/spi_loader.h"
#include "kill_hooks.h"
#include "platform/errors.h"
#include "platform/replace_file.h"
#include "process_support.h"
#include "test_support.h"

namespace fs = std::filesystem;

namespace {

struct Kind {
    const char *extension;
    const char *pluginDir; // "" for the native bitmap
    int size;              // the canvas's width and height
};

void PrintTo(const Kind &kind, std::ostream *os) { *os << kind.extension; }

// The picture is a large one, so that a kill aimed at the writing lands in the middle of it.
class SaveFaults : public testing::TestWithParam<Kind> {
protected:
    void SetUp() override
    {
        const Kind &kind = GetParam();
        if (*kind.pluginDir) {
            // The shipped modules of another build can be tried by naming their folder.
            const char *shipped = std::getenv("KETTO_SHIPPED_PLUGIN_DIR");
            const bool isShipped = std::string(kind.pluginDir) == KETTO_SHIPPED_PLUGIN_DIR;
            loader.LoadPlugins(isShipped && shipped ? shipped : kind.pluginDir);
            const std::string probe = std::string("picture.") + kind.extension;
            if (!WriterFor(loader, probe))
                GTEST_SKIP() << "no module here writes " << probe;
        }
        canvas = Pattern(kind.size, kind.size, 3);
        file = folder + "/canvas." + kind.extension;
        // The saves' journals go to a state folder of the test's own, where the "next start"
        // below finds them and no other run's.
        ::setenv("XDG_STATE_HOME", state.path().c_str(), 1);
    }

    // Saves in a child process armed to kill itself at the moment; true when it was killed.
    bool SaveKilledAt(int moment)
    {
        const pid_t child = ::fork();
        if (child == 0) {
            ArmKill(moment, folder.c_str(), file.c_str());
            try {
                SavePictureFile(loader, canvas, file);
            } catch (...) {
            }
            ::_exit(0);
        }
        int status = 0;
        return child > 0 && ::waitpid(child, &status, 0) == child && WIFSIGNALED(status) &&
               WTERMSIG(status) == SIGKILL;
    }

    TSpiload loader;
    TBitmap canvas;
    TempDir dir;
    TempDir state;
    std::string folder = dir.path();
    std::string file;
    const std::vector<uint8_t> old = {'o', 'l', 'd', ' ', 'f', 'i', 'l', 'e'};
};

TEST_P(SaveFaults, AKillAtAnyStepLeavesOneWholePictureAndNothingElse)
{
    // The complete new file, as an undisturbed save writes it.
    const std::string reference = dir.file("reference");
    SavePictureFile(loader, canvas, reference + "." + GetParam().extension);
    const std::vector<uint8_t> saved = ReadBytes(reference + "." + GetParam().extension);
    fs::remove(reference + "." + GetParam().extension);

    const struct {
        int moment;
        const char *name;
    } moments[] = {{KILL_IN_WRITE, "in the write"},
                   {KILL_AT_FSYNC, "at the flush"},
                   {KILL_AT_RENAME, "at the rename"},
                   {KILL_AFTER_RENAME, "after the rename"}};
    for (const auto &m : moments) {
        for (bool existing : {true, false}) {
            SCOPED_TRACE(std::string(m.name) + (existing ? ", over an old file" : ", a first save"));
            for (const std::string &name : FolderListing(folder))
                fs::remove(folder + "/" + name);
            if (existing)
                WriteBytes(file, old);
            ASSERT_TRUE(SaveKilledAt(m.moment)) << "the save was not killed";
            // What the next start of the program does first.
            RecoverInterruptedSaves();
            const std::string name = fs::path(file).filename();
            // Over an old file the new one needs a name of its own for the rename; a kill between
            // naming it and renaming it leaves it under a journal, and the next start puts it in
            // the old one's place.
            const bool finishedAtStart = existing && m.moment == KILL_AT_RENAME;
            if (m.moment == KILL_AFTER_RENAME || finishedAtStart) {
                EXPECT_EQ(ReadBytes(file), saved);
            } else if (existing) {
                EXPECT_EQ(ReadBytes(file), old);
            } else {
                EXPECT_FALSE(fs::exists(file));
            }
            std::vector<std::string> expected;
            if (existing || m.moment == KILL_AFTER_RENAME)
                expected.push_back(name);
            const std::vector<std::string> listing = FolderListing(folder);
            EXPECT_EQ(listing, expected);
        }
    }
}

// The disk fills while the new file is written: the old file, on the same full disk, stays.
TEST_P(SaveFaults, AFullDiskLeavesTheOldFileAndRaisesTheWriteError)
{
    folder = dir.file("small");
    fs::create_directory(folder);
    if (::mount("tmpfs", folder.c_str(), "tmpfs", 0, "size=256k") != 0)
        GTEST_SKIP() << "no tmpfs may be mounted here: " << std::strerror(errno);
    file = folder + "/canvas." + GetParam().extension;
    WriteBytes(file, old);
    EXPECT_THROW(SavePictureFile(loader, canvas, file), EWriteError);
    EXPECT_EQ(ReadBytes(file), old);
    EXPECT_THAT(FolderListing(folder), testing::ElementsAre(fs::path(file).filename()));
    ::umount(folder.c_str());
}

// A file the user may not write is refused, as the bitmap save refuses it, even though the
// folder would let a rename replace it. Root may write anything, so a child saves as nobody.
TEST_P(SaveFaults, AReadOnlyFileIsRefusedAndLeftAlone)
{
    WriteBytes(file, old);
    ::chmod(file.c_str(), 0444);
    ::chmod(folder.c_str(), 0777);
    enum { Refused = 10, OtherError = 11, NoError = 12 };
    const int code = ExitCodeAsOrdinaryUser([&] {
        try {
            SavePictureFile(loader, canvas, file);
        } catch (const EFCreateError &e) {
            return e.Message() == FormatMessage(Msg::FCreateError, file) ? Refused : OtherError;
        } catch (...) {
            return OtherError;
        }
        return NoError;
    });
    ASSERT_GE(code, 0) << "the child did not end on its own";
    EXPECT_EQ(code, Refused);
    EXPECT_EQ(ReadBytes(file), old);
    EXPECT_THAT(FolderListing(folder), testing::ElementsAre(fs::path(file).filename()));
}

INSTANTIATE_TEST_SUITE_P(Kinds, SaveFaults,
                         testing::Values(Kind{"bmp", "", 1000}, Kind{"kfx", KETTO_FIXTURE_WRITER_DIR, 1000},
                                         Kind{"png", KETTO_SHIPPED_PLUGIN_DIR, 4000}),
                         [](const testing::TestParamInfo<Kind> &info) { return std::string(info.param.extension); });

} // namespace
