// Stamping: the choice of entry, the options' effect on the canvas pixels, presses and moves,
// the arrow keys, and the failures.
#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMouseEvent>
#include <QPushButton>
#include <QBuffer>
#include <QImage>
#include <QKeyEvent>

#include <chrono>
#include <fstream>
#include <functional>

#include "canvas_window/stamp_plan.h"
#include "image_loading/picture_cache.h"
#include "image_loading/spi_loader.h"
#include "raster/bmp.h"
#include "windows_fixture.h"

namespace {

// TColor keeps red in the low byte and blue in the third, the reverse of the 0xAARRGGBB words the
// canvas scan lines hold, which the alpha test reads directly.
constexpr TColor clRed = 0x000000FF;
constexpr TColor clBlue = 0x00FF0000;
constexpr TColor clGreen = 0x00008000;

// The default Painter for Bmp ignores its coordinates, so every pixel of the picture is blue and
// any pixel a stamp covers can be checked against clBlue.
TColor Solid(int, int) { return clBlue; }

class StampingTest : public WindowsTest {
protected:
    // Resetting the stamp generator gives each test the sequence pinned by StampRandom, so the
    // random labels in the tables below can be worked out in advance.
    void SetUp() override
    {
        WindowsTest::SetUp();
        ResetStampRandom();
    }

    // Each call rewrites the file under that name in the temporary directory and returns its path
    // for SetEntries.
    std::string Bmp(const std::string &name, int width, int height, const Painter &paint = Solid)
    {
        PaintedBitmap(width, height, paint).SaveToFile(dir.file(name));
        return dir.file(name);
    }
    std::string Gif(const std::string &name, int width, int height, const Painter &paint)
    {
        // Returns the path dir.Write gives, so the GIF bytes can be listed as an entry at once.
        return dir.Write(name, PaintedGif(width, height, paint));
    }
    // Entries that need never load: their files do not exist and no reader is asked for them.
    void SetPlaceholders(int n) { SetEntries(std::vector<std::string>(n, dir.file("none.xyz"))); }

    // A left-button press on the canvas, through the error report like a real one.
    void Click(int x, int y)
    {
        // Only a press is sent, with no release, so each call is exactly one stamp; a test that
        // needs the release sends it itself.
        QMouseEvent event(QEvent::MouseButtonPress, QPointF(x, y), Form1->Image1->mapToGlobal(QPointF(x, y)),
                          Qt::LeftButton, Qt::LeftButton, {});
        QCoreApplication::sendEvent(Form1->Image1, &event);
    }
    TColor Pixel(int x, int y) { return Form1->Image1->Canvas().Pixels(x, y); }
    std::string Label() const { return Form2->Label2->text().toStdString(); }
    // The number of canvas pixels that differ from black.
    int Painted()
    {
        // Counts rather than locates, so callers first paint the canvas black; after Fill(clGreen)
        // every pixel would count.
        int painted = 0;
        for (int y = 0; y < 400; ++y)
            for (int x = 0; x < 400; ++x)
                painted += Pixel(x, y) != clBlack;
        return painted;
    }
    void Fill(TColor colour)
    {
        // Pen and brush take the same colour so the rectangle covers all 400 x 400 pixels, outline
        // included.
        TCanvas &canvas = Form1->Image1->Canvas();
        canvas.Pen.Color = colour;
        canvas.Brush.Color = colour;
        canvas.Rectangle(0, 0, 400, 400);
        // The brush goes back to white because a framed stamp and a transparent GIF show the
        // brush's colour through the picture, and the expected whites in the GIF and alpha tests
        // depend on it.
        canvas.Brush.Color = clWhite;
    }
    QStringList Errors() const
    {
        // Keeps the texts in the order reported, so comparing with a QStringList checks their
        // count and order as well as their wording.
        QStringList texts;
        for (const auto &e : errors)
            texts << e.text;
        return texts;
    }

