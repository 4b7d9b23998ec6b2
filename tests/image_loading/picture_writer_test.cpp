// Writing through plug-in modules: which modules write, which kind a file name asks for, what
// the encoder is handed, and what a save does with an encoder that fails or misbehaves.
#include <gmock/gmock.h>

#include <filesystem>

#include "image_loading/picture_writer.h"
#include "image_loading/spi_loader.h"
#include "loader_test_support.h"
#include "platform/errors.h"
#include "raster/bmp.h"

namespace fs = std::filesystem;
using ::testing::ElementsAre;

namespace {

std::string WriterModule(const std::string &name)
{
    return std::string(KETTO_FIXTURE_WRITER_DIR) + "/" + name;
}

FixtureWriter &Writer(const TSpi_plugin *plugin)
{
    auto *writer = static_cast<FixtureWriter *>(dlsym(plugin->FModule, "fixture_writer"));
    if (!writer)
        throw std::runtime_error("not a writing fixture module");
    return *writer;
}

// A module writes only with both exports; the one that has only one of them is loaded for
// reading all the same.
TEST(PluginSaveFormat, OnlyAModuleWithBothWritingExportsWrites)
{
    for (const char *name : {"a_format_only.spi", "b_encode_only.spi"}) {
        SCOPED_TRACE(name);
        TSpi_plugin plugin;
        ASSERT_TRUE(plugin.Load(WriterModule(name).c_str()));
        EXPECT_EQ(plugin.GetSaveFormat, nullptr);
        EXPECT_EQ(plugin.EncodePicture, nullptr);
        EXPECT_FALSE(plugin.SaveFormat().has_value());
    }
    TSpi_plugin plugin;
    ASSERT_TRUE(plugin.Load(WriterModule("c_writer.spi").c_str()));
    const std::optional<TSaveFormat> format = plugin.SaveFormat();
    ASSERT_TRUE(format.has_value());
    EXPECT_EQ(format->Name, "Fixture 7");
    EXPECT_THAT(format->Patterns, ElementsAre("*.kfx", "*.k7"));
}

struct FormatCase {
    std::string answer;
    bool writes;
    std::string name;
    std::vector<std::string> patterns;
};

TEST(PluginSaveFormat, TheAnswerIsReadWithThePatternListsRules)
{
    const std::string many = [] {
        std::string list = "Many|*.m0";
        for (int i = 1; i < 100; ++i)
            list += ";*.m" + std::to_string(i);
        return list;
    }();
    const FormatCase cases[] = {
        {"PNG|*.png", true, "PNG", {"*.png"}},
        {"TIFF|*.tif;*.tiff", true, "TIFF", {"*.tif", "*.tiff"}},
        {"JPEG 2000|*.jp2", true, "JPEG 2000", {"*.jp2"}},
        // Patterns a filter cannot hold are left out, as in the reading list.
        {"PNG|bad pattern;;*.png;a/b;*.p(n)g", true, "PNG", {"*.png"}},
        // No kind to offer: no bar, no name, a name a filter would break, no usable pattern.
        {"*.png", false, "", {}},
        {"|*.png", false, "", {}},
        {"  |*.png", false, "", {}},
        {"P(N)G|*.png", false, "", {}},
        {"PNG|", false, "", {}},
        {"PNG|bad pattern", false, "", {}},
    };
    TSpi_plugin plugin;
    ASSERT_TRUE(plugin.Load(WriterModule("c_writer.spi").c_str()));
    FixtureWriter &writer = Writer(&plugin);
    for (const FormatCase &c : cases) {
        SCOPED_TRACE(c.answer);
        std::snprintf(writer.save_format, sizeof writer.save_format, "%s", c.answer.c_str());
        const std::optional<TSaveFormat> format = plugin.SaveFormat();
        ASSERT_EQ(format.has_value(), c.writes);
        if (format) {
            EXPECT_EQ(format->Name, c.name);
            EXPECT_EQ(format->Patterns, c.patterns);
        }
    }
    // An answer longer than a first small buffer takes is asked for again, whole.
    ASSERT_GT(many.size(), 256u);
    ASSERT_LT(many.size(), sizeof writer.save_format);
    std::snprintf(writer.save_format, sizeof writer.save_format, "%s", many.c_str());
    const std::optional<TSaveFormat> format = plugin.SaveFormat();
    ASSERT_TRUE(format.has_value());
    EXPECT_EQ(format->Patterns.size(), 100u);
    EXPECT_EQ(format->Patterns.back(), "*.m99");
    writer.save_format[0] = '\0';
}

class WriterTest : public testing::Test {
protected:
    void SetUp() override
    {
        loader.LoadPlugins(KETTO_FIXTURE_WRITER_DIR);
        const std::vector<TWriter> writers = Writers(loader);
        ASSERT_EQ(writers.size(), 2u);
        first = writers[0].Plugin;
        second = writers[1].Plugin;
        for (const TSpi_plugin *plugin : {first, second})
            Writer(plugin) = {};
    }

