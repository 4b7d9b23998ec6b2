#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>

#include "image_loading/picture_cache.h"
#include "loader_test_support.h"

namespace {

using namespace std::chrono_literals;

constexpr uint32_t BetaBit = 1u << 0;

// A 2 x 1 picture of two grey levels, so that pictures of the same size still differ.
std::vector<uint8_t> Picture(uint8_t left, uint8_t right, int16_t depth = 24)
{
    return FixturePicture(BetaBit, MakeDib(2, 24, {}, {{left, left, left, right, right, right, 0, 0}}), depth)
        .Bytes();
}

std::vector<uint32_t> Pixels(const TBitmap &bitmap)
{
    std::vector<uint32_t> out;
    for (int y = 0; y < bitmap.Height(); ++y)
        out.insert(out.end(), bitmap.ScanLine(y), bitmap.ScanLine(y) + bitmap.Width());
    return out;
}

// The outcome of one load as the caller sees it.
struct Outcome {
    bool loaded = false;
    std::vector<uint32_t> pixels;
    bool alpha = false;
    std::string fileName;
    TSpi_plugin *plugin = nullptr;
    int32_t colorDepth = 0;

    bool operator==(const Outcome &) const = default;
};

Outcome Observe(const TLoadResult &result)
{
    Outcome o;
    o.loaded = result.Picture != nullptr;
    if (result.Picture) {
        o.pixels = Pixels(result.Picture->Bitmap);
        o.alpha = result.Picture->Bitmap.HasAlpha();
        o.fileName = result.Picture->FileName;
    }
    o.plugin = result.Plugin;
    o.colorDepth = result.ColorDepth;
    return o;
}

class PictureCacheTest : public testing::Test {
protected:
    void SetUp() override
    {
        loader.LoadPlugins(KETTO_FIXTURE_MODULE_DIR "/");
        ASSERT_NE(loader.FFirstPlugin, nullptr);
        cache.SetClock([this] { return FileClockNow() + ahead.count(); });
    }

    // The cache first, a normal load otherwise; the outcome stays in last.
    bool Load(const std::string &path)
    {
        last = LoadPicture(loader, &cache, path);
        return last.Picture != nullptr;
    }

    // Moves the cache's clock on past the settle time, so that every file written so far has
    // settled; the file system's clock, and so every file's times, stay where they are.
    void LetFilesSettle() { ahead += TPictureCache::DefaultSettleTime + 1ms; }

    // A file whose last change lies beyond the settle time, as a user's pictures do.
    std::string Settled(const std::string &name, const std::vector<uint8_t> &bytes)
    {
        const std::string path = dir.Write(name, bytes);
        LetFilesSettle();
        return path;
    }

    int32_t PictureCalls() const { return Stats(loader.FFirstPlugin).picture_calls; }

    TempDir dir;
    TSpiload loader;
    TPictureCache cache;
    TLoadResult last;
    // How far the cache's clock runs ahead of the file system's.
    std::chrono::nanoseconds ahead{0};
};

TEST_F(PictureCacheTest, AnUnchangedFileGivesThePictureItsDecodingGave)
{
    const std::string gif = Settled("a.gif", Picture(10, 20, 8));
    TBitmap native(3, 2);
    native.ScanLine(1)[2] = 0xFF123456;
    const std::string bmp = dir.file("b.bmp");
    native.SaveToFile(bmp);
    LetFilesSettle();

    for (const std::string &path : {gif, bmp}) {
        const std::string other = path == gif ? bmp : gif;
        ASSERT_TRUE(Load(path));
        // What decoding the file gives, without the cache.
        const Outcome decoded = Observe(loader.Load(path));
        ASSERT_TRUE(decoded.loaded);

        ASSERT_TRUE(Load(other));
        const int32_t calls = PictureCalls();
        const uint64_t hits = cache.Hits;
        Load(path);
        EXPECT_EQ(Observe(last), decoded) << path;
        EXPECT_EQ(cache.Hits, hits + 1) << path;
        EXPECT_EQ(PictureCalls(), calls) << path;
    }
}

TEST_F(PictureCacheTest, APictureIsKeptOnlyWhenItsFileHadSettledBeforeTheLoad)
{
    const std::string path = dir.Write("a.kfx", Picture(1, 2));
    TFileIdentity identity;
    ASSERT_TRUE(GetFileIdentity(path, identity));
    const int64_t lastChange = std::max(identity.Modified, identity.Changed);
    const int64_t settle = TPictureCache::DefaultSettleTime.count();
    int64_t now = 0;
    cache.SetClock([&now] { return now; });
    const struct {
        int64_t sinceChange;
        bool kept;
    } cases[] = {{0, false}, {settle - 1, false}, {settle, true}, {10 * settle, true}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.sinceChange);
        cache.Clear();
        now = lastChange + c.sinceChange;
        ASSERT_TRUE(Load(path));
        EXPECT_EQ(cache.Count(), c.kept ? 1u : 0u);
        const uint64_t hits = cache.Hits;
        ASSERT_TRUE(Load(path));
        EXPECT_EQ(cache.Hits, hits + (c.kept ? 1 : 0));
    }
}