    TempDir dir;
};

TEST(StampRandom, StartsWithTheKnownSequence)
{
    // The other tables are derived from these values: 346 % 10 = 6 and 130 % 10 = 0 are the first
    // labels for ten entries, and 346 % 3 = 130 % 3 = 1 for three.
    ResetStampRandom();
    EXPECT_EQ(NextStampRandom(), 346);
    EXPECT_EQ(NextStampRandom(), 130);
    ResetStampRandom();
    EXPECT_EQ(NextStampRandom(), 346);
}

TEST_F(StampingTest, RandomAndListOrderChooseEntriesAsLabelled)
{
    // In random order the position stays 0 and the label is the next random number modulo the
    // entry count; in list order the label is the current position, which then advances and wraps,
    // so three entries from 0 go 0, 1, 2, 0, 1.
    struct Case {
        int entries;
        bool listOrder;
        std::vector<std::string> labels;
        std::vector<int> positions;
    } cases[] = {
        {10, false, {"6", "0", "2", "0", "6", "7"}, {0, 0, 0, 0, 0, 0}},
        {3, false, {"1", "1", "2", "1", "1", "1"}, {0, 0, 0, 0, 0, 0}},
        {3, true, {"0", "1", "2", "0", "1"}, {1, 2, 0, 1, 2}},
    };
    for (const auto &c : cases) {
        ResetStampRandom();
        Form1->StampIndex = 0;
        SetPlaceholders(c.entries);
        Form2->CheckBox5->setChecked(c.listOrder);
        for (size_t k = 0; k < c.labels.size(); ++k) {
            // PutImage is called directly, not through a mouse event, so only the choice of entry
            // is exercised; the placeholder files never load.
            Form1->PutImage(10, 10);
            EXPECT_EQ(Label(), c.labels[k]) << c.entries << " entries, stamp " << k;
            EXPECT_EQ(Form1->StampIndex, c.positions[k]);
        }
    }
    EXPECT_TRUE(errors.empty());
}

TEST_F(StampingTest, ArrowKeysMoveThePositionAndWrapOnEquality)
{
    // Down adds one and Up subtracts one, wrapping only when the result meets the list's ends:
    // with four entries Up from 0 shows 3 and Down from 3 shows 0, while with an empty list the
    // position runs to -1, -2 or 1, 2.
    struct Case {
        int entries;
        int start;
        std::vector<Qt::Key> keys;
        std::vector<std::string> labels;
    } cases[] = {
        {4, 0, {Qt::Key_Up}, {"3"}},
        {4, 3, {Qt::Key_Down}, {"0"}},
        {0, 0, {Qt::Key_Up, Qt::Key_Up}, {"-1", "-2"}},
        {0, 0, {Qt::Key_Down, Qt::Key_Down}, {"1", "2"}},
        {4, 2, {Qt::Key_Left, Qt::Key_A}, {"keep", "keep"}},
    };
    for (const auto &c : cases) {
        SetPlaceholders(c.entries);
        Form1->StampIndex = c.start;
        Form2->Label2->setText("keep");
        for (size_t k = 0; k < c.keys.size(); ++k) {
            // Each arrow key writes the new position into Label2; Left and A leave it as "keep".
            Press(Form1, c.keys[k]);
            EXPECT_EQ(Label(), c.labels[k]) << c.entries << " entries from " << c.start;
        }
    }

    // Modifiers make no difference, and a stamp of entry 2 of 3 followed by Down shows 1.
    SetPlaceholders(3);
    Form2->CheckBox5->setChecked(true);
    Form1->StampIndex = 2;
    // After this stamp the position has wrapped from 2 to 0, so the Down below gives 1.
    Form1->PutImage(5, 5);
    EXPECT_EQ(Label(), "2");
    Press(Form1, Qt::Key_Down, Qt::ShiftModifier);
    EXPECT_EQ(Label(), "1");
}

TEST_F(StampingTest, PositionBeyondTheListFailsUntilReset)
{
    SetEntries({});
    // With no entries the position is never equal to the list's end, so five Downs leave it at 5.
    for (int k = 0; k < 5; ++k)
        Press(Form1, Qt::Key_Down);
    const std::string image = Bmp("a.bmp", 4, 4);
    SetEntries({image, image, image});
    Form2->CheckBox5->setChecked(true);

    // Through the mouse event the index error reaches the error report; the label still shows 5
    // and the position still advances to 6.
    Click(10, 10);
    EXPECT_EQ(Label(), "5");
    EXPECT_EQ(Form1->StampIndex, 6);
    EXPECT_EQ(Errors(), QStringList{"ﾘｽﾄのｲﾝﾃﾞｯｸｽが範囲を超えています."});
    Click(10, 10);
    // The position keeps rising past the list and never wraps back, so every further click fails
    // the same way and nothing is painted.
    EXPECT_EQ(Form1->StampIndex, 7);
    EXPECT_EQ(errors.size(), 2u);
    EXPECT_EQ(Painted(), 0);

    // Random stamps are not affected; the reset button ends it.
    Form2->CheckBox5->setChecked(false);
    // Random order chooses within the list whatever the stored position is, so this stamp draws.
    Form1->PutImage(10, 10);
    EXPECT_EQ(Pixel(10, 10), clBlue);
    Form2->CheckBox5->setChecked(true);
    // Button3 returns the position to 0, after which list order draws again without another error.
    Form2->Button3->click();
    Form1->PutImage(20, 20);
    EXPECT_EQ(Label(), "0");
    EXPECT_EQ(Pixel(20, 20), clBlue);
    EXPECT_EQ(errors.size(), 2u);
}

TEST_F(StampingTest, EmptyListDrawsNothingButStillChecksTheLimits)
{
    Form1->StampIndex = 2;
    Form2->Label2->setText("7");
    // With an empty list the stamp changes neither the label nor the position and reports nothing.
    Form1->PutImage(10, 10);
    EXPECT_EQ(Label(), "7");
    EXPECT_EQ(Form1->StampIndex, 2);
    EXPECT_TRUE(errors.empty());

    Form2->CheckBox1->setChecked(true);
    Form2->Edit1->setText("abc");
    Form2->Edit2->setText("xyz");
    // The limit texts are checked before the empty list stops the stamp, and only the first bad
    // text, Edit1's, is reported.
    Click(10, 10);
    EXPECT_EQ(Errors(), QStringList{"'abc' は整数ではありません."});
}

TEST_F(StampingTest, SizeLimitDrawsImagesAtTheLimitOnly)
{
    // The limit is inclusive (256 draws, 257 in either direction does not); a leading space, a
    // plus sign and the $ and 0x hexadecimal forms of 256 are accepted, while a trailing space or
    // empty text is an error; a limit of 0 rejects even a 1 x 1 picture.
    struct Case {
        const char *width, *height;
        int imageWidth, imageHeight;
        bool drawn;
        const char *error;
    } cases[] = {
        {"256", "256", 256, 256, true, nullptr},
        {"256", "256", 257, 10, false, nullptr},
        {"256", "256", 10, 257, false, nullptr},
        {" 256", "+256", 256, 256, true, nullptr},
        {"$100", "0x100", 256, 256, true, nullptr},
        {"0", "256", 1, 1, false, nullptr},
        {"256 ", "256", 1, 1, false, "'256 ' は整数ではありません."},
        {"256", "", 1, 1, false, "'' は整数ではありません."},
        {nullptr, nullptr, 65536, 1, false, nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.imageWidth) + "x" + std::to_string(c.imageHeight));
        Fill(clBlack);
        // Cleared for each case so Errors() holds only that case's report.
        errors.clear();
        SetEntries({Bmp("limit.bmp", c.imageWidth, c.imageHeight)});
        Form2->CheckBox1->setChecked(c.width != nullptr);
        if (c.width) {
            Form2->Edit1->setText(QString::fromUtf8(c.width));
            Form2->Edit2->setText(QString::fromUtf8(c.height));
        }
        Form2->Label2->setText("none");
        // Stamping at (0,0) puts the picture's top-left pixel on the pixel checked below.
        Click(0, 0);
        EXPECT_EQ(Pixel(0, 0) == clBlue, c.drawn);
        EXPECT_EQ(Errors(), c.error ? QStringList{QString::fromUtf8(c.error)} : QStringList{});
        // The entry is chosen and shown before the limit rejects its image, but not when a
        // limit is no number.
        EXPECT_EQ(Label(), c.error ? "none" : "0");
    }
}

