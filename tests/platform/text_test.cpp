/*
 * Unit tests pin down the text helpers' behaviour through tables of inputs and expected outputs.
 * The helpers covered are integer parsing in a throwing and an optional form, decimal formatting,
 * splitting a path into folder and extension, ASCII upper-casing and list splitting. Each table
 * row runs under SCOPED_TRACE, so a failure names the input that caused it.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string_view>
#include <vector>

#include "platform/errors.h"
#include "platform/text.h"

namespace {

TEST(StrToInt, FollowsTheIntegerGrammar)
{
    // Only spaces are skipped, and only before the number. Hex takes a $, 0x or x prefix and no
    // sign, and wraps through 32 bits: $FFFFFFFF gives -1 while $100000000 is refused.
    const struct {
        const char *text;
        std::optional<int32_t> value;
    } cases[] = {
        {"640", 640},
        {" 640", 640},
        {"   640", 640},
        {"640 ", std::nullopt},
        {"\t640", std::nullopt},
        {"+640", 640},
        {"-640", -640},
        {"0640", 640},
        {"-0", 0},
        {"$280", 640},
        {"0x1E0", 480},
        {"0X1e0", 480},
        {"x1e0", 480},
        {"X1E0", 480},
        {" $00a", 10},
        {"2147483647", 2147483647},
        {"-2147483648", INT32_MIN},
        {"2147483648", std::nullopt},
        {"-2147483649", std::nullopt},
        {"-2149483649", std::nullopt},
        {"99999999999999999999", std::nullopt},
        {"$FFFFFFFF", -1},
        {"$80000000", INT32_MIN},
        {"$000000000FF", 255},
        {"$100000000", std::nullopt},
        {"-$10", std::nullopt},
        {"+0x10", std::nullopt},
        {"", std::nullopt},
        {"   ", std::nullopt},
        {"+", std::nullopt},
        {"-", std::nullopt},
        {"$", std::nullopt},
        {"0x", std::nullopt},
        {"x", std::nullopt},
        {"12a", std::nullopt},
        {"$12g", std::nullopt},
        {"1 2", std::nullopt},
        {"--1", std::nullopt},
        {"６４０", std::nullopt}, // full-width digits are not digits
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string("\"") + c.text + "\"");
        // Both parsers must agree on every row: where the optional is empty, StrToInt must throw
        // EConvertError.
        EXPECT_EQ(TryStrToInt(c.text), c.value);
        if (c.value) {
            EXPECT_EQ(StrToInt(c.text), *c.value);
        } else {
            EXPECT_THROW(StrToInt(c.text), EConvertError);
        }
    }
}

TEST(StrToInt, ConversionErrorNamesTheWholeText)
{
    // " 640 " shows that the message quotes the text exactly as given, spaces included, while ""
    // gives empty quotes.
    for (const char *text : {"", "abc", " 640 ", "写真"}) {
        try {
            StrToInt(text);
            ADD_FAILURE() << "no error for " << text;
        } catch (const EConvertError &e) {
            EXPECT_EQ(e.Message(), std::string("'") + text + "' は整数ではありません");
        }
    }
}

TEST(IntToStr, WritesDecimalWithASign)
{
    EXPECT_EQ(IntToStr(0), "0");
    EXPECT_EQ(IntToStr(-1), "-1");
    // INT32_MIN has no positive counterpart, so this checks that its sign and all ten digits still
    // come out.
    EXPECT_EQ(IntToStr(INT32_MIN), "-2147483648");
    EXPECT_EQ(IntToStr(32767), "32767");
}

TEST(PathFunctions, ExtractFilePathAndExt)
{
    // The folder keeps its trailing slash. The extension starts at the last dot after the last
    // slash, so "/a.b/c" has none and ".hidden" is all extension. Multibyte names pass through
    // unchanged.
    const struct {
        const char *path, *folder, *ext;
    } cases[] = {
        {"/home/user/photo.bmp", "/home/user/", ".bmp"},
        {"archive.tar.bmp", "", ".bmp"},
        {"pics.d/noext", "pics.d/", ""},
        {"/x", "/", ""},
        {"/", "/", ""},
        {"", "", ""},
        {"name.", "", "."},
        {".hidden", "", ".hidden"},
        {"/a.b/c", "/a.b/", ""},
        {"/写真/猫.BMP", "/写真/", ".BMP"},
        {"/フォルダ.d/画像", "/フォルダ.d/", ""},
        {"dir/.ext.GIF", "dir/", ".GIF"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(ExtractFilePath(c.path), c.folder);
        EXPECT_EQ(ExtractFileExt(c.path), c.ext);
    }
}

TEST(UpperCase, ChangesOnlyAsciiLetters)
{
    // Only a to z change: full-width letters, é and the ASCII neighbours of the letters stay as
    // they are.
    const std::pair<const char *, const char *> cases[] = {
        {".bmp", ".BMP"}, {"PHOTO.Bmp", "PHOTO.BMP"}, {"a-z{}@[`", "A-Z{}@[`"},
        {"ｇｉｆ.gif", "ｇｉｆ.GIF"}, {"é.jpeg", "é.JPEG"}, {"", ""},
    };
    for (const auto &[in, out] : cases)
        EXPECT_EQ(UpperCase(in), out) << in;
}

TEST(SplitList, GivesTheNonEmptyPiecesInOrder)
{
    using Pieces = std::vector<std::string_view>;
    // Empty pieces are dropped but spaces are kept, and only the given separator splits, so ';'
    // stays inside a '|' piece.
    const struct {
        const char *list;
        char separator;
        Pieces pieces;
    } cases[] = {
        {"", ';', {}},
        {";", ';', {}},
        {";;;", ';', {}},
        {"*.bmp", ';', {"*.bmp"}},
        {"*.bmp;*.gif", ';', {"*.bmp", "*.gif"}},
        {";*.bmp", ';', {"*.bmp"}},
        {"*.bmp;", ';', {"*.bmp"}},
        {"*.bmp;;*.gif", ';', {"*.bmp", "*.gif"}},
        {";;a;;b;;", ';', {"a", "b"}},
        {" ; ", ';', {" ", " "}},
        {"*.bmp|*.gif;*.png", '|', {"*.bmp", "*.gif;*.png"}},
        {"写真;*.ＢＭＰ", ';', {"写真", "*.ＢＭＰ"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string("\"") + c.list + "\"");
        EXPECT_EQ(SplitList(c.list, c.separator), c.pieces);
    }
}

} // namespace
