// The plug-ins running in ketto-decoder: what a module that crashes, aborts, exits or hangs does
// to the program (nothing but a failed load), what the confinement refuses, and that pictures
// cross the shared arena as they would have arrived in the program's own process.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "image_loading/picture_writer.h"
#include "image_loading/spi_loader.h"
#include "platform/errors.h"
#include "loader_test_support.h"

namespace {

namespace fs = std::filesystem;

const std::string kHelper = KETTO_DECODER_HELPER;

std::string HostileFolder(const std::string &name) { return std::string(KETTO_HOSTILE_MODULE_DIR) + "/" + name; }

void WriteFile(const fs::path &path, const std::string &bytes)
{
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

const std::string kGood = "GOODPIC!........";
const std::string kBad = "BADPIC!!........";

// True when this process has a child that ended and was never waited for.
bool HasZombie()
{
    siginfo_t info{};
    return waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid != 0;
}

// Kills the process and waits until it has ended, without reaping it: that is its parent's job.
void KillAndWait(int pid)
{
    ::kill(pid, SIGKILL);
    for (;;) {
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
        const size_t close = text.rfind(')');
        if (close == std::string::npos || text.substr(close + 2, 1) == "Z")
            return;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

bool Loads(TSpiload &loader, const std::string &path)
{
    return loader.SetFile(path.c_str()) && loader.LoadBitmap();
}

int64_t MillisecondsOf(const std::function<void()> &work)
{
    const auto start = std::chrono::steady_clock::now();
    work();
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
}

class DecoderHelperTest : public ::testing::Test {
protected:
    void SetUp() override { ::setenv("KETTO_DECODER_TIME_LIMIT_MS", "1500", 1); }
    void TearDown() override { ::unsetenv("KETTO_DECODER_TIME_LIMIT_MS"); }
    TempDir temp;
};

TEST_F(DecoderHelperTest, AModuleThatDiesOrHangsFailsOneLoadAndTheProgramGoesOn)
{
    const fs::path good = fs::path(temp.path()) / "good.pic", bad = fs::path(temp.path()) / "bad.pic";
    WriteFile(good, kGood);
    for (const char *entry : {"constructor", "is_supported", "info", "picture"}) {
        for (const char *fault : {"segv", "abort", "exit", "hang"}) {
            const std::string row = std::string(entry) + "_" + fault;
            SCOPED_TRACE(row);
            WriteFile(bad, kBad);
            TSpiload loader;
            loader.LoadPlugins(HostileFolder(row).c_str(), kHelper);
            TDecoderClient *decoder = loader.Decoder();
            ASSERT_NE(decoder, nullptr);
            const bool inConstructor = std::string(entry) == "constructor";
            // A module that ends the helper while loading is left out; its well-behaved sibling
            // still serves.
            ASSERT_EQ(decoder->Modules().size(), 1u);
            EXPECT_EQ(decoder->Modules()[0].Name, inConstructor ? "plain.spi" : "hostile.spi");

            // The hang is cut off within the short limit; the loads after it may take as long as a
            // busy machine needs.
            const auto roomToLoad = [&] { decoder->SetBaseTimeLimit(30000); };
            if (inConstructor) {
                roomToLoad();
                ASSERT_TRUE(Loads(loader, good.string()));
                KillAndWait(decoder->HelperPid());
                EXPECT_TRUE(Loads(loader, good.string()));
                EXPECT_EQ(decoder->Modules().size(), 1u);
                EXPECT_FALSE(HasZombie());
                continue;
            }

            EXPECT_FALSE(Loads(loader, bad.string()));
            roomToLoad();
            ASSERT_TRUE(Loads(loader, good.string()));
            EXPECT_EQ(loader.FBitmap->Width(), 2);
            EXPECT_EQ(ColorFromPixel(loader.FBitmap->ScanLine(0)[0]), TColor(0x0000FF)); // red
            const int starts = decoder->Starts();
            EXPECT_EQ(starts, 2) << "the good file loads through a fresh helper";

            // The second time the bad file fails at once, without ending or starting a helper,
            // and so it does after the helper was replaced for another reason.
            const int pid = decoder->HelperPid();
            EXPECT_LT(MillisecondsOf([&] { EXPECT_FALSE(Loads(loader, bad.string())); }), 10000);
            EXPECT_EQ(decoder->HelperPid(), pid);
            KillAndWait(pid);
            ASSERT_TRUE(Loads(loader, good.string()));
            EXPECT_EQ(decoder->Starts(), starts + 1);
            EXPECT_LT(MillisecondsOf([&] { EXPECT_FALSE(Loads(loader, bad.string())); }), 10000);
            EXPECT_EQ(decoder->Starts(), starts + 1);

            // Once the file changed, it is asked about again.
            WriteFile(bad, kGood + "changed");
            EXPECT_TRUE(Loads(loader, bad.string()));
            EXPECT_FALSE(HasZombie());
        }
    }
}

TEST_F(DecoderHelperTest, AWriterThatDiesFailsThatSaveAloneAndLeavesTheOldFile)
{
    for (const char *row : {"encode_segv", "encode_abort"}) {
        SCOPED_TRACE(row);
        const fs::path folder = fs::path(temp.path()) / row;
        fs::create_directory(folder);
        const fs::path file = folder / "x.hst";
        WriteFile(file, "the old picture");
        TSpiload loader;
        loader.LoadPlugins(HostileFolder(row).c_str(), kHelper);
        TDecoderClient *decoder = loader.Decoder();
        ASSERT_NE(decoder, nullptr);
        ASSERT_NE(WriterFor(loader, file.string()), nullptr);

        EXPECT_THROW(SavePictureFile(loader, TBitmap(1, 1), file.string()), EWriteError);
        const std::vector<uint8_t> old = ReadBytes(file);
        EXPECT_EQ(std::string(old.begin(), old.end()), "the old picture");
        EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 1) << "nothing stray";
        EXPECT_FALSE(HasZombie());

        // A writer that died blames no file: the next save goes to a fresh helper, and so does
        // reading what it wrote.
        SavePictureFile(loader, TBitmap(2, 2), file.string());
        EXPECT_EQ(decoder->Starts(), 2);
        ASSERT_TRUE(Loads(loader, file.string()));
        EXPECT_EQ(loader.FBitmap->Width(), 2);
    }
}

// The test-only WebP module is the shipped one with libwebp's decoding made to fault inside the
// library for pictures 13 pixels wide.
TEST_F(DecoderHelperTest, ACrashInsideADecoderLibraryFailsThatLoadAlone)
{
    if (!KETTO_HAS_CRASHING_WEBP)
        GTEST_SKIP() << "no WebP module in this build";
    const fs::path good = fs::path(temp.path()) / "good.webp", bad = fs::path(temp.path()) / "bad.webp";
    TSpiload writer;
    writer.LoadPlugins(KETTO_PLUGIN_DIR);
    SavePictureFile(writer, TBitmap(12, 5, TColor(0x0000FF)), good.string());
    SavePictureFile(writer, TBitmap(13, 5, TColor(0x0000FF)), bad.string());

    TSpiload loader;
    loader.LoadPlugins(HostileFolder("library_segv").c_str(), kHelper);
    ASSERT_NE(loader.Decoder(), nullptr);
    ASSERT_TRUE(Loads(loader, good.string()));
    EXPECT_FALSE(Loads(loader, bad.string()));
    ASSERT_TRUE(Loads(loader, good.string()));
    EXPECT_EQ(loader.Decoder()->Starts(), 2);
    EXPECT_EQ(loader.FBitmap->Width(), 12);
    EXPECT_EQ(ColorFromPixel(loader.FBitmap->ScanLine(4)[11]), TColor(0x0000FF));
    EXPECT_FALSE(HasZombie());
}

TEST_F(DecoderHelperTest, TheConfinementRefusesWhatADecoderHasNoNeedFor)
{
    const fs::path good = fs::path(temp.path()) / "good.pic";
    const fs::path written = fs::path(temp.path()) / "good.pic.written";
    WriteFile(good, kGood);
    // Starting a program is refused by ending the helper, and with it the load; the rest fails
    // the call alone.
    const struct {
        const char *folder;
        bool endsHelper;
    } rows[] = {
        {"sandbox_write", false},  {"sandbox_socket", false},           {"sandbox_signal", false},
        {"sandbox_fork", false},   {"sandbox_write_descriptor", false}, {"sandbox_truncate", false},
        {"sandbox_exec", true},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.folder);
        // In the program's own process the module gets through, which is what the helper is
        // there to stop.
        TSpiload inProcess;
        inProcess.LoadPlugins(HostileFolder(row.folder).c_str());
        ASSERT_TRUE(Loads(inProcess, good.string()));
        EXPECT_EQ(inProcess.FBitmap->Width(), 3);
        fs::remove(written);

        TSpiload loader;
        loader.LoadPlugins(HostileFolder(row.folder).c_str(), kHelper);
        ASSERT_NE(loader.Decoder(), nullptr);
        if (row.endsHelper) {
            EXPECT_FALSE(Loads(loader, good.string()));
        } else if (Loads(loader, good.string())) {
            EXPECT_EQ(loader.FBitmap->Width(), 2);
        }
        EXPECT_FALSE(fs::exists(written));
    }
}

TEST_F(DecoderHelperTest, PicturesCrossAsTheyWouldInProcessFromFilesAndMemory)
{
    // 3 MiB of pixels: more than the arena starts with, so it has to grow on the way.
    std::vector<std::vector<uint8_t>> rows(1024, std::vector<uint8_t>(1024 * 3));
    for (size_t y = 0; y < rows.size(); ++y)
        for (size_t x = 0; x < rows[y].size(); ++x)
            rows[y][x] = uint8_t(x * 7 + y * 13);
    FixturePicture big(1u << 0, MakeDib(1024, 24, {}, rows));
    FixturePicture small(1u << 0, MakeDib(2, 8, {{1, 2, 3, 0}, {200, 100, 50, 0}}, {{0, 1}, {1, 0}}), 8);
    TSpiload inProcess, isolated;
    inProcess.LoadPlugins(KETTO_FIXTURE_MODULE_DIR);
    isolated.LoadPlugins(KETTO_FIXTURE_MODULE_DIR, kHelper);
    ASSERT_NE(isolated.Decoder(), nullptr);
    for (const FixturePicture *picture : {&big, &small, &big}) {
        const std::vector<uint8_t> bytes = picture->Bytes();
        const fs::path path = fs::path(temp.path()) / "picture.fix";
        std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char *>(bytes.data()), std::streamsize(bytes.size()));
        ASSERT_TRUE(Loads(inProcess, path.string()));
        ASSERT_TRUE(Loads(isolated, path.string()));
        EXPECT_TRUE(SamePixels(*isolated.FBitmap, *inProcess.FBitmap));
        EXPECT_EQ(isolated.FColorDepth, inProcess.FColorDepth);
    }
    EXPECT_EQ(isolated.Decoder()->Starts(), 1);
}

// A picture large enough to be announced before it is decoded comes with two replies to its one
// request; the next request's answer must still be its own.
TEST_F(DecoderHelperTest, ALargePictureAnnouncedBeforeItIsDecodedLeavesTheRepliesInStep)
{
    std::vector<std::vector<uint8_t>> rows(1000, std::vector<uint8_t>(1100 * 3, 0x5A));
    rows[0][0] = 1;
    const FixturePicture big(1u << 0, MakeDib(1100, 24, {}, rows));
    const FixturePicture small(1u << 0, MakeDib(2, 24, {}, {{1, 2, 3, 4, 5, 6}}));
    const std::string bigPath = temp.Write("big.fix", big.Bytes());
    const std::string smallPath = temp.Write("small.fix", small.Bytes());
    TSpiload inProcess, isolated;
    inProcess.LoadPlugins(KETTO_FIXTURE_MODULE_DIR);
    isolated.LoadPlugins(KETTO_FIXTURE_MODULE_DIR, kHelper);
    ASSERT_NE(isolated.Decoder(), nullptr);
    ASSERT_TRUE(isolated.SetFile(bigPath.c_str()));
    for (const std::string &path : {smallPath, bigPath}) {
        ASSERT_TRUE(Loads(inProcess, path));
        ASSERT_TRUE(Loads(isolated, path));
        EXPECT_TRUE(SamePixels(*isolated.FBitmap, *inProcess.FBitmap)) << path;
    }
    EXPECT_EQ(isolated.Decoder()->Starts(), 1);
}

TEST_F(DecoderHelperTest, APastedPictureCrossesInMemoryAndOneThatKillsTheHelperFailsAlone)
{
    TSpiload loader;
    loader.LoadPlugins(HostileFolder("picture_segv").c_str(), kHelper);
    ASSERT_NE(loader.Decoder(), nullptr);
    const std::vector<uint8_t> good(kGood.begin(), kGood.end()), bad(kBad.begin(), kBad.end());
    ASSERT_TRUE(loader.LoadFromMemory(good));
    EXPECT_EQ(loader.FBitmap->Width(), 2);
    EXPECT_FALSE(loader.LoadFromMemory(bad));
    EXPECT_TRUE(loader.LoadFromMemory(good));
    EXPECT_EQ(loader.Decoder()->Starts(), 2);
}

// A module that promised memory input marks the pixels with what its picture call was given.
TEST_F(DecoderHelperTest, AModuleThatReadsMemoryGetsTheFileReadOnceForBothCalls)
{
    const FixturePicture picture(1u << 9, MakeDib(2, 24, {}, {{1, 2, 3, 4, 5, 6}, {7, 8, 9, 10, 11, 12}}));
    const std::string path = temp.Write("picture.fix", picture.Bytes());
    for (const bool isolated : {true, false}) {
        SCOPED_TRACE(isolated ? "in the helper" : "in the program");
        TSpiload loader;
        if (isolated)
            loader.LoadPlugins(KETTO_FIXTURE_MEMORY_DIR, kHelper);
        else
            loader.LoadPlugins(KETTO_FIXTURE_MEMORY_DIR);
        ASSERT_EQ(loader.Decoder() != nullptr, isolated);
        ASSERT_TRUE(loader.FFirstPlugin && loader.FFirstPlugin->FMemoryInput);
        ASSERT_TRUE(Loads(loader, path));
        // The bottom row comes first in the block, so its first byte is the bottom-left blue.
        EXPECT_EQ(loader.FBitmap->ScanLine(1)[0] & 0xFF, uint32_t(FIXTURE_MARK_SAME_MEMORY));
        EXPECT_EQ(loader.FBitmap->ScanLine(0)[1] & 0xFFFFFF, 0x060504u);
    }
}

// In the program's own process the module can change the file between its two calls, as another
// program could: both calls still see the one picture that was read.
TEST_F(DecoderHelperTest, AFileThatChangesBetweenTheCallsStillGivesOnePictureWhole)
{
    const FixturePicture before(1u << 9, MakeDib(2, 24, {}, {{1, 2, 3, 4, 5, 6}}));
    const FixturePicture after(1u << 9, MakeDib(4, 24, {}, {std::vector<uint8_t>(12, 0x77), std::vector<uint8_t>(12, 0x77)}));
    static std::string path;
    static std::vector<uint8_t> replacement;
    path = temp.Write("picture.fix", before.Bytes());
    replacement = after.Bytes();
    TSpiload loader;
    loader.LoadPlugins(KETTO_FIXTURE_MEMORY_DIR);
    ASSERT_NE(loader.FFirstPlugin, nullptr);
    FixtureStats &stats = Stats(loader.FFirstPlugin);
    stats.after_info = [] {
        std::ofstream(path, std::ios::binary | std::ios::trunc)
            .write(reinterpret_cast<const char *>(replacement.data()), std::streamsize(replacement.size()));
    };
    const bool loaded = Loads(loader, path);
    stats.after_info = nullptr;
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loader.FBitmap->Width(), 2);
    EXPECT_EQ(loader.FBitmap->Height(), 1);
    EXPECT_EQ(stats.info_length, int64_t(before.Bytes().size()));
    EXPECT_EQ(stats.picture_memory, stats.info_memory);
    // The next load reads the file as it is now.
    ASSERT_TRUE(Loads(loader, path));
    EXPECT_EQ(loader.FBitmap->Width(), 4);
}