TEST_F(StampingTest, SnappingAndClippingPlaceTheStamp)
{
    // Snapping moves the point down to a multiple of the 32-pixel picture, so (45,70) stamps at
    // (32,64); a stamp at (-10,5) keeps only its right 22 columns, and one at (380,390) is cut at
    // 400.
    struct Case {
        bool snap, frame;
        int x, y;
        int left, top, right, bottom;  // the stamp's visible block
    } cases[] = {
        {true, false, 45, 70, 32, 64, 64, 96},
        {true, false, 31, 31, 0, 0, 32, 32},
        {false, false, 380, 390, 380, 390, 400, 400},
        {false, true, 380, 390, 380, 390, 400, 400},
        {false, false, -10, 5, 0, 5, 22, 37},
    };
    const std::string image = Bmp("s.bmp", 32, 32);
    SetEntries({image});
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.x) + "," + std::to_string(c.y));
        Fill(clBlack);
        Form2->CheckBox3->setChecked(c.snap);
        Form2->CheckBox2->setChecked(c.frame);
        Form1->PutImage(c.x, c.y);
        int stamped = 0, yellow = 0;
        for (int y = 0; y < 400; ++y)
            for (int x = 0; x < 400; ++x) {
                const TColor p = Pixel(x, y);
                const bool inside = x >= c.left && x < c.right && y >= c.top && y < c.bottom;
                if (inside) {
                    EXPECT_EQ(p, clBlue) << x << "," << y;
                }
                stamped += inside;
                yellow += p == clYellow;
            }
        // Every non-black pixel must be either part of the stamp's block or frame yellow.
        EXPECT_EQ(Painted(), stamped + yellow);
        if (c.frame) {
            // Only the left and top edges of the frame fall inside the canvas.
            EXPECT_EQ(Pixel(379, 395), clYellow);
            EXPECT_EQ(Pixel(385, 389), clYellow);
            // The frame lies one pixel outside the stamp: its top row at y 389 runs over x 379 to
            // 399 (21 pixels), its left column at x 379 over y 389 to 399 (11), sharing one
            // corner.
            EXPECT_EQ(yellow, 21 + 11 - 1);
        } else {
            EXPECT_EQ(yellow, 0);
        }
    }
}