    TSpiload loader;
    const TSpi_plugin *first = nullptr;
    const TSpi_plugin *second = nullptr;
    TempDir dir;
};

TEST_F(WriterTest, WritersComeInModuleOrder)
{
    const std::vector<TWriter> writers = Writers(loader);
    EXPECT_EQ(writers[0].Format.Name, "Fixture 7");
    EXPECT_EQ(writers[1].Format.Name, "Fixture 8");
    EXPECT_THAT(writers[1].Format.Patterns, ElementsAre("*.kfx", "*.k8"));
}

TEST_F(WriterTest, TheNamesExtensionChoosesTheWriter)
{
    struct Case {
        const char *name;
        const TSpi_plugin *writer;
    } cases[] = {
        {"/some/folder/picture.kfx", first}, // both claim it; the first in order writes
        {"picture.KFX", first},              // letter case is ignored
        {"picture.k8", second},
        {"/a/b/PICTURE.K7", first},
        {"picture.bmp", nullptr},
        {"picture.Bmp", nullptr},
        {"picture", nullptr},                // no writer knows it: a bitmap
        {"picture.png", nullptr},
        {"folder.kfx/picture", nullptr},     // only the file's own name counts
        {"picture.kfx.bak", nullptr},
    };
    for (const Case &c : cases)
        EXPECT_EQ(WriterFor(loader, c.name), c.writer) << c.name;

    // A module that names bitmaps does not take them from the program.
    std::snprintf(Writer(first).save_format, sizeof Writer(first).save_format, "Bitmap|*.bmp;*.kfx");
    EXPECT_EQ(WriterFor(loader, "picture.bmp"), nullptr);
    EXPECT_EQ(WriterFor(loader, "picture.kfx"), first);
}

// The encoder gets the canvas as the rows of a bitmap file: bottom-up, blue-green-red, each
// row padded with zeros; a width of 5 needs padding, and the pattern shows a flip or a swap.
// The fixture's file then opens as the same picture.
TEST_F(WriterTest, TheEncoderGetsABottomUp24BitPictureAndItsFileOpensAsTheCanvas)
{
    const TBitmap canvas = Pattern(5, 3, 7, true);
    const std::string file = dir.file("canvas.kfx");
    SavePictureFile(loader, canvas, file);

    const FixtureWriter &writer = Writer(first);
    EXPECT_EQ(writer.encode_calls, 1);
    EXPECT_EQ(Writer(second).encode_calls, 0);
    const SpiBitmapInfoHeader &h = writer.last_header;
    EXPECT_EQ(h.biSize, 40u);
    EXPECT_EQ(h.biWidth, 5);
    EXPECT_EQ(h.biHeight, 3);
    EXPECT_EQ(h.biPlanes, 1);
    EXPECT_EQ(h.biBitCount, 24);
    EXPECT_EQ(h.biCompression, uint32_t(SPI_BI_RGB));
    EXPECT_EQ(h.biSizeImage, 16u * 3);
    EXPECT_EQ(writer.last_bits_size, 16u * 3);
    EXPECT_EQ(writer.last_flags, 0u);

    // The rows are exactly a bitmap file's pixel rows.
    const std::vector<uint8_t> bmp = EncodeBitmapFile(canvas);
    const std::vector<uint8_t> saved = ReadBytes(file);
    ASSERT_EQ(saved.size(), sizeof(FixtureFile) + 40 + 48);
    EXPECT_TRUE(std::equal(bmp.begin() + 54, bmp.end(), saved.end() - 48));

    ASSERT_TRUE(loader.SetFile(file.c_str()));
    ASSERT_TRUE(loader.LoadBitmap());
    TBitmap opaque = canvas;
    for (int y = 0; y < 3; ++y)
        for (int x = 0; x < 5; ++x)
            opaque.ScanLine(y)[x] |= 0xFF000000u;
    EXPECT_TRUE(SamePixels(*loader.FBitmap, opaque));
    EXPECT_THAT(FolderListing(dir.path()), ElementsAre("canvas.kfx"));
}

// Every way an encoder can fail leaves the old file as it was, with nothing beside it, and is
// reported as the write error a bitmap save that falls short raises.
TEST_F(WriterTest, AFailedEncodingLeavesTheOldFileAndRaisesTheWriteError)
{
    const std::string file = dir.file("canvas.kfx");
    const std::vector<uint8_t> old = {'o', 'l', 'd'};
    for (int mode : {FIXTURE_ENCODE_FAIL, FIXTURE_ENCODE_FAIL_BLOCK, FIXTURE_ENCODE_NO_BLOCK,
                     FIXTURE_ENCODE_NOT_BLOCK, FIXTURE_ENCODE_EMPTY}) {
        SCOPED_TRACE(mode);
        WriteBytes(file, old);
        Writer(first).mode = mode;
        try {
            SavePictureFile(loader, Pattern(4, 4), file);
            ADD_FAILURE() << "no error";
        } catch (const EWriteError &e) {
            EXPECT_EQ(e.Message(), Msg::WriteError);
        }
        EXPECT_EQ(ReadBytes(file), old);
        EXPECT_THAT(FolderListing(dir.path()), ElementsAre("canvas.kfx"));
    }
    // A first save that fails makes no file at all.
    fs::remove(file);
    EXPECT_THROW(SavePictureFile(loader, Pattern(4, 4), file), EWriteError);
    EXPECT_TRUE(FolderListing(dir.path()).empty());
}

// The file is exactly the block the module hands back, however short: nothing of the memory
// beyond the block is read (the sanitizer build would see it).
TEST_F(WriterTest, TheFileIsExactlyTheBlock)
{
    Writer(first).mode = FIXTURE_ENCODE_SHORT;
    const std::string file = dir.file("canvas.kfx");
    SavePictureFile(loader, Pattern(64, 64), file);
    EXPECT_EQ(ReadBytes(file), (std::vector<uint8_t>{'K', 'F', 'X', '!'}));
}

TEST_F(WriterTest, ANameNoWriterKnowsIsWrittenAsABitmap)
{
    const TBitmap canvas = Pattern(3, 2);
    for (const char *name : {"canvas.bmp", "canvas.png", "canvas"}) {
        SavePictureFile(loader, canvas, dir.file(name));
        EXPECT_EQ(ReadBytes(dir.file(name)), EncodeBitmapFile(canvas)) << name;
    }
    EXPECT_EQ(Writer(first).encode_calls + Writer(second).encode_calls, 0);
}

} // namespace