TEST(FileBytes, AFileIsReadWholeFromItsStartOrRefusedWithTheReason)
{
    TempDir temp;
    std::vector<uint8_t> large(100000);
    for (size_t i = 0; i < large.size(); ++i)
        large[i] = uint8_t(i * 31 + 7);
    const std::string largePath = temp.Write("large", large);
    const std::string smallPath = temp.Write("small", {1, 2, 3});
    const std::string emptyPath = temp.Write("empty", {});
    struct Case {
        const char *name;
        std::string path;
        int mode;
        uint64_t most;
        TFileBytes::TResult result;
        size_t size;
    } cases[] = {
        {"whole", largePath, O_RDONLY, 1u << 20, TFileBytes::Read, large.size()},
        {"smaller after larger", smallPath, O_RDONLY, 1u << 20, TFileBytes::Read, 3},
        {"empty", emptyPath, O_RDONLY, 1u << 20, TFileBytes::Read, 0},
        {"exactly the most", largePath, O_RDONLY, large.size(), TFileBytes::Read, large.size()},
        {"beyond the most", largePath, O_RDONLY, large.size() - 1, TFileBytes::TooLarge, 0},
        {"not readable", largePath, O_WRONLY, 1u << 20, TFileBytes::Unreadable, 0},
    };
    TFileBytes bytes;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const int fd = ::open(c.path.c_str(), c.mode | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::lseek(fd, 2, SEEK_SET), 2);
        EXPECT_EQ(bytes.ReadFrom(fd, c.most), c.result);
        EXPECT_EQ(::lseek(fd, 0, SEEK_CUR), 2) << "the descriptor's position is left alone";
        ::close(fd);
        if (c.result != TFileBytes::Read)
            continue;
        ASSERT_EQ(bytes.Size(), c.size);
        const std::vector<uint8_t> expected = ReadBytes(c.path);
        EXPECT_TRUE(c.size == 0 || std::memcmp(bytes.Data(), expected.data(), c.size) == 0);
    }
}