TEST_F(PictureCacheTest, AnyChangeToTheFileMeansANormalLoad)
{
    const std::vector<uint8_t> original = Picture(10, 20);
    const std::vector<uint8_t> other = Picture(30, 40);
    ASSERT_EQ(original.size(), other.size());
    const struct {
        const char *what;
        std::function<void(const std::string &path)> change;
    } cases[] = {
        {"rewritten in place", [&](const std::string &) { dir.Write("a.kfx", other); }},
        {"touched", [](const std::string &path) { ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), nullptr, 0), 0); }},
        {"renamed over",
         [&](const std::string &path) { ASSERT_EQ(::rename(dir.Write("new.kfx", other).c_str(), path.c_str()), 0); }},
        {"deleted", [](const std::string &path) { ASSERT_EQ(::unlink(path.c_str()), 0); }},
        {"permissions changed", [](const std::string &path) { ASSERT_EQ(::chmod(path.c_str(), 0), 0); }},
        {"another file at the same path",
         [&](const std::string &path) {
             ASSERT_EQ(::unlink(path.c_str()), 0);
             dir.Write("a.kfx", other);
         }},
        {"a link turned to another file",
         [&](const std::string &path) {
             ASSERT_EQ(::unlink(path.c_str()), 0);
             ASSERT_EQ(::symlink(dir.Write("b.kfx", other).c_str(), path.c_str()), 0);
         }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        cache.Clear();
        const std::string path = Settled("a.kfx", original);
        ASSERT_TRUE(Load(path));
        ASSERT_TRUE(Load(path));
        ASSERT_EQ(cache.Hits, 1u);
        cache.Hits = 0;

        c.change(path);
        const uint64_t misses = cache.Misses;
        const bool loaded = Load(path);
        const Outcome seen = Observe(last);
        EXPECT_EQ(cache.Misses, misses + 1);

        // What a loader that never kept anything makes of the file now.
        TSpiload fresh;
        fresh.LoadPlugins(KETTO_FIXTURE_MODULE_DIR "/");
        const bool freshLoaded = fresh.SetFile(path.c_str()) && fresh.LoadBitmap();
        EXPECT_EQ(loaded, freshLoaded);
        if (freshLoaded) {
            EXPECT_EQ(seen.pixels, Pixels(*fresh.FBitmap));
        }

        ::chmod(path.c_str(), 0644);
        ::unlink(path.c_str());
        ::unlink(dir.file("b.kfx").c_str());
    }
}

TEST_F(PictureCacheTest, AFileRewrittenWithinTheSameSecondShowsItsNewPicture)
{
    // The default settle time, as the program runs: the two versions are written moments apart.
    cache.SetSettleTime(TPictureCache::DefaultSettleTime);
    for (int round = 0; round < 20; ++round) {
        const std::string path = dir.Write("a.kfx", Picture(1, 2));
        ASSERT_TRUE(Load(path));
        dir.Write("a.kfx", Picture(3, 4));
        ASSERT_TRUE(Load(path));
        ASSERT_EQ(Pixels(last.Picture->Bitmap), Pixels([&] {
                      TSpiload fresh;
                      fresh.LoadPlugins(KETTO_FIXTURE_MODULE_DIR "/");
                      EXPECT_TRUE(fresh.SetFile(path.c_str()) && fresh.LoadBitmap());
                      return *fresh.FBitmap;
                  }()))
            << "round " << round;
    }
}

TEST_F(PictureCacheTest, FailedLoadsAreNeverKept)
{
    FixturePicture failing(BetaBit, MakeDib(2, 24, {}, {{1, 2, 3, 4, 5, 6, 0, 0}}));
    failing.header.picture_result = SPI_NO_MEMORY;
    const std::string path = Settled("bad.kfx", failing.Bytes());
    const std::string empty = Settled("empty.bmp", {});
    for (const std::string &p : {path, empty}) {
        EXPECT_FALSE(Load(p));
        EXPECT_FALSE(Load(p));
    }
    EXPECT_EQ(PictureCalls(), 2);
    EXPECT_EQ(cache.Count(), 0u);
    EXPECT_EQ(cache.Hits, 0u);
}

TEST_F(PictureCacheTest, TheBudgetDropsTheLeastRecentlyUsedFirst)
{
    // Each picture is 2 x 1 pixels: 8 bytes.
    cache.SetBudget(16);
    const std::string a = dir.Write("a.kfx", Picture(1, 1));
    const std::string b = dir.Write("b.kfx", Picture(2, 2));
    const std::string c = Settled("c.kfx", Picture(3, 3));
    ASSERT_TRUE(Load(a) && Load(b) && Load(a) && Load(c));
    EXPECT_EQ(cache.Used(), 16u);
    EXPECT_EQ(cache.Hits, 1u);
    // b was used less recently than a, so c took its place.
    const uint64_t misses = cache.Misses;
    ASSERT_TRUE(Load(a) && Load(c));
    EXPECT_EQ(cache.Misses, misses);
    ASSERT_TRUE(Load(b));
    EXPECT_EQ(cache.Misses, misses + 1);

    cache.SetBudget(8);
    EXPECT_EQ(cache.Count(), 1u);
    // With no budget the cache is off: nothing is kept or looked at.
    cache.SetBudget(0);
    EXPECT_EQ(cache.Count(), 0u);
    const uint64_t before = cache.Hits + cache.Misses;
    ASSERT_TRUE(Load(a) && Load(a));
    EXPECT_EQ(cache.Hits + cache.Misses, before);
    EXPECT_EQ(cache.Count(), 0u);
}

TEST_F(PictureCacheTest, PicturesOfAnEarlierPluginListAreNotUsed)
{
    const std::string path = Settled("a.kfx", Picture(5, 6));
    ASSERT_TRUE(Load(path));
    // The modules are unloaded and loaded again: the kept plug-in pointer is no longer valid.
    loader.LoadPlugins(KETTO_FIXTURE_MODULE_DIR "/");
    ASSERT_TRUE(Load(path));
    EXPECT_EQ(cache.Hits, 0u);
    EXPECT_EQ(last.Plugin, loader.FFirstPlugin);
}

} // namespace