TEST_F(StampingTest, PointsAtOrBeyondTheEdgeDrawNoStampPixel)
{
    SetEntries({Bmp("s.bmp", 32, 32), Gif("s.gif", 32, 32, Solid)});
    Form2->CheckBox5->setChecked(true);
    for (int entry = 0; entry < 2; ++entry)
        for (QPoint at : {QPoint(400, 100), QPoint(100, 400), QPoint(450, 100), QPoint(100, 2000),
                          QPoint(std::numeric_limits<int>::max(), std::numeric_limits<int>::max())}) {
            Form1->StampIndex = entry;
            Form1->PutImage(at.x(), at.y());
            EXPECT_EQ(Painted(), 0) << entry << " at " << at.x() << "," << at.y();
        }
    EXPECT_TRUE(errors.empty());

    // With the frame on, a point at the right edge leaves the frame's left edge in the last column.
    Form2->CheckBox2->setChecked(true);
    Form1->StampIndex = 0;
    Form1->PutImage(400, 100);
    for (int y = 99; y <= 132; ++y)
        EXPECT_EQ(Pixel(399, y), clYellow) << y;
    EXPECT_EQ(Painted(), 34);
}

TEST_F(StampingTest, GifExtensionMakesTheTopLeftColourTransparent)
{
    // Red at the top-left and in the middle column; blue elsewhere.
    const Painter paint = [](int x, int y) { return (x == 0 && y == 0) || x == 2 ? clRed : clBlue; };
    const std::string lower = Gif("t.gif", 4, 3, paint);
    const std::string upper = Gif("t.GIF", 4, 3, paint);
    const std::string single = Gif("one.gif", 4, 3, [](int, int) { return clRed; });
    // The top-left colour becomes transparent only for a lower-case .gif name and with CheckBox4
    // clear; with the frame on, transparent pixels show the frame's white fill, and a one-colour
    // picture is transparent throughout.
    struct Case {
        std::string file;
        bool noTransparency, frame;
        TColor redShowsAs;
        TColor bottomLeftShowsAs;
    } cases[] = {
        {lower, false, false, clGreen, clBlue},
        {upper, false, false, clRed, clBlue},
        {lower, true, false, clRed, clBlue},
        {lower, false, true, clWhite, clBlue},
        {single, false, false, clGreen, clGreen},
        {single, false, true, clWhite, clWhite},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.file + (c.noTransparency ? " ticked" : "") + (c.frame ? " framed" : ""));
        Fill(clGreen);
        SetEntries({c.file});
        Form2->CheckBox4->setChecked(c.noTransparency);
        Form2->CheckBox2->setChecked(c.frame);
        Form1->PutImage(10, 10);
        EXPECT_EQ(Pixel(10, 10), c.redShowsAs);
        EXPECT_EQ(Pixel(12, 12), c.redShowsAs);
        EXPECT_EQ(Pixel(10, 12), c.bottomLeftShowsAs);
        // The 4 x 3 picture at (10,10) covers x 10 to 13 and y 10 to 12, so its frame passes
        // through (9,9) and (14,13), and (15,10) is beyond it.
        EXPECT_EQ(Pixel(9, 9), c.frame ? clYellow : clGreen);
        EXPECT_EQ(Pixel(14, 13), c.frame ? clYellow : clGreen);
        EXPECT_EQ(Pixel(15, 10), clGreen);
    }
    EXPECT_TRUE(errors.empty());
}