// The start of a file stands for the whole file only when the read came up short of what was
// asked: a file exactly as long as the read, or longer, may go on.
TEST(FileBytes, TheStartOfAFileIsWholeOnlyWhenTheFileEndedWithinIt)
{
    TempDir temp;
    std::vector<uint8_t> content(1000);
    for (size_t i = 0; i < content.size(); ++i)
        content[i] = uint8_t(i * 13 + 1);
    const std::string path = temp.Write("file", content);
    TFileBytes bytes;
    for (const auto &[asked, whole] : {std::pair{size_t(4096), true}, {content.size(), false}, {size_t(100), false}}) {
        SCOPED_TRACE(asked);
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::lseek(fd, 5, SEEK_SET), 5);
        ASSERT_TRUE(bytes.ReadStart(fd, asked));
        EXPECT_EQ(bytes.Whole(), whole);
        ASSERT_EQ(bytes.Size(), std::min(asked, content.size()));
        EXPECT_EQ(std::memcmp(bytes.Data(), content.data(), bytes.Size()), 0);
        // Read on from there, the rest follows the start.
        ASSERT_EQ(bytes.ReadFrom(fd, 1u << 20, true), TFileBytes::Read);
        EXPECT_EQ(::lseek(fd, 0, SEEK_CUR), 5) << "the descriptor's position is left alone";
        ::close(fd);
        EXPECT_TRUE(bytes.Whole());
        EXPECT_EQ(std::vector<uint8_t>(bytes.Data(), bytes.Data() + bytes.Size()), content);
    }
    // A descriptor that cannot be read gives no start at all.
    const int writeOnly = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(writeOnly, 0);
    EXPECT_FALSE(bytes.ReadStart(writeOnly, 4096));
    EXPECT_FALSE(bytes.Whole());
    ::close(writeOnly);
}

TEST_F(DecoderHelperTest, WithoutTheHelperTheModulesLoadInTheProgram)
{
    TSpiload loader;
    loader.LoadPlugins(KETTO_FIXTURE_MODULE_DIR, (fs::path(temp.path()) / "no-such-helper").string());
    EXPECT_EQ(loader.Decoder(), nullptr);
    ASSERT_NE(loader.FFirstPlugin, nullptr);
    EXPECT_NE(loader.FFirstPlugin->FModule, nullptr);
}

} // namespace
