// How the program meets the desktop: the application icon on every window.
#include <gtest/gtest.h>

#include <QImage>
#include <QMessageBox>

#include "windows_fixture.h"

namespace {

using DesktopTest = WindowsTest;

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

} // namespace
