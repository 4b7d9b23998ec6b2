/*
 * Checks how the file patterns that plug-in modules name are added to a list of file types. A
 * module without the export adds none. Otherwise the module's patterns follow in its own order,
 * joined by the list's separator, and any pattern the list already holds in whatever letter case
 * is left out.
 */
#include <filesystem>

#include "image_loading/file_patterns.h"
#include "image_loading/spi_loader.h"
#include "loader_test_support.h"

namespace {

// Builds the fifty numbered patterns a fixture module names, each led by the separator; for
// example, i = 7 gives ";*.k07".
std::string Numbered(char separator)
{
    std::string list;
    for (int i = 0; i < 50; ++i)
        list += separator + std::string("*.k") + char('0' + i / 10) + char('0' + i % 10);
    return list;
}

TEST(FilePatterns, ModulesWithoutTheExportLoadAndAddNothing)
{
    TSpiload loader;
    loader.LoadPlugins(KETTO_FIXTURE_MODULE_DIR "/");
    // Beta.SPI lacks the export; alpha.spi names a list longer than a first small buffer,
    // with entries a file list cannot hold.
    const TSpi_plugin *beta = loader.FFirstPlugin;
    ASSERT_NE(beta, nullptr);
    const TSpi_plugin *alpha = beta->FNext;
    ASSERT_NE(alpha, nullptr);
    EXPECT_EQ(beta->GetFilePatterns, nullptr);
    EXPECT_TRUE(beta->FilePatterns().empty());
    ASSERT_NE(alpha->GetFilePatterns, nullptr);
    const std::vector<std::string> named = alpha->FilePatterns();
    // The 53 are *.kfx, *.JPG, *.KFX and the fifty from *.k00 to *.k49.
    ASSERT_EQ(named.size(), 53u);
    EXPECT_EQ(std::vector<std::string>(named.begin(), named.begin() + 4),
              (std::vector<std::string>{"*.kfx", "*.JPG", "*.KFX", "*.k00"}));
    EXPECT_EQ(named.back(), "*.k49");

    const struct {
        const char *list;
        char separator;
        std::string expected;
    } cases[] = {
        {"*.jpg;*.gif;*.bmp", ';', "*.jpg;*.gif;*.bmp;*.kfx" + Numbered(';')},
        {"*.bmp *.gif *.jpg", ' ', "*.bmp *.gif *.jpg *.kfx" + Numbered(' ')},
        {"", ';', "*.kfx;*.JPG" + Numbered(';')},
    };
    // With an empty list *.JPG stays and *.KFX drops as a repeat of *.kfx; where *.jpg is present,
    // *.JPG drops too.
    for (const auto &c : cases)
        EXPECT_EQ(WithPluginPatterns(c.list, c.separator, loader), c.expected) << c.list;
}

TEST(FilePatterns, WithoutModulesThatNameAnyTheProgramsOwnStay)
{
    TempDir dir;
    std::filesystem::copy_file(FixtureModule("Beta.SPI"), dir.file("only.spi"));
    TSpiload loader;
    // The second folder is never created, so a missing folder is tried as well.
    for (const std::string &folder : {dir.path(), dir.file("empty")}) {
        loader.LoadPlugins(folder.c_str());
        EXPECT_EQ(WithPluginPatterns("*.jpg;*.gif;*.bmp", ';', loader), "*.jpg;*.gif;*.bmp");
        EXPECT_EQ(WithPluginPatterns("*.bmp *.gif *.jpg", ' ', loader), "*.bmp *.gif *.jpg");
    }
}

} // namespace
