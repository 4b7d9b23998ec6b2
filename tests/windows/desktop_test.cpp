// How the program meets the desktop: the application icon on every window, a picture named on
// the command line, and files dropped on the canvas window from a file manager.
#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QImage>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QMimeData>
#include <QPainter>
#include <QStyle>
#include <QStyleOptionButton>
#include <QUrl>

#include <cmath>
#include <filesystem>
#include <map>
#include <fstream>

#include "raster/bmp.h"
#include "platform/messages.h"
#include "windows_fixture.h"

namespace {

using DesktopTest = WindowsTest;

// A picture of one colour whose left column is white, so that a copy shifted or cut shows.
TBitmap Picture(int width, int height, uint32_t colour)
{
    TBitmap bitmap(width, height);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            bitmap.ScanLine(y)[x] = x == 0 ? 0xFFFFFFFFu : colour;
    return bitmap;
}

bool Shows(const TBitmap &picture)
{
    const TBitmap &canvas = *Form1->Image1->Picture();
    if (Form1->Image1->size() != QSize(picture.Width(), picture.Height()) ||
        canvas.Width() != picture.Width() || canvas.Height() != picture.Height())
        return false;
    for (int y = 0; y < picture.Height(); ++y)
        if (!std::equal(picture.ScanLine(y), picture.ScanLine(y) + picture.Width(), canvas.ScanLine(y)))
            return false;
    return true;
}

bool ShowsTheStartCanvas()
{
    TBitmap black(400, 400);
    PatBlt(black.Canvas(), 0, 0, 400, 400, BLACKNESS);
    return Shows(black);
}

TEST_F(DesktopTest, EveryWindowShowsTheApplicationIcon)
{
    // The theme's copy, where one is installed, is rendered from the same drawing. A pixmap
    // keeps its pixels premultiplied, so the file is compared in that form.
    const QImage expected =
        QImage(QString(KETTO_SOURCE_DIR "/data/icons/hicolor/32x32/apps/%1.png").arg(kDesktopId))
            .convertToFormat(QImage::Format_ARGB32_Premultiplied);
    ASSERT_FALSE(expected.isNull());
    // The icon is set from the event loop, after the windows made before it; the message box
    // is made after that.
    QCoreApplication::processEvents();
    QMessageBox box;
    QWidget *windows[] = {Form1, Form2, Form3, &box};
    for (QWidget *window : windows) {
        const QImage shown = window->windowIcon().pixmap(32, 32).toImage().convertToFormat(expected.format());
        EXPECT_EQ(shown, expected) << window->windowTitle().toStdString();
    }
}

TEST(StartupFileTest, TakesTheFirstNameAsAFullPathInItsOwnBytes)
{
    const std::string here = std::filesystem::current_path().string();
    struct Row {
        std::vector<const char *> arguments; // after the program's own name
        std::string file;
    };
    const Row rows[] = {
        {{}, ""},
        {{""}, ""},
        {{"/pictures/red.png"}, "/pictures/red.png"},
        {{"sub/red_1.png", "/other.png"}, here + "/sub/red_1.png"},
        {{"\xff\xfe.gif"}, here + "/\xff\xfe.gif"},
    };
    for (const Row &row : rows) {
        std::vector<char *> argv{const_cast<char *>("ketto")};
        for (const char *argument : row.arguments)
            argv.push_back(const_cast<char *>(argument));
        argv.push_back(nullptr);
        EXPECT_EQ(StartupFile(int(argv.size()) - 1, argv.data()), row.file);
    }
}

// The contrast ratio of two colours as the accessibility guidelines define it: 1 for equal
// colours, 21 for black against white.
double Contrast(QRgb a, QRgb b)
{
    auto luminance = [](QRgb c) {
        auto channel = [](int v) {
            const double s = v / 255.0;
            return s <= 0.03928 ? s / 12.92 : std::pow((s + 0.055) / 1.055, 2.4);
        };
        return 0.2126 * channel(qRed(c)) + 0.7152 * channel(qGreen(c)) + 0.0722 * channel(qBlue(c));
    };
    const double la = luminance(a), lb = luminance(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

// The pixels inside a check box's indicator (its frame left out) that stand out from the box's
// own colour, the most common one there, with a contrast of at least 4.5:1.
int ClearMarkPixels(QCheckBox *box)
{
    QStyleOptionButton option;
    option.initFrom(box);
    const QRect indicator = box->style()->subElementRect(QStyle::SE_CheckBoxIndicator, &option, box);
    const QImage image = box->grab().toImage();
    const QRect inside = indicator.adjusted(2, 2, -2, -2);
    std::map<QRgb, int> counts;
    for (int y = inside.top(); y <= inside.bottom(); ++y)
        for (int x = inside.left(); x <= inside.right(); ++x)
            ++counts[image.pixel(x, y)];
    QRgb boxColour = 0;
    int most = 0;
    for (const auto &[colour, count] : counts)
        if (count > most)
            most = count, boxColour = colour;
    int clear = 0;
    for (const auto &[colour, count] : counts)
        if (Contrast(colour, boxColour) >= 4.5)
            clear += count;
    return clear;
}

TEST_F(DesktopTest, TickedOptionsShowAClearMark)
{
    Form2->show();
    for (QCheckBox *box : {Form2->CheckBox1, Form2->CheckBox2, Form2->CheckBox3, Form2->CheckBox4,
                           Form2->CheckBox5, Form2->CheckBox6}) {
        SCOPED_TRACE(box->text().toStdString());
        box->setChecked(false);
        EXPECT_EQ(ClearMarkPixels(box), 0);
        box->setChecked(true);
        // A mark, not a stray pixel: a tick is a few strokes of several pixels each.
        EXPECT_GE(ClearMarkPixels(box), 8);
    }
}

// Whether a pixel visibly differs from the background; text edges blend a trace of colour into
// the row below that no eye sees.
bool Inked(QRgb pixel, QRgb background)
{
    return std::abs(qRed(pixel) - qRed(background)) + std::abs(qGreen(pixel) - qGreen(background)) +
               std::abs(qBlue(pixel) - qBlue(background)) > 24;
}

// The pixels of a list row that its text visibly coloured.
int InkPixels(QListWidget *list, int row)
{
    const QImage image = list->viewport()->grab().toImage();
    const QRect rect = list->visualItemRect(list->item(row)) & image.rect();
    const QRgb background = list->palette().color(QPalette::Base).rgb();
    int ink = 0;
    for (int y = rect.top(); y <= rect.bottom(); ++y)
        for (int x = rect.left(); x <= rect.right(); ++x)
            ink += Inked(image.pixel(x, y), background);
    return ink;
}

// The same count for the text drawn in white with the list's font on its background, where
// nothing clips it.
int WholeInkPixels(QListWidget *list, const QString &text)
{
    const QRgb background = list->palette().color(QPalette::Base).rgb();
    QImage image(300, 60, QImage::Format_RGB32);
    image.fill(background);
    QPainter painter(&image);
    painter.setFont(list->font());
    painter.setPen(Qt::white);
    painter.drawText(4, 30, text);
    painter.end();
    int ink = 0;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            ink += Inked(image.pixel(x, y), background);
    return ink;
}

TEST_F(DesktopTest, ListsShowWholeGlyphsAtTheirItemHeight)
{
    // Each list row must show as many pixels of its text as the text has where nothing clips
    // it: underscores, descenders and the tallest Japanese glyphs included.
    const char *texts[] = {"a_b_c.gif", "gjpqy,;", "\xe6\x8f\x8f\xe7\x94\xbb_(1).bmp", "___"};
    Form2->show();
    // The lists draw their rows unselected; a list with the focus would mark its current row.
    Form2->Edit1->setFocus();
    for (QListWidget *list : {static_cast<QListWidget *>(Form2->FileListBox1),
                              static_cast<QListWidget *>(Form2->DirectoryListBox1), Form2->ListBox1}) {
        list->clear();
        for (const char *text : texts)
            list->addItem(QString::fromUtf8(text));
        QApplication::processEvents();
        list->clearSelection();
        for (int row = 0; row < int(std::size(texts)); ++row) {
            SCOPED_TRACE(texts[row]);
            EXPECT_EQ(InkPixels(list, row), WholeInkPixels(list, QString::fromUtf8(texts[row])))
                << list->metaObject()->className();
        }
    }
}

// A file named at start-up opens once the main loop runs, as Open would open it.
TEST_F(DesktopTest, StartupFileOpensAsOpenDoes)
{
    TempDir dir;
    const TBitmap picture = Picture(30, 20, 0xFF2040A0u);
    SaveBitmapFile(picture, dir.file("start_up.bmp"));
    std::ofstream(dir.file("notes.txt")) << "no reader accepts this";

    Form1->OpenSoon(dir.file("notes.txt"));
    EXPECT_TRUE(errors.empty()) << "opened before the main loop ran";
    QApplication::processEvents();
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].text.toStdString(), FormatMessage(Msg::FOpenError, dir.file("notes.txt")) + ".");
    EXPECT_TRUE(ShowsTheStartCanvas());

    Form1->OpenSoon(dir.file("start_up.bmp"));
    QApplication::processEvents();
    EXPECT_EQ(errors.size(), 1u);
    EXPECT_TRUE(Shows(picture));
    EXPECT_EQ(HasFileName, 0);
}

// Drops a URI list on the canvas (it reaches the window through the controls above it) and
// tells whether the window took the drag.
bool Drop(const QList<QUrl> &urls)
{
    QMimeData data;
    data.setUrls(urls);
    QWidget *target = Form1->Image1;
    const QPoint at(10, 10);
    QDragEnterEvent enter(at, Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(target, &enter);
    if (!enter.isAccepted())
        return false;
    QDropEvent drop(QPointF(at), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(target, &drop);
    QApplication::processEvents();
    return drop.isAccepted();
}

TEST_F(DesktopTest, ADroppedPictureOpensAsOpenDoes)
{
    TempDir dir;
    const TBitmap picture = Picture(30, 20, 0xFF2040A0u);
    const std::string file = dir.file("dropped_picture_\xe6\x97\xa5.bmp");
    SaveBitmapFile(picture, file);
    std::ofstream(dir.file("notes.txt")) << "no reader accepts this";
    std::filesystem::create_directory(dir.file("folder"));
    Form1->show();
    const QUrl folder = QUrl::fromLocalFile(QString::fromStdString(dir.file("folder")));

    // Neither a folder nor a web address is a file to open: the window declines the drag.
    EXPECT_FALSE(Drop({folder}));
    EXPECT_FALSE(Drop({QUrl("https://example.org/picture.bmp")}));
    EXPECT_TRUE(errors.empty());
    EXPECT_TRUE(ShowsTheStartCanvas());

    // A file no reader accepts gives Open's error and leaves the canvas alone.
    EXPECT_TRUE(Drop({QUrl::fromLocalFile(QString::fromStdString(dir.file("notes.txt")))}));
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].text.toStdString(), FormatMessage(Msg::FOpenError, dir.file("notes.txt")) + ".");
    EXPECT_TRUE(ShowsTheStartCanvas());

    // The first file of the drop that is not a folder opens.
    HasFileName = 1;
    EXPECT_TRUE(Drop({folder, QUrl::fromLocalFile(QString::fromStdString(file)),
                      QUrl::fromLocalFile(QString::fromStdString(dir.file("notes.txt")))}));
    EXPECT_EQ(errors.size(), 1u);
    EXPECT_TRUE(Shows(picture));
    EXPECT_EQ(HasFileName, 0);
}

} // namespace
