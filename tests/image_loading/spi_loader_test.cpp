/*
 * Checks how the loader finds plug-in modules, how SetFile chooses between the built-in readers
 * and a module, and how LoadBitmap and LoadFromMemory fill or empty the bitmap. LoaderTest owns a
 * temporary folder and a TSpiload. LoadFixtureModules must run before Beta, Alpha or Stats are
 * used, because those read the loader's module list. The fixture modules count their calls in
 * FixtureStats, and tests reset those counts just before the step they check. Each decode case
 * first loads a good picture, so the expected values also show what survives a failure.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

#include "image_loading/spi_loader.h"
#include "loader_test_support.h"
#include "platform/errors.h"
#include "raster/bmp.h"

namespace {

// Accept bits for a FixturePicture: going by the cases below, BetaBit makes only Beta accept it
// and AlphaBit only Alpha.
constexpr uint32_t BetaBit = 1u << 0;
constexpr uint32_t AlphaBit = 1u << 1;

// A Windows bitmap file with the given information-header size and a 1 x 1 picture; sizes
// other than 12 and 40 bytes are zero-padded.
std::vector<uint8_t> BmpWithHeaderSize(uint32_t headerSize)
{
    std::vector<uint8_t> out = {'B', 'M'};
    // Writes value little-endian, low byte first: byte i is value shifted right by 8 * i.
    auto put = [&](uint64_t value, int bytes) {
        for (int i = 0; i < bytes; ++i)
            out.push_back(static_cast<uint8_t>(value >> (8 * i)));
    };
    // The file size is the 14-byte file header, the information header and one 4-byte row (3
    // colour bytes padded to 4): 126 for a 108-byte header.
    put(14 + headerSize + 4, 4);
    put(0, 4);
    // The pixels start right after both headers, e.g. at 138 for a 124-byte header.
    put(14 + headerSize, 4);
    put(headerSize, 4);
    put(1, 4);
    put(1, 4);
    put(1, 2);
    put(24, 2);
    // Sixteen header bytes have been written by here (30 in all), so for 108 or 124 the rest of
    // the information header is zeros.
    out.resize(14 + headerSize, 0);
    // The one pixel as bytes 00 00 FF 00: blue 0, green 0, red 255, then the row's padding byte.
    put(0x00FF0000, 4);
    return out;
}

// 2 x 2, 24 bits: red, green on top; blue, white below.
Dib Rgb24()
{
    // Rows are listed top first, each pixel as blue, green, red; a 2-pixel row is 6 bytes.
    return MakeDib(2, 24, {}, {{0, 0, 255, 0, 255, 0}, {255, 0, 0, 255, 255, 255}});
}
// TColor keeps red in the low byte, so the bytes 0,0,255 (blue, green, red) become 0x0000FF.
const std::vector<std::vector<TColor>> Rgb24Colors = {{0x0000FF, 0x00FF00},
                                                      {0xFF0000, 0xFFFFFF}};

// 3 x 2, 8 bits through a three-colour table.
Dib Indexed8()
{
    // Table entries are blue, green, red, reserved; entry 1 becomes TColor 0x1E140A and entry 2
    // becomes 0x3264C8.
    return MakeDib(3, 8, {{0, 0, 0, 0}, {30, 20, 10, 0}, {50, 100, 200, 0}},
                   {{1, 2, 0}, {2, 0, 1}});
}
const std::vector<std::vector<TColor>> Indexed8Colors = {{0x1E140A, 0x3264C8, 0x000000},
                                                         {0x3264C8, 0x000000, 0x1E140A}};

class LoaderTest : public testing::Test {
protected:
    void LoadFixtureModules()
    {
        // The trailing slash checks that a folder given this way still finds the modules.
        loader.LoadPlugins(KETTO_FIXTURE_MODULE_DIR "/");
        ASSERT_NE(Beta(), nullptr);
        ASSERT_NE(Alpha(), nullptr);
        // Zeroing the counters means that later counts cover only what the test does after
        // loading.
        Stats(Beta()) = {};
        Stats(Alpha()) = {};
    }
    // Beta.SPI comes first because the list is sorted by bytes and 'B' (0x42) sorts before 'a'
    // (0x61).
    TSpi_plugin *Beta() const { return loader.FFirstPlugin; }
    TSpi_plugin *Alpha() const
    {
        return loader.FFirstPlugin ? loader.FFirstPlugin->FNext : nullptr;
    }
    // alpha_calls is not part of this sum; a test that needs it reads it separately.
    int32_t Calls(const TSpi_plugin *p) const
    {
        const FixtureStats &s = Stats(p);
        return s.is_supported_calls + s.info_calls + s.picture_calls;
    }

    // Writes a blank picture through TBitmap::SaveToFile under any name, which is how icon.ico
    // below holds bitmap data.
    std::string WriteBmp(const std::string &name, int width, int height)
    {
        TBitmap picture(width, height);
        const std::string path = dir.file(name);
        picture.SaveToFile(path);
        return path;
    }

    TempDir dir;
    TSpiload loader;
};

TEST_F(LoaderTest, KeepsOnlyLoadableModulesInByteOrderOfTheirNames)
{
    for (const std::string &folder :
         {std::string(KETTO_FIXTURE_MODULE_DIR), std::string(KETTO_FIXTURE_MODULE_DIR "/")}) {
        // The folder is run once without and once with a trailing slash, and FPluginDir keeps it
        // exactly as given.
        loader.LoadPlugins(folder.c_str());
        EXPECT_EQ(loader.FPluginDir, folder);
        // Beta.SPI sorts first by bytes; the refused modules and the text file are left out.
        ASSERT_NE(Beta(), nullptr);
        // RTLD_NOLOAD returns a handle only if the module is already loaded and never loads it;
        // the extra reference it takes is dropped by the dlclose calls below.
        void *beta = dlopen(FixtureModule("Beta.SPI").c_str(), RTLD_NOW | RTLD_NOLOAD);
        void *alpha = dlopen(FixtureModule("alpha.spi").c_str(), RTLD_NOW | RTLD_NOLOAD);
        EXPECT_EQ(Beta()->FModule, beta);
        ASSERT_NE(Alpha(), nullptr);
        EXPECT_EQ(Alpha()->FModule, alpha);
        EXPECT_EQ(Alpha()->FNext, nullptr);
        dlclose(beta);
        dlclose(alpha);
        // These modules are not in the list, and none of them is left loaded in the process.
        for (const char *refused : {"required_only.spi", "no_picture.Spi", "archive_only.spi"})
            EXPECT_FALSE(IsLoaded(FixtureModule(refused))) << refused;
    }
}

TEST_F(LoaderTest, ASecondSearchReplacesTheListAndUnloadsTheOldModules)
{
    LoadFixtureModules();
    ASSERT_TRUE(loader.SetFile(dir.Write("a.kfx", FixturePicture(BetaBit).Bytes()).c_str()));
    // The temporary folder holds no modules, so the new search finds none. It must drop the old
    // list and clear FPlugin, which SetFile had pointed at Beta.
    loader.LoadPlugins(dir.path().c_str());
    EXPECT_EQ(loader.FFirstPlugin, nullptr);
    EXPECT_EQ(loader.FPlugin, nullptr);
    EXPECT_FALSE(IsLoaded(FixtureModule("Beta.SPI")));
    EXPECT_FALSE(IsLoaded(FixtureModule("alpha.spi")));
}

TEST_F(LoaderTest, WithoutPluginsNativeKindsStillLoad)
{
    const std::string bmp = WriteBmp("photo.bmp", 3, 2);
    const std::string ico = WriteBmp("icon.ico", 4, 5);
    // Covers a folder with no modules, a folder that does not exist and an empty string.
    for (const std::string &folder : {dir.path(), dir.file("missing"), std::string()}) {
        loader.LoadPlugins(folder.c_str());
        EXPECT_EQ(loader.FFirstPlugin, nullptr) << folder;
        ASSERT_TRUE(loader.SetFile(bmp.c_str()));
        ASSERT_TRUE(loader.LoadBitmap());
        EXPECT_EQ(loader.FBitmap->Width(), 3);
        EXPECT_EQ(loader.FBitmap->Height(), 2);
        ASSERT_TRUE(loader.SetFile(ico.c_str()));
        ASSERT_TRUE(loader.LoadBitmap());
        EXPECT_EQ(loader.FBitmap->Width(), 4);
        // Without modules nothing can take a .gif, and the file does not even exist.
        EXPECT_FALSE(loader.SetFile(dir.file("photo.gif").c_str()));
    }
}

TEST_F(LoaderTest, ExtensionDecidesTheNativeKinds)
{
    loader.LoadPlugins(dir.path().c_str());
    // Forty bytes after the dot, well past what FExt can hold.
    const std::string longExt(40, 'x');
    // Twenty two-byte sequences, 40 bytes, so FExt can only cut this at an even number of bytes
    // after ".A".
    const std::string e14 = [] {
        std::string s;
        for (int i = 0; i < 20; ++i)
            s += "\xC3\xA9";
        return s;
    }();
    const struct {
        std::string name;
        std::string ext;
        bool native;
    } cases[] = {
        {"photo.bmp", ".BMP", true},
        {"PHOTO.Bmp", ".BMP", true},
        {"photo.BMP", ".BMP", true},
        {"archive.tar.bmp", ".BMP", true},
        {"x.ico", ".ICO", true},
        {"x.Wmf", ".WMF", true},
        {"x.emf", ".EMF", true},
        {"pics.d/noext", "", false},
        {"x.bmpx", ".BMPX", false},
        {"x.jpeg", ".JPEG", false},
        {"x.gif", ".GIF", false},
        {"x.bm", ".BM", false},
        // Too long for FExt: kept cut to 31 bytes, never equal to a native kind, and never cut
        // inside a character.
        {"x.bmp" + longExt, ".BMP" + std::string(27, 'X'), false},
        {"x.a" + e14, ".A" + e14.substr(0, 28), false},
    };
    // The folder has no modules, so only the built-in kinds can return true here; FExt is stored
    // upper-cased with its dot.
    for (const auto &c : cases) {
        EXPECT_EQ(loader.SetFile(dir.file(c.name).c_str()), c.native) << c.name;
        EXPECT_EQ(std::string(loader.FExt), c.ext) << c.name;
        EXPECT_EQ(loader.FFileName, dir.file(c.name));
        EXPECT_EQ(loader.FPlugin, nullptr);
    }
}

TEST_F(LoaderTest, NativeNamesAreNeitherOpenedNorOffered)
{
    LoadFixtureModules();
    // None of these exist: opening one to offer it would fail the check.
    for (const char *name : {"photo.bmp", "PHOTO.Bmp", "photo.BMP", "archive.tar.bmp"}) {
        // None of these files exists, yet SetFile succeeds: the built-in kinds are chosen by name
        // alone.
        EXPECT_TRUE(loader.SetFile(dir.file(name).c_str())) << name;
        EXPECT_EQ(loader.FPlugin, nullptr);
    }
    EXPECT_EQ(Calls(Beta()) + Calls(Alpha()), 0);
}

TEST_F(LoaderTest, FirstAcceptingPluginWinsAndEveryOneAskedGetsItsOwnHandle)
{
    LoadFixtureModules();
    const struct {
        uint32_t mask;
        // alphaAsked is 1 only when Beta refuses the file, because the loader stops at the first
        // module that accepts.
        int winner; // 0 Beta, 1 Alpha, -1 none
        int alphaAsked;
    } cases[] = {
        {BetaBit, 0, 0},
        {BetaBit | AlphaBit, 0, 0},
        {AlphaBit, 1, 1},
        {0, -1, 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.mask);
        Stats(Beta()) = {};
        Stats(Alpha()) = {};
        // No extension at all, in a folder whose name has a dot: the plug-ins are asked.
        const std::string file = dir.Write("pics.d/noext", FixturePicture(c.mask).Bytes());
        EXPECT_EQ(loader.SetFile(file.c_str()), c.winner >= 0);
        EXPECT_STREQ(loader.FExt, "");
        EXPECT_EQ(loader.FPlugin, c.winner == 0 ? Beta() : c.winner == 1 ? Alpha() : nullptr);

        EXPECT_EQ(Stats(Beta()).is_supported_calls, 1);
        EXPECT_EQ(Stats(Alpha()).is_supported_calls, c.alphaAsked);
        for (const TSpi_plugin *asked : {Beta(), Alpha()}) {
            const FixtureStats &s = Stats(asked);
            if (s.is_supported_calls == 0)
                continue;
            // Each module is handed a descriptor placed at the start of the file.
            EXPECT_EQ(s.last_offset, 0);
            // Only the plug-in's own handle was open: the previous one was closed first.
            EXPECT_EQ(s.handles_open, 1);
            // The descriptor was closed once the module had been asked.
            EXPECT_FALSE(DescriptorOpen(s.last_fd));
        }
    }
}

TEST_F(LoaderTest, FileThatCannotBeOpenedIsOfferedToNoPlugin)
{
    LoadFixtureModules();
    // A folder and a named pipe carry the .png name but cannot be read as files.
    ASSERT_EQ(mkdir(dir.file("folder.png").c_str(), 0755), 0);
    ASSERT_EQ(mkfifo(dir.file("pipe.png").c_str(), 0600), 0);
    for (const char *name : {"missing.png", "folder.png", "pipe.png"}) {
        // The test finishes, so the pipe is refused without a blocking read-open, which would wait
        // for a writer.
        EXPECT_FALSE(loader.SetFile(dir.file(name).c_str())) << name;
        EXPECT_EQ(loader.FPlugin, nullptr);
    }
    EXPECT_EQ(Calls(Beta()) + Calls(Alpha()), 0);
}

TEST_F(LoaderTest, ABitmapUnderAnotherNameIsReadNativelyWhenNoModuleTakesIt)
{
    TBitmap picture(3, 2);
    picture.ScanLine(1)[2] = 0xFF123456u;
    const std::string saved = dir.file("scene.png");
    // Bitmap bytes under a .png name: no module accepts them, so they are read by content.
    picture.SaveToFile(saved);
    // Forty-two bytes with only the BM signature correct.
    std::vector<uint8_t> damaged(42, 0x7F);
    damaged[0] = 'B';
    damaged[1] = 'M';
    const std::string broken = dir.Write("broken.png", damaged);
    const std::string accepted = dir.Write("taken.kfx", FixturePicture(BetaBit, Rgb24()).Bytes());
    for (bool withModules : {false, true}) {
        SCOPED_TRACE(withModules ? "with modules" : "without modules");
        if (withModules)
            LoadFixtureModules();
        ASSERT_TRUE(loader.SetFile(saved.c_str()));
        EXPECT_EQ(loader.FPlugin, nullptr);
        ASSERT_TRUE(loader.LoadBitmap());
        EXPECT_EQ(loader.FBitmap->Width(), 3);
        EXPECT_EQ(loader.FBitmap->ScanLine(1)[2], 0xFF123456u);
        // One that does not read fails quietly, as a file no reader takes does.
        ASSERT_TRUE(loader.SetFile(broken.c_str()));
        // A bitmap that cannot be read returns false here instead of throwing.
        EXPECT_NO_THROW(EXPECT_FALSE(loader.LoadBitmap()));
    }
    // A file that a module accepts stays the module's.
    ASSERT_TRUE(loader.SetFile(accepted.c_str()));
    EXPECT_EQ(loader.FPlugin, Beta());
    // FBitmapByContent stays false when a module took the file.
    EXPECT_FALSE(loader.FBitmapByContent);
}

TEST_F(LoaderTest, EmptyBmpFileLoadsNothingAndAsksNoPlugin)
{
    LoadFixtureModules();
    // Makes FPlugin point at Beta first, so the next SetFile is seen to clear it.
    ASSERT_TRUE(loader.SetFile(dir.Write("a.kfx", FixturePicture(BetaBit).Bytes()).c_str()));
    Stats(Beta()) = {};
    ASSERT_TRUE(loader.SetFile(dir.Write("x.bmp", {}).c_str()));
    EXPECT_EQ(loader.FPlugin, nullptr);
    // An empty .bmp fails without throwing, and FBitmap is left existing but empty.
    EXPECT_FALSE(loader.LoadBitmap());
    ASSERT_NE(loader.FBitmap, nullptr);
    EXPECT_TRUE(loader.FBitmap->Empty());
    EXPECT_EQ(Calls(Beta()) + Calls(Alpha()), 0);
}

TEST_F(LoaderTest, NativeReaderErrorsPassThroughAndLeaveAnEmptyBitmap)
{
    const std::string good = WriteBmp("good.bmp", 2, 2);
    const std::string v4 = dir.Write("v4.bmp", BmpWithHeaderSize(108));
    const std::string v5 = dir.Write("v5.bmp", BmpWithHeaderSize(124));
    const std::string missing = dir.file("missing.bmp");
    const struct {
        std::string path;
        bool invalidGraphic; // otherwise the open error
    } cases[] = {{v4, true}, {v5, true}, {missing, false}};
    for (const auto &c : cases) {
        // Loading a good picture first makes the emptying after each error visible.
        ASSERT_TRUE(loader.SetFile(good.c_str()));
        ASSERT_TRUE(loader.LoadBitmap());
        ASSERT_TRUE(loader.SetFile(c.path.c_str()));
        // Headers of 108 and 124 bytes raise EInvalidGraphic and a missing file raises
        // EFOpenError; both reach the caller, unlike the quiet failure above.
        if (c.invalidGraphic)
            EXPECT_THROW(loader.LoadBitmap(), EInvalidGraphic) << c.path;
        else
            EXPECT_THROW(loader.LoadBitmap(), EFOpenError) << c.path;
        EXPECT_TRUE(loader.FBitmap->Empty()) << c.path;
    }
}

// One decode through a fixture module, after a good picture was decoded, so that every outcome
// also shows whether the previous picture is gone.
struct DecodeCase {
    const char *name;
    FixturePicture picture;
    bool result;
    // After a failure that happens before the pixels are asked for, the size is 0 x 0; after one
    // that happens later, it is the record's size.
    int width, height;          // FBitmap afterwards; 0 x 0 is the empty bitmap
    int32_t colorDepth;         // FColorDepth afterwards (the good picture leaves 24)
    uint32_t lastError;         // FLastError afterwards
    // Zero when the module's info answer, or the record it gives, is refused before any pixels are
    // asked for.
    int pictureCalls;
    std::vector<std::vector<TColor>> colors; // checked when not empty
};

// Makes gtest print a case by its name rather than as raw bytes.
void PrintTo(const DecodeCase &c, std::ostream *os) { *os << c.name; }

template <typename Change>
FixturePicture Picture(const Dib &dib, int16_t depth, Change change)
{
    // Every case is made for Beta, and then the lambda adjusts it.
    FixturePicture p(BetaBit, dib, depth);
    change(p);
    return p;
}

void SetInfoField(Dib &dib, size_t offset, uint32_t value)
{
    // The value is copied in host byte order. In the standard 40-byte header, offset 4 is biWidth
    // and offset 32 is biClrUsed.
    std::memcpy(dib.info.data() + offset, &value, sizeof value);
}

std::vector<DecodeCase> DecodeCases()
{
    auto same = [](FixturePicture &) {};
    // Depth 16 in InfoFails still leaves 24 from the good picture. The rejected records leave
    // their own 32, so the depth is kept even when the record is refused. RecordTallerThanInfo
    // shows the bitmap takes its size from the record before the pixels are checked.
    return {
        {"Decodes24Bit", Picture(Rgb24(), 24, same), true, 2, 2, 24, 0, 1, Rgb24Colors},
        {"Decodes8Bit", Picture(Indexed8(), 8, same), true, 3, 2, 8, 0, 1, Indexed8Colors},
        {"TextBlockIsFreed",
         Picture(Rgb24(), 24, [](FixturePicture &p) { p.header.text_info = 1; }), true, 2, 2, 24,
         0, 1, Rgb24Colors},
        {"InfoFails",
         Picture(Rgb24(), 16,
                 [](FixturePicture &p) {
                     // A failed info answer that also reports a text block.
                     p.header.info_result = SPI_UNKNOWN_FORMAT;
                     p.header.text_info = 1;
                 }),
         false, 0, 0, 24, 0, 0, {}},
        {"PictureFails",
         Picture(Indexed8(), 8,
                 [](FixturePicture &p) { p.header.picture_result = SPI_BROKEN_DATA; }),
         false, 3, 2, 8, 0, 1, {}},
        {"RecordBeyondLimits",
         Picture(Rgb24(), 32,
                 [](FixturePicture &p) { p.header.width = p.header.height = 100000; }),
         false, 0, 0, 32, 0, 0, {}},
        {"RecordWithoutArea",
         Picture(Rgb24(), 32, [](FixturePicture &p) { p.header.height = 0; }), false, 0, 0, 32,
         0, 0, {}},
        {"RecordNegativeHeight",
         Picture(Rgb24(), 32, [](FixturePicture &p) { p.header.height = -2; }), false, 0, 0, 32,
         0, 0, {}},
        {"InfoWidthNotRecordWidth",
         Picture(Rgb24(), 24, [](FixturePicture &p) { SetInfoField(p.dib, 4, 3); }), false, 2,
         2, 24, EINVAL, 1, {}},
        {"RecordTallerThanInfo",
         Picture(Rgb24(), 24, [](FixturePicture &p) { p.header.height = 3; }), false, 2, 3, 24,
         EINVAL, 1, {}},
        {"PixelBlockTooSmall",
         Picture(Rgb24(), 24, [](FixturePicture &p) { p.dib.bits.pop_back(); }), false, 2, 2, 24,
         EINVAL, 1, {}},
        {"ColourTableLargerThanBlock",
         Picture(Indexed8(), 8, [](FixturePicture &p) { SetInfoField(p.dib, 32, 256); }), false,
         3, 2, 8, EINVAL, 1, {}},
        {"InfoBlockShorterThanHeader",
         Picture(Rgb24(), 24, [](FixturePicture &p) { p.dib.info.resize(20); }), false, 2, 2, 24,
         EINVAL, 1, {}},
        {"NoBlocksButSuccess",
         Picture(Rgb24(), 24,
                 [](FixturePicture &p) { p.header.null_info = p.header.null_bits = 1; }),
         false, 2, 2, 24, EINVAL, 1, {}},
        {"NoPixelBlockButSuccess",
         Picture(Rgb24(), 24, [](FixturePicture &p) { p.header.null_bits = 1; }), false, 2, 2,
         24, EINVAL, 1, {}},
        // Handles that are not blocks, wherever they point, are refused without touching
        // memory that cannot be read.
        {"HandlesInUnreadableMemory",
         Picture(Rgb24(), 24,
                 [](FixturePicture &p) { p.header.lying_handles = FIXTURE_LIE_UNMAPPED; }),
         false, 2, 2, 24, EINVAL, 1, {}},
        {"HandlesAtTheEndOfReadableMemory",
         Picture(Rgb24(), 24,
                 [](FixturePicture &p) { p.header.lying_handles = FIXTURE_LIE_PAGE_END; }),
         false, 2, 2, 24, EINVAL, 1, {}},
        {"HandlesToMemoryThatIsNoBlock",
         Picture(Rgb24(), 24,
                 [](FixturePicture &p) { p.header.lying_handles = FIXTURE_LIE_NOT_BLOCK; }),
         false, 2, 2, 24, EINVAL, 1, {}},
        {"HandlesToAStaticBufferThatBeginsAsABlock",
         Picture(Rgb24(), 24,
                 [](FixturePicture &p) { p.header.lying_handles = FIXTURE_LIE_MARKED; }),
         false, 2, 2, 24, EINVAL, 1, {}},
        {"NoInfoBlockButSuccess",
         Picture(Rgb24(), 24, [](FixturePicture &p) { p.header.null_info = 1; }), false, 2, 2,
         24, EINVAL, 1, {}},
    };
}

// Runs the LoaderTest fixture once for each DecodeCase.
class PluginDecode : public LoaderTest, public testing::WithParamInterface<DecodeCase> {};

TEST_P(PluginDecode, FillsOrEmptiesTheBitmapAsTheModuleAnswers)
{
    const DecodeCase &c = GetParam();
    LoadFixtureModules();
    const std::string good = dir.Write("good.kfx", FixturePicture(BetaBit, Rgb24()).Bytes());
    ASSERT_TRUE(loader.SetFile(good.c_str()));
    ASSERT_TRUE(loader.LoadBitmap());
    ASSERT_EQ(loader.FBitmap->Width(), 2);
    // Resetting after the good load means the counts below cover only the case itself.
    Stats(Beta()) = {};

    ASSERT_TRUE(loader.SetFile(dir.Write("case.kfx", c.picture.Bytes()).c_str()));
    ASSERT_EQ(loader.FPlugin, Beta());
    EXPECT_EQ(loader.LoadBitmap(), c.result);
    ASSERT_NE(loader.FBitmap, nullptr);
    EXPECT_EQ(loader.FBitmap->Width(), c.width);
    EXPECT_EQ(loader.FBitmap->Height(), c.height);
    EXPECT_EQ(loader.FColorDepth, c.colorDepth);
    EXPECT_EQ(loader.FLastError, c.lastError);
    // Each case asks for the picture's information exactly once, even where it fails.
    EXPECT_EQ(Stats(Beta()).info_calls, 1);
    EXPECT_EQ(Stats(Beta()).picture_calls, c.pictureCalls);
    EXPECT_EQ(Calls(Alpha()), 0);
    // Cases with no colours listed skip this check. Pixels returns TColor, with red in the low
    // byte.
    for (size_t y = 0; y < c.colors.size(); ++y)
        for (size_t x = 0; x < c.colors[y].size(); ++x)
            EXPECT_EQ(loader.FBitmap->Canvas().Pixels(int(x), int(y)), c.colors[y][x])
                << "at " << x << "," << y;
}

INSTANTIATE_TEST_SUITE_P(Cases, PluginDecode, testing::ValuesIn(DecodeCases()),
                         [](const testing::TestParamInfo<DecodeCase> &info) {
                             return std::string(info.param.name);
                         });

// 2 x 1, 32 bits: a half-transparent red and a fully transparent pixel whose colour channels
// must survive (straight alpha keeps them), then the alpha bytes of the row as given.
Dib Bgra32(uint8_t firstAlpha, uint8_t secondAlpha)
{
    // Pixel 1 is blue 0, green 0, red 255 with firstAlpha; pixel 2 is blue 10, green 20, red 30
    // with secondAlpha.
    return MakeDib(2, 32, {}, {{0, 0, 255, firstAlpha, 10, 20, 30, secondAlpha}});
}

TEST_F(LoaderTest, OnlyTheAlphaExportsAnswerKeepsItsAlpha)
{
    LoadFixtureModules();
    // Only Alpha has the alpha export, so Beta shows the path without it.
    ASSERT_NE(Alpha()->GetPictureAlpha, nullptr);
    ASSERT_EQ(Beta()->GetPictureAlpha, nullptr);
    const struct {
        const char *name;
        uint32_t accept;
        Dib dib;
        bool hasAlpha;
        // ScanLine holds 0xAARRGGBB, so pixel 2 with alpha 0 reads 0x001E140A: its colour is kept
        // although it is fully transparent.
        uint32_t first, second; // the pixels as the bitmap holds them
    } cases[] = {
        // A module that knows the export is asked through it, and its alpha is kept.
        {"alpha", AlphaBit, Bgra32(128, 0), true, 0x80FF0000u, 0x001E140Au},
        // An opaque answer keeps the opaque paths, though it came through the export.
        {"opaque through the export", AlphaBit, Bgra32(255, 255), false, 0xFFFF0000u, 0xFF1E140Au},
        {"24 bits through the export", AlphaBit, MakeDib(2, 24, {}, {{0, 0, 255, 10, 20, 30}}), false,
         0xFFFF0000u, 0xFF1E140Au},
        // A module without the export is called as it always was: the fourth byte is ignored.
        {"without the export", BetaBit, Bgra32(128, 0), false, 0xFFFF0000u, 0xFF1E140Au},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Stats(Beta()) = {};
        Stats(Alpha()) = {};
        ASSERT_TRUE(loader.SetFile(dir.Write("pixel.kfx", FixturePicture(c.accept, c.dib).Bytes()).c_str()));
        ASSERT_TRUE(loader.LoadBitmap());
        // The counters of whichever module accepted the file.
        const FixtureStats &used = Stats(loader.FPlugin);
        // Exactly one decode call is made: through the alpha export when the module has it,
        // otherwise through the plain one.
        EXPECT_EQ(used.alpha_calls + used.picture_calls, 1);
        EXPECT_EQ(used.alpha_calls, loader.FPlugin == Alpha() ? 1 : 0);
        EXPECT_EQ(loader.FBitmap->HasAlpha(), c.hasAlpha);
        EXPECT_EQ(loader.FBitmap->ScanLine(0)[0], c.first);
        EXPECT_EQ(loader.FBitmap->ScanLine(0)[1], c.second);
        // The picture cache keeps what the loader made, alpha included.
        EXPECT_EQ(loader.Load(loader.FFileName).Picture->Bitmap.HasAlpha(), c.hasAlpha);
    }
}

TEST_F(LoaderTest, APictureInMemoryIsReadAsTheSameFileWouldBe)
{
    LoadFixtureModules();
    TBitmap small(3, 2);
    small.ScanLine(1)[2] = 0xFF123456u;
    const std::vector<uint8_t> bmp = EncodeBitmapFile(small);
    const std::vector<uint8_t> fixture = FixturePicture(AlphaBit, Bgra32(128, 0)).Bytes();

    // A Windows bitmap is read natively: no module is asked.
    ASSERT_TRUE(loader.LoadFromMemory(bmp));
    EXPECT_EQ(loader.FPlugin, nullptr);
    EXPECT_EQ(loader.FBitmap->ScanLine(1)[2], 0xFF123456u);
    EXPECT_EQ(Calls(Beta()) + Calls(Alpha()), 0);

    // Anything else goes to the modules in order, each offered the bytes as a descriptor at
    // their start, and is decoded from memory by the one that accepts it.
    ASSERT_TRUE(loader.LoadFromMemory(fixture));
    EXPECT_EQ(loader.FPlugin, Alpha());
    // Beta was offered the bytes once and refused, so Alpha took them.
    EXPECT_EQ(Stats(Beta()).is_supported_calls, 1);
    EXPECT_EQ(Stats(Alpha()).last_offset, 0);
    // The flags tell the module that its input comes from memory.
    EXPECT_EQ(Stats(Alpha()).last_flags, uint32_t(SPI_INPUT_MEMORY));
    EXPECT_EQ(Stats(Alpha()).alpha_calls, 1);
    EXPECT_TRUE(loader.FBitmap->HasAlpha());
    EXPECT_EQ(loader.FBitmap->ScanLine(0)[0], 0x80FF0000u);
    // The descriptor that carried the bytes is closed afterwards.
    EXPECT_FALSE(DescriptorOpen(Stats(Alpha()).last_fd));
    // No file name is kept for a picture that came from memory.
    EXPECT_TRUE(loader.FFileName.empty());

    // Bytes that nobody reads, and no bytes at all, load nothing.
    const std::vector<uint8_t> garbage(100, 0x5A);
    EXPECT_FALSE(loader.LoadFromMemory(garbage));
    // An empty input is refused, and the bitmap is left empty by the failed loads.
    EXPECT_FALSE(loader.LoadFromMemory({}));
    EXPECT_TRUE(loader.FBitmap->Empty());
}

} // namespace
