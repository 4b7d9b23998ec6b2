// How the program meets the desktop: the application icon on every window, a picture named on
// the command line, and files dropped on the canvas window from a file manager.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QImage>
#include <QMessageBox>
#include <QMimeData>
#include <QUrl>

#include <filesystem>
#include <fstream>

#include "platform/bmp.h"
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