// A 4 x 3 PNG with straight alpha: fully transparent, partly transparent at several levels,
// and opaque pixels, each of its own colour.
QImage AlphaPicture()
{
    QImage picture(4, 3, QImage::Format_ARGB32);
    // Levels 0, 1, 127, 128, 254 and 255 sit where rounding in the blend is easiest to get wrong.
    const int alphas[] = {0, 1, 64, 127, 128, 200, 254, 255, 255, 0, 37, 255};
    for (int i = 0; i < 12; ++i)
        picture.setPixel(i % 4, i / 4, qRgba(20 * i, 255 - 9 * i, (97 * i) & 0xFF, alphas[i]));
    return picture;
}

// The canvas pixel that the picture's pixel gives over the canvas pixel d.
uint32_t Over(QRgb s, uint32_t d)
{
    const uint32_t a = qAlpha(s);
    // Rounds to the nearest value: with a = 128, a source of 255 over 0 gives (32640 + 127) / 255
    // = 128.
    const auto channel = [&](uint32_t sc, uint32_t dc) { return (sc * a + dc * (255 - a) + 127) / 255; };
    // The result is always opaque because the canvas carries no alpha after a stamp.
    return 0xFF000000u | channel(qRed(s), (d >> 16) & 0xFF) << 16 |
           channel(qGreen(s), (d >> 8) & 0xFF) << 8 | channel(qBlue(s), d & 0xFF);
}

