/*
 * Tests the BMP reader through its two forms. ReadBitmapFile and ReadBitmapBytes return a
 * DibFault, while LoadBitmapFile and LoadBitmapBytes throw platform errors. Read runs both forms
 * on one file and checks that they agree, that a failure leaves the bitmap empty and that every
 * pixel comes out opaque; each corpus and fixture test then compares that outcome with an
 * expectation and, when built with Qt, with Qt's reading. The rest feed DIBs built by MakeBmp
 * straight to the reader to pin each format, each refusal with its message, and the equality of
 * chunked file reading and reading from memory.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>

#include <unistd.h>

#include "dib_builder.h"
#include "raster/bmp.h"
#include "platform/errors.h"
#include "test_support.h"

#ifdef KETTO_HAVE_QT_ORACLE
#include <QImage>
#endif

namespace fs = std::filesystem;

namespace {

// The conformance pictures, split into folders of good, bad and questionable files.
const fs::path Corpus = fs::path(KETTO_SHARED_DIR) / "testdata" / "bmpsuite";

// Sorted because directory_iterator gives no order, which keeps test order and printed output
// stable.
std::vector<fs::path> CorpusFiles(const char *folder)
{
    std::vector<fs::path> files;
    for (const auto &entry : fs::directory_iterator(Corpus / folder))
        if (entry.path().extension() == ".bmp")
            files.push_back(entry.path());
    std::sort(files.begin(), files.end());
    return files;
}

// GTEST_SKIP returns from the test body, so nothing after the macro runs when the folder is
// absent.
#define SKIP_WITHOUT_CORPUS()                                                                      \
    if (!fs::is_directory(Corpus))                                                                 \
    GTEST_SKIP() << "The BMP conformance pictures are not at " << Corpus                          \
                 << "; they live beside the repository, not in it"

// What reading a file came to: the picture, or the reason for the refusal with the error's
// class and message.
struct Outcome {
    // ok is set only when the throwing reader succeeds.
    bool ok = false;
    std::string reason; // DibFaultName of the refusal, or "picture"
    std::string error;  // "invalid", "resources", "read", "open" or another class
    std::string message;
    // The picture read by the fault-returning reader; it is the one the checks look at.
    TBitmap picture;
};

Outcome Read(const fs::path &file)
{
    Outcome o;
    // A failure leaves reason as the fault's name; success leaves it as "picture".
    const DibFault fault = ReadBitmapFile(o.picture, file.string());
    o.reason = fault == DibFault::None ? "picture" : DibFaultName(fault);
    try {
        // The throwing reader reads into a separate bitmap, so the two readers cannot affect each
        // other.
        TBitmap again;
        LoadBitmapFile(again, file.string());
        o.ok = true;
        // Checks one direction only: if the throwing reader succeeds, the fault-returning reader
        // must have succeeded too.
        EXPECT_EQ(fault, DibFault::None) << "the raising reader accepted what the other refused";
    } catch (const EInvalidGraphic &e) {
        o.error = "invalid", o.message = e.Message();
    } catch (const EOutOfResources &e) {
        o.error = "resources", o.message = e.Message();
    } catch (const EReadError &e) {
        o.error = "read", o.message = e.Message();
    } catch (const EFOpenError &e) {
        o.error = "open", o.message = e.Message();
    } catch (const EPlatformError &e) {
        o.error = "other", o.message = e.Message();
    }
    if (!o.ok) {
        EXPECT_TRUE(o.picture.Empty()) << "a failed read must leave the bitmap empty";
    }
    // Every pixel of a picture is opaque, whatever the file says or leaves out.
    for (int y = 0; y < o.picture.Height(); ++y)
        for (int x = 0; x < o.picture.Width(); ++x)
            if (o.picture.ScanLine(y)[x] >> 24 != 0xFF) {
                ADD_FAILURE() << "pixel " << x << "," << y << " is not opaque";
                return o;
            }
    return o;
}

#ifdef KETTO_HAVE_QT_ORACLE
// The number of pixels whose colour differs from Qt's reading of the same file, or -1 when the
// sizes differ. The first difference is described in `first`.
long DifferencesFromQt(const TBitmap &ours, const QImage &original, std::string &first)
{
    // Conversion to RGB32 gives pixel() a packed 0xAARRGGBB value. Masking both sides to 24 bits
    // compares colour only.
    const QImage qt = original.convertToFormat(QImage::Format_RGB32);
    if (qt.width() != ours.Width() || qt.height() != ours.Height()) {
        first = "size " + std::to_string(ours.Width()) + "x" + std::to_string(ours.Height()) +
                " against Qt's " + std::to_string(qt.width()) + "x" + std::to_string(qt.height());
        return -1;
    }
    long differences = 0;
    for (int y = 0; y < qt.height(); ++y)
        for (int x = 0; x < qt.width(); ++x) {
            const uint32_t want = qt.pixel(x, y) & 0xFFFFFFu;
            const uint32_t got = ours.ScanLine(y)[x] & 0xFFFFFFu;
            // Every difference is counted, but only the first one is described.
            if (want != got && differences++ == 0) {
                char text[96];
                std::snprintf(text, sizeof text, "(%d,%d) is %06X, Qt has %06X", x, y, got, want);
                first = text;
            }
        }
    return differences;
}
#endif

TEST(BmpCorpus, GoodFilesMatchQtExceptTheNewerHeaders)
{
    SKIP_WITHOUT_CORPUS();
    const auto files = CorpusFiles("g");
    ASSERT_FALSE(files.empty());
    for (const auto &file : files) {
        SCOPED_TRACE(file.filename().string());
        const Outcome o = Read(file);
        const std::string name = file.filename().string();
        // These two files use 108- and 124-byte headers, which the reader refuses as invalid.
        if (name == "pal8v4.bmp" || name == "pal8v5.bmp") {
            EXPECT_EQ(o.error, "invalid");
            EXPECT_EQ(o.message, "ﾋﾞｯﾄﾏｯﾌﾟｲﾒｰｼﾞが不正です");
            continue;
        }
        ASSERT_TRUE(o.ok) << o.message;
        EXPECT_FALSE(o.picture.Empty());
#ifdef KETTO_HAVE_QT_ORACLE
        const QImage qt(QString::fromStdString(file.string()));
        ASSERT_FALSE(qt.isNull()) << "Qt cannot read it";
        std::string first;
        EXPECT_EQ(DifferencesFromQt(o.picture, qt, first), 0) << first;
#endif
    }
#ifndef KETTO_HAVE_QT_ORACLE
    // Without Qt the test still reads every file but ends as skipped, so it is visible that no
    // comparison was made.
    GTEST_SKIP() << "Built without Qt: the good files were read but not compared";
#endif
}

// What each bad file comes to. Files added to the folder later are only required to end in
// one of our errors or a picture.
TEST(BmpCorpus, BadFilesEndInAClearErrorOrAPicture)
{
    SKIP_WITHOUT_CORPUS();
    // Maps each file to the DibFaultName it must produce, or to "picture".
    const std::map<std::string, std::string> expected = {
        {"badbitcount.bmp", "bit count"},
        {"badbitssize.bmp", "picture"},   // biSizeImage is never trusted
        {"baddens1.bmp", "picture"},      // resolution is never read
        {"baddens2.bmp", "picture"},
        {"badfilesize.bmp", "picture"},   // bfSize is never trusted
        {"badheadersize.bmp", "header size"},
        {"badpalettesize.bmp", "picture"}, // the table is cut at the pixels
        {"badplanes.bmp", "planes"},
        {"badrle.bmp", "picture"},        // runs are cut at the row's end
        {"badrle4.bmp", "picture"},
        {"badrle4bis.bmp", "picture"},
        {"badrle4ter.bmp", "picture"},
        {"badrlebis.bmp", "picture"},
        {"badrleter.bmp", "picture"},
        {"badwidth.bmp", "width"},
        {"pal8badindex.bmp", "picture"},  // indices past the table are black
        {"reallybig.bmp", "too large"},
        {"rgb16-880.bmp", "picture"},     // a zero mask is a channel that is always 0
        {"rletopdown.bmp", "top-down RLE"},
        {"shortfile.bmp", "rows missing"},
    };
    for (const auto &file : CorpusFiles("b")) {
        SCOPED_TRACE(file.filename().string());
        const Outcome o = Read(file);
        // A bad file may only end in a picture or an invalid-graphic or resources error; read,
        // open or other errors fail.
        EXPECT_TRUE(o.ok || o.error == "invalid" || o.error == "resources") << o.error;
        if (o.ok) {
            EXPECT_FALSE(o.picture.Empty());
        }
        // Files not listed only face the check above.
        if (auto it = expected.find(file.filename().string()); it != expected.end()) {
            EXPECT_EQ(o.reason, it->second) << o.message;
        }
    }
}

// The questionable files only have to be survived; what came of each is printed for review,
// with Qt's opinion where Qt reads the file too.
TEST(BmpCorpus, QuestionableFilesEndInAnErrorOrAPicture)
{
    SKIP_WITHOUT_CORPUS();
    for (const auto &file : CorpusFiles("q")) {
        SCOPED_TRACE(file.filename().string());
        const Outcome o = Read(file);
        EXPECT_TRUE(o.ok || o.error == "invalid" || o.error == "resources") << o.error;
        std::string note = o.ok ? "picture" : o.error;
#ifdef KETTO_HAVE_QT_ORACLE
        const QImage qt(QString::fromStdString(file.string()));
        if (qt.isNull()) {
            note += ", Qt refuses";
        } else if (o.ok) {
            std::string first;
            const long d = DifferencesFromQt(o.picture, qt, first);
            note += d == 0 ? ", same as Qt" : ", differs from Qt: " + first;
        } else {
            note += ", Qt reads it";
        }
#endif
        // The outcome is printed, not asserted.
        std::printf("  q/%-24s %s\n", file.filename().c_str(), note.c_str());
    }
}

TEST(BmpReader, FileErrorsCarryThePlatformMessages)
{
    // Headers of 108 and 124 bytes, which the reader refuses with the HeaderSize fault.
    DibLayout v4{.headerSize = 108, .width = 2, .height = 2, .pixels = std::vector<uint8_t>(16)};
    DibLayout v5 = v4;
    v5.headerSize = 124;
    const std::vector<uint8_t> plain = MakeBmp({.pixels = {1, 2, 3, 0}});
    std::vector<uint8_t> notBm = plain;
    // Swapping the two signature bytes keeps the file well formed in every other respect.
    notBm[0] = 'M', notBm[1] = 'B';
    const std::string readError = "ｽﾄﾘｰﾑからの読み込みｴﾗｰ";
    const std::string invalid = "ﾋﾞｯﾄﾏｯﾌﾟｲﾒｰｼﾞが不正です";
    const std::string tooLarge = "ｼｽﾃﾑ ﾘｿｰｽが足りません";
    struct Case {
        const char *name;
        std::vector<uint8_t> bytes;
        DibFault reason;
        // Held by reference to the strings above, which outlive the cases.
        const std::string &message;
    } cases[] = {
        {"one byte", {'B'}, DibFault::FileTooShort, readError},
        {"13 bytes", std::vector<uint8_t>(plain.begin(), plain.begin() + 13), DibFault::FileTooShort,
         readError},
        {"not BM", notBm, DibFault::NotBitmap, invalid},
        {"header 108", MakeBmp(v4), DibFault::HeaderSize, invalid},
        {"header 124", MakeBmp(v5), DibFault::HeaderSize, invalid},
        {"header cut", std::vector<uint8_t>(plain.begin(), plain.begin() + 30), DibFault::HeaderCut,
         invalid},
        {"a row missing", std::vector<uint8_t>(plain.begin(), plain.end() - 2),
         DibFault::RowsMissing, invalid},
        {"too large", MakeBmp({.width = 1 << 15, .height = 1 << 15}), DibFault::TooLarge, tooLarge},
    };
    const TempDir dir;
    const std::string path = dir.file("error.bmp");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        WriteBytes(path, c.bytes);
        // The bitmap starts non-empty, so the check afterwards shows that a failed read empties
        // it.
        TBitmap b(3, 3);
        EXPECT_EQ(DibFaultName(ReadBitmapFile(b, path)), std::string(DibFaultName(c.reason)));
        EXPECT_TRUE(b.Empty());
        // Refilled before the throwing reader runs, so its own emptying is checked too.
        b = TBitmap(3, 3);
        try {
            LoadBitmapFile(b, path);
            ADD_FAILURE() << "no error";
        } catch (const EPlatformError &e) {
            EXPECT_EQ(e.Message(), c.message);
        }
        EXPECT_TRUE(b.Empty());
    }
}

TEST(BmpReader, MissingFileOrFolderCannotBeOpened)
{
    // A non-ASCII name checks that the message carries the name as given. The temporary folder
    // exists but cannot be opened as a file.
    const std::string missing = "/nonexistent-folder/写真.bmp";
    for (const std::string &name : {missing, fs::temp_directory_path().string()}) {
        TBitmap b(2, 2);
        try {
            LoadBitmapFile(b, name);
            ADD_FAILURE() << "no error for " << name;
        } catch (const EFOpenError &e) {
            EXPECT_EQ(e.Message(), "ﾌｧｲﾙ " + name + " は開けません");
        }
        EXPECT_TRUE(b.Empty());
    }
}

TEST(BmpReader, EmptyFileLeavesAnEmptyBitmapWithoutError)
{
    const TempDir dir;
    // A zero-byte file is not an error and leaves the bitmap empty, unlike the one-byte file
    // refused above.
    const std::string path = dir.Write("empty.bmp", {});
    TBitmap b(4, 4);
    EXPECT_NO_THROW(LoadBitmapFile(b, path));
    EXPECT_TRUE(b.Empty());
}

// Pictures two or three pixels wide whose every pixel differs, in each format the reader knows.
struct DecodeCase {
    const char *name;
    DibLayout layout;
    // Colours are 0xRRGGBB, compared with Rgb(b).
    std::vector<uint32_t> want; // top row first
};

const uint32_t R = 0xFF0000, G = 0x00FF00, B = 0x0000FF, W = 0xFFFFFF, K = 0x000000;

std::vector<DecodeCase> DecodeCases()
{
    // Index 0 is black, 1 red, 2 green and 3 blue.
    const auto pal4 = Palette({K, R, G, B});
    // The 1 bpp case reads bits 1,0,1,0,0,0,0,0 and then 1, giving B,R,B,R,R,R,R,R,B from {R,B}.
    // In the 5-6-5 case, 0x8410 has the top bit of each channel set, so each channel becomes 0x80.
    return {
        {"1 bpp, 9 wide crosses a byte",
         {.width = 9, .height = 1, .bitCount = 1, .palette = Palette({R, B}),
          .pixels = {0b10100000, 0b10000000, 0, 0}},
         {B, R, B, R, R, R, R, R, B}},
        {"4 bpp, bottom-up",
         {.width = 3, .height = 2, .bitCount = 4, .palette = pal4,
          .pixels = {0x12, 0x30, 0, 0, 0x32, 0x10, 0, 0}},
         {B, G, R, R, G, B}},
        {"8 bpp, top-down",
         {.width = 2, .height = -2, .bitCount = 8, .palette = pal4,
          .pixels = {1, 2, 0, 0, 3, 0, 0, 0}},
         {R, G, B, K}},
        {"8 bpp, index past a short table is black",
         {.width = 2, .height = 1, .bitCount = 8, .colorsUsed = 2, .palette = Palette({R, G}),
          .pixels = {1, 200, 0, 0}},
         {G, K}},
        {"16 bpp, 5-5-5 without masks, narrow channels shifted up",
         {.width = 2, .height = 1, .bitCount = 16, .pixels = {0x00, 0x7C, 0x1F, 0x00}},
         {0xF80000, 0x0000F8}},
        {"16 bpp, 5-6-5 masks",
         {.width = 2, .height = 1, .bitCount = 16, .compression = 3,
          .masks = {0xF800, 0x07E0, 0x001F}, .pixels = {0xE0, 0x07, 0x10, 0x84}},
         {0x00FC00, 0x808080}},
        {"24 bpp, last row's padding missing",
         {.width = 1, .height = 2, .bitCount = 24, .pixels = {0xFF, 0, 0, 0, 0, 0, 0xFF}},
         {R, B}},
        {"32 bpp, alpha byte ignored",
         {.width = 2, .height = 1, .bitCount = 32, .pixels = {1, 2, 3, 0x00, 4, 5, 6, 0x80}},
         {0x030201, 0x060504}},
        {"32 bpp, reversed masks",
         {.width = 1, .height = 1, .bitCount = 32, .compression = 3,
          .masks = {0x000000FF, 0x0000FF00, 0x00FF0000}, .pixels = {0x11, 0x22, 0x33, 0}},
         {0x112233}},
        {"32 bpp, a zero mask is a channel of 0",
         {.width = 1, .height = 1, .bitCount = 32, .compression = 3,
          .masks = {0x00FF0000, 0x0000FF00, 0}, .pixels = {0x11, 0x22, 0x33, 0}},
         {0x332200}},
        {"core header, 8 bpp with 3-byte entries",
         {.headerSize = 12, .width = 2, .height = 1, .bitCount = 8,
          .palette = [] { auto p = Palette({R, G}, 3); p.resize(256 * 3); return p; }(),
          .pixels = {1, 0, 0, 0}},
         {G, R}},
        {"core header, 24 bpp",
         {.headerSize = 12, .width = 1, .height = 1, .bitCount = 24, .pixels = {3, 2, 1, 0}},
         {0x010203}},
        {"offset 0: pixels follow the table",
         {.width = 1, .height = 1, .bitCount = 8, .colorsUsed = 2, .palette = Palette({R, G}),
          .pixels = {1, 0, 0, 0}, .offBits = 0},
         {G}},
        {"offset inside the announced table: the pixels follow the table",
         {.width = 1, .height = 1, .bitCount = 8, .colorsUsed = 2, .palette = Palette({R, G}),
          .pixels = {1, 0, 0, 0}, .offBits = 58},
         {G}},
        {"offset leaves a gap after the table",
         {.width = 1, .height = 1, .bitCount = 8, .colorsUsed = 2, .palette = Palette({R, G}),
          .pixels = {1, 0, 0, 0}, .offBits = 100},
         {G}},
        {"RLE8: run, literal, end of row, end of picture",
         {.width = 3, .height = 2, .bitCount = 8, .compression = 1, .palette = pal4,
          .pixels = {2, 1, 0, 0, 0, 3, 3, 2, 1, 0, 0, 1}},
         {B, G, R, R, R, K}},
        {"RLE8: delta skips pixels, which keep colour 0",
         {.width = 3, .height = 2, .bitCount = 8, .compression = 1, .palette = pal4,
          .pixels = {0, 2, 1, 1, 1, 3, 0, 1}},
         {K, B, K, K, K, K}},
        {"RLE8: a run past the row's end is cut there",
         {.width = 2, .height = 2, .bitCount = 8, .compression = 1, .palette = pal4,
          .pixels = {9, 2, 0, 0, 1, 3, 0, 1}},
         {B, K, G, G}},
        {"RLE8: the stream ends early",
         {.width = 2, .height = 2, .bitCount = 8, .compression = 1, .palette = pal4,
          .pixels = {2, 1, 0}},
         {K, K, R, R}},
        {"RLE4: alternating run and literal",
         {.width = 3, .height = 1, .bitCount = 4, .compression = 2, .palette = pal4,
          .pixels = {2, 0x12, 0, 1}},
         {R, G, K}},
        {"RLE4: literal of three",
         {.width = 3, .height = 1, .bitCount = 4, .compression = 2, .palette = pal4,
          .pixels = {0, 3, 0x32, 0x10, 0, 1}},
         {B, G, R}},
    };
}

TEST(BmpReader, DecodesEachFormat)
{
    for (const DecodeCase &c : DecodeCases()) {
        SCOPED_TRACE(c.name);
        TBitmap b;
        try {
            // A throw is reported as a failure and the case is skipped.
            LoadBitmapBytes(b, MakeBmp(c.layout));
        } catch (const EPlatformError &e) {
            ADD_FAILURE() << e.Message();
            continue;
        }
        ASSERT_EQ(b.Width(), c.layout.width);
        // A negative height means top-down rows, so only its magnitude is the picture's height.
        ASSERT_EQ(b.Height(), std::abs(c.layout.height));
        EXPECT_THAT(Rgb(b), ::testing::ElementsAreArray(c.want));
        // The alpha byte is always set, so the picture is opaque when shown.
        for (int y = 0; y < b.Height(); ++y)
            for (int x = 0; x < b.Width(); ++x)
                EXPECT_EQ(b.ScanLine(y)[x] >> 24, 0xFFu) << x << "," << y;
    }
}

TEST(BmpReader, RefusesFilesThatCannotBeRead)
{
    // A valid 2 x 2, 8 bpp picture: each 2-byte row is padded to 4, giving 8 pixel bytes. Each
    // case changes one thing through `with`.
    const DibLayout ok{.width = 2, .height = 2, .bitCount = 8, .palette = Palette({R, G}),
                     .pixels = std::vector<uint8_t>(8)};
    auto with = [&](auto change) {
        DibLayout s = ok;
        change(s);
        return MakeBmp(s);
    };
    struct Case {
        const char *name;
        std::vector<uint8_t> bytes;
        DibFault reason;
    } cases[] = {
        {"two planes", with([](DibLayout &s) { s.planes = 2; }), DibFault::Planes},
        {"2 bits per pixel", with([](DibLayout &s) { s.bitCount = 2; }), DibFault::BitCount},
        {"0 bits per pixel", with([](DibLayout &s) { s.bitCount = 0; }), DibFault::BitCount},
        {"width 0", with([](DibLayout &s) { s.width = 0; }), DibFault::Width},
        {"negative width", with([](DibLayout &s) { s.width = -2; }), DibFault::Width},
        {"height 0", with([](DibLayout &s) { s.height = 0; }), DibFault::Height},
        {"RLE8 at 4 bpp", with([](DibLayout &s) { s.compression = 1, s.bitCount = 4; }),
         DibFault::Compression},
        {"RLE4 at 8 bpp", with([](DibLayout &s) { s.compression = 2; }), DibFault::Compression},
        {"RLE top-down", with([](DibLayout &s) { s.compression = 1, s.height = -2; }),
         DibFault::TopDownRle},
        {"bit fields at 24 bpp", with([](DibLayout &s) { s.compression = 3, s.bitCount = 24; }),
         DibFault::Compression},
        {"JPEG inside", with([](DibLayout &s) { s.compression = 4, s.bitCount = 24; }),
         DibFault::Compression},
        {"bit fields without masks",
         MakeBmp({.width = 1, .height = 1, .bitCount = 32, .compression = 3, .offBits = 54}),
         DibFault::NoPixels},
        {"a row missing", with([](DibLayout &s) { s.pixels.resize(5); }), DibFault::RowsMissing},
        {"offset past the end", [&] {
             auto bytes = MakeBmp(ok);
             bytes[11] = 0x13; // bfOffBits 0x1300 + 0x3E, far beyond the file
             return bytes;
         }(), DibFault::NoPixels},
        {"no pixels at all", with([](DibLayout &s) { s.pixels.clear(); }), DibFault::NoPixels},
        {"core header, 16 bpp",
         MakeBmp({.headerSize = 12, .bitCount = 16, .pixels = std::vector<uint8_t>(4)}),
         DibFault::BitCount},
        {"wider than any side", with([](DibLayout &s) { s.width = (1 << 20) + 1; }), DibFault::TooLarge},
        {"too many pixels", with([](DibLayout &s) { s.width = s.height = 1 << 15; }), DibFault::TooLarge},
        {"3000000 x 2000000", with([](DibLayout &s) { s.width = 3000000, s.height = 2000000; }),
         DibFault::TooLarge},
        {"height -2^31", with([](DibLayout &s) { s.height = INT32_MIN; }), DibFault::TooLarge},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TBitmap b(5, 5);
        EXPECT_EQ(DibFaultName(ReadBitmapBytes(b, c.bytes)), std::string(DibFaultName(c.reason)));
        EXPECT_TRUE(b.Empty());
        b = TBitmap(5, 5);
        // TooLarge is thrown as EOutOfResources; every other fault becomes EInvalidGraphic.
        if (c.reason == DibFault::TooLarge) {
            EXPECT_THROW(LoadBitmapBytes(b, c.bytes), EOutOfResources);
        } else {
            EXPECT_THROW(LoadBitmapBytes(b, c.bytes), EInvalidGraphic);
        }
        EXPECT_TRUE(b.Empty());
    }
}

// Hostile files met before, each with what it must come to.
TEST(BmpReader, HostileFilesComeToTheirExpectedOutcome)
{
    // Crafted files kept with the tests.
    const fs::path folder = fs::path(KETTO_FIXTURES_DIR) / "bmp";
    struct Expected {
        std::string outcome;
        bool sameAsQt = false;
    };
    const std::map<std::string, Expected> expected = {
        {"huge-dimensions.bmp", {"too large"}},
        {"row-size-overflow.bmp", {"too large"}},
        {"rle4-topdown.bmp", {"top-down RLE"}},
        // Qt paints the pixels a runaway stream never sets differently; ours keep colour 0.
        {"rle8-runaway.bmp", {"picture"}},
        // Its pixel offset points into the 252 colours its header announces: the pixels are
        // read after the whole table, as Qt reads them, not as a picture without colours.
        {"offset-into-colour-table.bmp", {"picture", true}},
    };
    std::set<std::string> seen;
    for (const auto &entry : fs::directory_iterator(folder)) {
        const std::string name = entry.path().filename().string();
        SCOPED_TRACE(name);
        seen.insert(name);
        const Outcome o = Read(entry.path());
        const auto it = expected.find(name);
        // Every file in the folder must be listed. With the count check at the end, every listed
        // file must also be present.
        ASSERT_NE(it, expected.end()) << "a hostile file without an expected outcome";
        EXPECT_EQ(o.reason, it->second.outcome) << o.message;
#ifdef KETTO_HAVE_QT_ORACLE
        if (it->second.sameAsQt) {
            const QImage qt(QString::fromStdString(entry.path().string()));
            std::string first;
            EXPECT_EQ(DifferencesFromQt(o.picture, qt, first), 0) << first;
        }
#endif
    }
    EXPECT_EQ(seen.size(), expected.size()) << "a listed hostile file is missing";
}

// A file is decoded as it is read, a chunk at a time; rows that cross the chunks, run-length
// data longer than a chunk and a file far larger than its picture all come out as from memory.
TEST(BmpReader, FileAndMemoryReadTheSameAcrossChunks)
{
    // A 24 bpp row of 3001 pixels is 9003 bytes, padded to 9004.
    std::vector<uint8_t> rows(3001 * 3 + 1);
    for (size_t i = 0; i < rows.size(); ++i)
        rows[i] = static_cast<uint8_t>(i * 7 + i / 251);
    std::vector<uint8_t> wide(3 * 1001 * 200 + 2 * 200);
    for (size_t i = 0; i < wide.size(); ++i)
        wide[i] = static_cast<uint8_t>(i ^ (i >> 9));
    // Each row holds 300 runs of one pixel at 2 bytes each plus a 2-byte end of row, 602 bytes in
    // all. 1000 rows make 602,000 bytes.
    std::vector<uint8_t> rle; // 1000 rows of runs, about 600 kB
    for (int y = 0; y < 1000; ++y) {
        for (int x = 0; x < 300; ++x)
            rle.insert(rle.end(), {1, static_cast<uint8_t>(x + y)});
        rle.insert(rle.end(), {0, 0});
    }
    std::vector<uint8_t> palette;
    // Entries differ from one another, so a misplaced index shows up as a wrong colour.
    for (int i = 0; i < 256; ++i)
        palette.insert(palette.end(), {static_cast<uint8_t>(i), static_cast<uint8_t>(255 - i),
                                       static_cast<uint8_t>(i * 3), 0});
    struct Case {
        const char *name;
        std::vector<uint8_t> bytes;
    } cases[] = {
        {"24 bpp, one row of 3001 pixels", MakeBmp({.width = 3001, .height = 1, .pixels = rows})},
        {"24 bpp, 1001 x 200 with rows across chunks",
         MakeBmp({.width = 1001, .height = -200, .pixels = wide})},
        {"RLE8 longer than a chunk",
         MakeBmp({.width = 300, .height = 1000, .bitCount = 8, .compression = 1,
                  .palette = palette, .pixels = rle})},
        {"a gap of 1 MB before the pixels",
         MakeBmp({.width = 3001, .height = 1, .pixels = rows, .offBits = 1 << 20})},
    };
    const TempDir dir;
    const std::string path = dir.file("chunks.bmp");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        WriteBytes(path, c.bytes);
        TBitmap fromFile, fromMemory;
        // Both forms must succeed before their pixels are compared.
        ASSERT_EQ(ReadBitmapFile(fromFile, path), DibFault::None);
        ASSERT_EQ(ReadBitmapBytes(fromMemory, c.bytes), DibFault::None);
        ASSERT_FALSE(fromFile.Empty());
        EXPECT_TRUE(Rgb(fromFile) == Rgb(fromMemory));
    }
}

} // namespace