TEST_F(StampingTest, AStampWithAlphaBlendsOverTheCanvasOrOverWhiteWhenTransparencyIsOff)
{
    const QImage picture = AlphaPicture();
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    ASSERT_TRUE(picture.save(&buffer, "PNG"));
    const std::vector<uint8_t> bytes(png.begin(), png.end());
    // A picture that carries alpha uses it whatever its name says; the key colour rule is for
    // GIF pictures without alpha.
    const std::string asPng = dir.Write("cut.png", bytes);
    // The same PNG bytes under a .gif name must still blend by their alpha, not by the key colour.
    const std::string asGif = dir.Write("cut.gif", bytes);
    const struct {
        std::string file;
        bool noTransparency, frame;
    } cases[] = {{asPng, false, false}, {asPng, false, true}, {asGif, false, false}, {asPng, true, false}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.file + (c.noTransparency ? " ticked" : "") + (c.frame ? " framed" : ""));
        Form1->Image1->SetPicture(Pattern(400, 400));
        const TBitmap before = Form1->Image1->Canvas().Bitmap();
        SetEntries({c.file});
        Form2->CheckBox4->setChecked(c.noTransparency);
        Form2->CheckBox2->setChecked(c.frame);
        Click(10, 20);
        // The release follows the press as a real click's would before the canvas is read and the
        // step undone.
        QMouseEvent release(QEvent::MouseButtonRelease, QPointF(10, 20), Form1->Image1->mapToGlobal(QPointF(10, 20)),
                            Qt::LeftButton, Qt::NoButton, {});
        QCoreApplication::sendEvent(Form1->Image1, &release);
        const TBitmap &canvas = Form1->Image1->Canvas().Bitmap();
        for (int y = 0; y < 3; ++y)
            for (int x = 0; x < 4; ++x) {
                // The frame is a rectangle filled with the brush's white, which shows through the
                // stamp as it does through a transparent GIF's key colour.
                const bool white = c.noTransparency || c.frame;
                // With transparency off or a frame drawn, the picture blends over white instead of
                // over the pattern beneath.
                const uint32_t under = white ? 0xFFFFFFFFu : before.ScanLine(20 + y)[10 + x];
                EXPECT_EQ(canvas.ScanLine(20 + y)[10 + x], Over(picture.pixel(x, y), under)) << x << "," << y;
            }
        // The 4 x 3 stamp at (10,20) puts its frame through (9,19) and (14,23); 0xFFFFFF00 is
        // yellow as a canvas word.
        EXPECT_EQ(canvas.ScanLine(19)[9], c.frame ? 0xFFFFFF00u : before.ScanLine(19)[9]);
        EXPECT_EQ(canvas.ScanLine(23)[14], c.frame ? 0xFFFFFF00u : before.ScanLine(23)[14]);
        EXPECT_FALSE(canvas.HasAlpha());
        // The history kept what the stamp covered.
        Form1->Undo1->trigger();
        // Undo must bring back exactly the pattern the stamp covered.
        EXPECT_TRUE(SamePixels(Form1->Image1->Canvas().Bitmap(), before));
    }
    EXPECT_TRUE(errors.empty());
}

TEST_F(StampingTest, PressesAlwaysStampMovesOnlyWithTheLeftButtonInside)
{
    SetPlaceholders(2);
    Form2->CheckBox5->setChecked(true);
    struct Case {
        QEvent::Type type;
        Qt::MouseButton button;
        Qt::MouseButtons buttons;
        QPoint at;
        bool noDrag;
        // Any left press stamps, even at (0,0) or with CheckBox6 ticked, and so does a
        // double-click; a move stamps with the left button held, even with the right too and at
        // (450,450), but not at an x or y of zero or less, not with CheckBox6 ticked, and not
        // without the left button.
        int stamps;
    } cases[] = {
        {QEvent::MouseButtonPress, Qt::LeftButton, Qt::LeftButton, {0, 0}, false, 1},
        {QEvent::MouseButtonPress, Qt::LeftButton, Qt::LeftButton, {50, 0}, true, 1},
        {QEvent::MouseButtonPress, Qt::RightButton, Qt::RightButton, {50, 50}, false, 0},
        {QEvent::MouseButtonDblClick, Qt::LeftButton, Qt::LeftButton, {50, 50}, false, 1},
        {QEvent::MouseMove, Qt::NoButton, Qt::LeftButton, {50, 50}, false, 1},
        {QEvent::MouseMove, Qt::NoButton, Qt::LeftButton | Qt::RightButton, {450, 450}, false, 1},
        {QEvent::MouseMove, Qt::NoButton, Qt::LeftButton, {0, 50}, false, 0},
        {QEvent::MouseMove, Qt::NoButton, Qt::LeftButton, {50, 0}, false, 0},
        {QEvent::MouseMove, Qt::NoButton, Qt::LeftButton, {-5, 50}, false, 0},
        {QEvent::MouseMove, Qt::NoButton, Qt::LeftButton, {50, 50}, true, 0},
        {QEvent::MouseMove, Qt::NoButton, Qt::RightButton, {50, 50}, false, 0},
        {QEvent::MouseMove, Qt::NoButton, Qt::NoButton, {50, 50}, false, 0},
    };
    for (const auto &c : cases) {
        // With two placeholder entries in list order, a stamp shows only as the position moving
        // from 0 to 1, since the files never load.
        Form1->StampIndex = 0;
        Form2->CheckBox6->setChecked(c.noDrag);
        QMouseEvent event(c.type, c.at, Form1->Image1->mapToGlobal(c.at), c.button, c.buttons, {});
        QCoreApplication::sendEvent(Form1->Image1, &event);
        EXPECT_EQ(Form1->StampIndex, c.stamps) << "event " << int(c.type) << " at " << c.at.x() << "," << c.at.y();
    }
}

TEST_F(StampingTest, FailedLoadsDrawNothingAndReaderErrorsAreReported)
{
    const std::string good = Bmp("good.bmp", 8, 8);
    const std::string bad = dir.file("bad.bmp");
    std::ofstream(bad, std::ios::binary) << "BMxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx";
    const std::string unknown = dir.file("noise.jpg");
    std::ofstream(unknown, std::ios::binary) << "this is not a picture";
    SetEntries({good, bad, unknown, dir.file("gone.gif")});
    Form2->CheckBox5->setChecked(true);

    // Before any load, and after a good one, a failed load leaves the canvas alone.
    Form1->StampIndex = 2;
    Form1->PutImage(100, 100);
    EXPECT_EQ(Painted(), 0);
    Form1->StampIndex = 0;
    Form1->PutImage(0, 0);
    // One good 8 x 8 stamp at (0,0) paints 64 pixels; the failed loads that follow add none.
    EXPECT_EQ(Painted(), 64);
    for (int entry : {2, 3}) {
        Form1->StampIndex = entry;
        Form1->PutImage(200, 200);
        EXPECT_EQ(Label(), std::to_string(entry));
        // A failed load still shows its entry and advances the position, wrapping from 3 to 0.
        EXPECT_EQ(Form1->StampIndex, (entry + 1) % 4);
    }
    EXPECT_EQ(Painted(), 64);

    // The reader's own error reaches the error report. Stamps never go through the staging
    // image, which is Open's.
    errors.clear();
    Form1->StampIndex = 1;
    Click(300, 300);
    ASSERT_EQ(errors.size(), 1u);
    // Only the malformed BMP gives an error, the reader's own text; the unknown data and the
    // missing file fail without a report.
    EXPECT_EQ(errors[0].text, "ﾋﾞｯﾄﾏｯﾌﾟｲﾒｰｼﾞが不正です.");
    EXPECT_EQ(Label(), "1");
    EXPECT_EQ(Form1->StampIndex, 2);
    EXPECT_EQ(Painted(), 64);
    // Stamps never put a picture into Image2.
    EXPECT_FALSE(Form1->Image2->HasPicture());
}

} // namespace

TEST_F(StampingTest, AStampFromTheDecodedPictureCacheLeavesWhatADecodedStampDoes)
{
    const Painter paint = [](int x, int y) { return (x + y) % 3 == 0 ? clRed : clBlue; };
    // The third entry repeats the first file, so one run can hit the cache for a picture it
    // decoded moments before.
    SetEntries({Gif("t.gif", 5, 4, paint), Bmp("b.bmp", 3, 6, paint), Gif("t.gif", 5, 4, paint)});
    // The files have settled, as a user's pictures have: the cache's clock runs a settle time
    // ahead of the file system's.
    const auto ahead = TPictureCache::DefaultSettleTime + std::chrono::milliseconds(1);
    PictureCache.SetClock([ahead] { return FileClockNow() + ahead.count(); });
    Form2->CheckBox5->setChecked(true);
    Form2->CheckBox2->setChecked(true);

    struct State {
        std::vector<TColor> canvas;
        int stagingWidth, stagingHeight;
        std::vector<TColor> staging;
        std::string label;
        int32_t position;
        std::string fileName, ext;
        TSpi_plugin *plugin;
        int32_t colorDepth;
        // The defaulted comparison checks every field, so any difference in canvas, staging image,
        // label, position or loader state fails the match.
        bool operator==(const State &) const = default;
    };
    auto stampAll = [&] {
        Fill(clGreen);
        Form1->StampIndex = 0;
        // Cleared before each run so the comparison sees what the stamps leave in the loader's
        // depth, not what an earlier run left.
        SpiLoader.FColorDepth = 0;
        for (int at : {10, 30, 50})
            Form1->PutImage(at, at);
        State s{{}, Form1->Image2->Width(), Form1->Image2->Height(), {}, Label(), Form1->StampIndex,
                SpiLoader.FFileName, SpiLoader.FExt, SpiLoader.FPlugin, SpiLoader.FColorDepth};
        for (int y = 0; y < 80; ++y)
            for (int x = 0; x < 80; ++x)
                s.canvas.push_back(Pixel(x, y));
        const TCanvas &staging = Form1->Image2->Canvas();
        for (int y = 0; y < s.stagingHeight; ++y)
            for (int x = 0; x < s.stagingWidth; ++x)
                s.staging.push_back(staging.Pixels(x, y));
        return s;
    };

    // A budget of 0 keeps nothing, giving the fully decoded reference state.
    PictureCache.SetBudget(0);
    const State decoded = stampAll();
    PictureCache.SetBudget(TPictureCache::DefaultBudget);
    const uint64_t hits = PictureCache.Hits;
    EXPECT_EQ(stampAll(), decoded);
    // The first cached run hits only for the repeated t.gif; the second hits for all three
    // entries, making 1 + 3 = 4.
    EXPECT_EQ(PictureCache.Hits, hits + 1);
    EXPECT_EQ(stampAll(), decoded);
    EXPECT_EQ(PictureCache.Hits, hits + 4);
    EXPECT_TRUE(errors.empty());
}

namespace {

// A stamp whose module dies or hangs in the decoder helper draws nothing; what was drawn before
// stays, and the next stamp of a good file draws.
TEST_F(StampingTest, AStampWhoseModuleDiesOrHangsDrawsNothingAndTheCanvasStays)
{
    ::setenv("KETTO_DECODER_TIME_LIMIT_MS", "1000", 1);
    const std::string red = Bmp("red.bmp", 20, 20, [](int, int) { return clRed; });
    const std::string good = dir.Write("good.pic", {'G', 'O', 'O', 'D', 'P', 'I', 'C', '!'});
    const std::string bad = dir.Write("bad.pic", {'B', 'A', 'D', 'P', 'I', 'C', '!', '!'});
    Form2->CheckBox5->setChecked(true);
    // Each row loads a different module set through the decoder helper; the red BMP, the bad file
    // and the good file are then stamped in list order.
    for (const char *row : {"is_supported_abort", "info_exit", "picture_segv", "picture_hang"}) {
        SCOPED_TRACE(row);
        SpiLoader.LoadPlugins((std::string(KETTO_HOSTILE_MODULE_DIR) + "/" + row).c_str(), KETTO_DECODER_HELPER);
        // The rows are meaningful only if a decoder was set up from that directory.
        ASSERT_NE(SpiLoader.Decoder(), nullptr);
        Fill(clBlack);
        SetEntries({red, bad, good});
        Form1->StampIndex = 0;
        Click(100, 100);
        Click(200, 200);
        Click(300, 300);
        EXPECT_EQ(Pixel(100, 100), clRed);
        // The red square and the good file's 2 x 2 red picture, nothing of the bad one.
        EXPECT_EQ(Painted(), 20 * 20 + 2 * 2);
    }
    ::unsetenv("KETTO_DECODER_TIME_LIMIT_MS");
}

} // namespace
