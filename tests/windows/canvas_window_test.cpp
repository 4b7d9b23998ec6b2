/*
 * Tests of the canvas window Form1, run on the shared WindowsTest fixture, which supplies Form1,
 * the collected errors, HasFileName and SpiLoader. The tests cover the starting state, the menus
 * and their shortcuts, keyboard focus, the Adjust command's sizing, picture loading through
 * LoadGra, how plug-ins are taken, the application title and the error box. Settle shows the
 * window and runs pending events before any scroll bar or viewport check, because bar visibility
 * is only settled once the window is shown.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QTimer>

#include "canvas_window/stamp_shaper.h"
#include "image_loading/file_patterns.h"
#include "image_loading/spi_loader.h"
#include "raster/bmp.h"
#include "windows_fixture.h"

namespace {

using CanvasWindowTest = WindowsTest;

// Compares colours read through the canvas rather than raw stored pixels, so the alpha byte plays
// no part; an empty bitmap gives true.
bool AllPixels(const TBitmap &bitmap, TColor colour)
{
    for (int y = 0; y < bitmap.Height(); ++y)
        for (int x = 0; x < bitmap.Width(); ++x)
            if (bitmap.Canvas().Pixels(x, y) != colour)
                return false;
    return true;
}

// Lets the scroll area settle its bars after a size change.
void Settle()
{
    // A hidden window reports every scroll bar as not visible, so showing it first is what makes
    // the bar checks mean anything.
    Form1->show();
    QApplication::processEvents();
}

TEST_F(CanvasWindowTest, StartsWithABlackCanvasFillingTheClientArea)
{
    Settle();
    EXPECT_EQ(Form1->windowTitle(), "Ketto");
    EXPECT_EQ(HasFileName, 0);
    EXPECT_EQ(Form1->StampIndex, 0);
    ASSERT_TRUE(Form1->Image1->HasPicture());
    const TBitmap &canvas = *Form1->Image1->Picture();
    EXPECT_EQ(canvas.Width(), 400);
    EXPECT_EQ(canvas.Height(), 400);
    EXPECT_TRUE(AllPixels(canvas, clBlack));
    EXPECT_EQ(Form1->ClientWidth(), 400);
    EXPECT_EQ(Form1->ClientHeight(), 400);
    // A 400 by 400 canvas in a 400 by 400 viewport fits exactly, so neither bar may show.
    EXPECT_EQ(Form1->ScrollBox()->viewport()->size(), QSize(400, 400));
    EXPECT_FALSE(Form1->ScrollBox()->horizontalScrollBar()->isVisible());
    EXPECT_FALSE(Form1->ScrollBox()->verticalScrollBar()->isVisible());
    // The canvas's first column is on screen, at the client area's left edge.
    EXPECT_EQ(Form1->Image1->mapTo(Form1->ScrollBox()->viewport(), QPoint(0, 0)), QPoint(0, 0));
}

TEST_F(CanvasWindowTest, StagingImageStartsEmptyAndWhiteOnFirstUse)
{
    EXPECT_FALSE(Form1->Image2->HasPicture());
    EXPECT_FALSE(Form1->Image2->isVisible());
    // HasPicture and visibility are checked before the canvas is touched, because reading the
    // canvas is the first use that makes the 105 by 105 white bitmap.
    const TBitmap &staging = Form1->Image2->Canvas().Bitmap();
    EXPECT_EQ(staging.Width(), 105);
    EXPECT_EQ(staging.Height(), 105);
    EXPECT_TRUE(AllPixels(staging, clWhite));
}

TEST_F(CanvasWindowTest, MenusCarryTheirCaptionsAndShortcuts)
{
    struct Row {
        QAction *action;
        const char *caption;
        QKeySequence shortcut;
    };
    // Each row pairs an action with its caption and shortcut; an empty QKeySequence means the
    // action must have no shortcut.
    const Row rows[] = {
        {Form1->New1, "&New", QKeySequence("Ctrl+N")},
        {Form1->OPen1, "&Open...", QKeySequence("F3")},
        {Form1->Save1, "&Save", QKeySequence("F2")},
        {Form1->Saveas1, "Save &as...", QKeySequence("Ctrl+S")},
        {Form1->Quit1, "&Quit", QKeySequence("Ctrl+Q")},
        {Form1->Copy1, "&Copy", QKeySequence("Ctrl+C")},
        {Form1->NewPaste1, "&Paste", QKeySequence("Ctrl+V")},
        {Form1->File2, "&File", QKeySequence()},
        {Form1->Adjust1, "&Adjust", QKeySequence("F5")},
        {Form1->Shaper->Smaller1, "S&maller", QKeySequence("[")},
        {Form1->Shaper->Bigger1, "&Bigger", QKeySequence("]")},
        {Form1->Shaper->ActualSize1, "&Actual Size", QKeySequence("1")},
        {Form1->Shaper->RotateLeft1, "Rotate &Left", QKeySequence("{")},
        {Form1->Shaper->RotateRight1, "Rotate &Right", QKeySequence("}")},
        {Form1->Shaper->Mirror1, "M&irror", QKeySequence("H")},
        {Form1->Shaper->Flip1, "&Flip", QKeySequence("V")},
        {Form1->Shaper->ResetShape1, "Reset &Shape", QKeySequence("0")},
        {Form1->Shaper->PlaceByCentre1, "Place by &Centre", QKeySequence("C")},
        {Form1->Shaper->VaryAtRandom1, "&Vary at Random", QKeySequence("R")},
        {Form1->Shaper->RandomRanges1, "Random Ra&nges...", QKeySequence()},
    };
    for (const Row &row : rows) {
        EXPECT_EQ(row.action->text(), QString::fromUtf8(row.caption));
        // Only the shortcut check names the failing row's caption in its message.
        EXPECT_EQ(row.action->shortcut(), row.shortcut) << row.caption;
        EXPECT_TRUE(row.action->isEnabled());
    }
    // The top-level menus are checked in order, with their captions exactly as the window sets
    // them.
    const QList<QAction *> menus = Form1->MainMenu1->actions();
    ASSERT_EQ(menus.size(), 4);
    EXPECT_EQ(menus[0]->text(), "&FIle");
    EXPECT_EQ(menus[1]->text(), "&Edit");
    EXPECT_EQ(menus[2]->text(), "&Stamp");
    EXPECT_EQ(menus[3]->text(), "&Window");
    EXPECT_TRUE(Form1->N1->isSeparator() && Form1->N2->isSeparator() && Form1->N3->isSeparator());
}

TEST_F(CanvasWindowTest, NoChildTakesTheKeyboard)
{
    // The file dialogs are windows of their own and keep their keyboard.
    for (QWidget *child : Form1->findChildren<QWidget *>()) {
        if (child->window() == Form1) {
            // The class name in the message picks out which child took a focus policy.
            EXPECT_EQ(child->focusPolicy(), Qt::NoFocus) << child->metaObject()->className();
        }
    }
}

TEST_F(CanvasWindowTest, AdjustFitsTheClientAreaToTheCanvasControl)
{
    Settle();
    // A larger canvas shows both scroll bars until Adjust fits the window to it.
    Form1->Image1->RemovePicture();
    Form1->Image1->SetWidth(640);
    Form1->Image1->SetHeight(480);
    PatBlt(Form1->Image1->Canvas(), 0, 0, 640, 480, BLACKNESS);
    Settle();
    EXPECT_TRUE(Form1->ScrollBox()->horizontalScrollBar()->isVisible());
    EXPECT_TRUE(Form1->ScrollBox()->verticalScrollBar()->isVisible());

    // The corner is kept so the test can show that Adjust does not move a window whose fitted size
    // still fits on the screen.
    const QPoint corner = Form1->pos();
    Form1->Adjust1->trigger();
    Settle();
    EXPECT_EQ(Form1->ClientWidth(), 640);
    EXPECT_EQ(Form1->ClientHeight(), 480);
    EXPECT_EQ(Form1->pos(), corner);
    EXPECT_FALSE(Form1->ScrollBox()->horizontalScrollBar()->isVisible());
    EXPECT_FALSE(Form1->ScrollBox()->verticalScrollBar()->isVisible());

    // Adjust follows the control, not the bitmap: a small picture in a 400 control gives 400.
    Form1->Image1->SetPicture(TBitmap(50, 50));
    Form1->Image1->SetWidth(400);
    Form1->Image1->SetHeight(400);
    // No Settle comes before these checks, so Adjust must set the client size at once.
    Form1->Adjust1->trigger();
    EXPECT_EQ(Form1->ClientWidth(), 400);
    EXPECT_EQ(Form1->ClientHeight(), 400);
}

TEST_F(CanvasWindowTest, AdjustKeepsTheWindowOnTheScreen)
{
    // The available geometry leaves out the desktop's panels, and each row's window must stay
    // inside it.
    const QRect area = Form1->screen()->availableGeometry();
    struct Row {
        QSize canvas;
        QPoint corner;
        bool horizontalBar, verticalBar;
    };
    // Rows that overflow one or both sides start at (64, 52); the last row starts 100 pixels from
    // the area's bottom-right corner, so a fitted 640 by 480 window must move in to fit.
    const Row rows[] = {
        {{3000, 2500}, {64, 52}, true, true},
        {{3000, 300}, {64, 52}, true, false},
        {{300, 3000}, {64, 52}, false, true},
        // A canvas that fits is fitted, and the window moves in just far enough to show it all.
        {{640, 480}, {area.right() - 100, area.bottom() - 100}, false, false},
    };
    for (const Row &row : rows) {
        // Labels each failure with its row's canvas size, for example 3000x300.
        SCOPED_TRACE(testing::Message() << row.canvas.width() << "x" << row.canvas.height());
        Settle();
        Form1->move(row.corner);
        Form1->Image1->RemovePicture();
        Form1->Image1->SetWidth(row.canvas.width());
        Form1->Image1->SetHeight(row.canvas.height());
        Form1->Adjust1->trigger();
        Settle();
        const QRect outer = Form1->frameGeometry();
        // frameGeometry includes the title bar and borders, so the whole window, not only its
        // client area, must fit inside the area.
        EXPECT_TRUE(area.contains(outer))
            << "window at " << outer.x() << "," << outer.y() << ", " << outer.width() << "x" << outer.height();
        EXPECT_EQ(Form1->ScrollBox()->horizontalScrollBar()->isVisible(), row.horizontalBar);
        EXPECT_EQ(Form1->ScrollBox()->verticalScrollBar()->isVisible(), row.verticalBar);
        // A side that fits is shown whole; a side that does not fills the area.
        const QSize viewport = Form1->ScrollBox()->viewport()->size();
        // For the 3000-wide rows the window grows to the full area width and the bar scrolls the
        // rest; for a side that fits, the viewport equals the canvas side exactly.
        if (row.horizontalBar)
            EXPECT_EQ(outer.width(), area.width());
        else
            EXPECT_EQ(viewport.width(), row.canvas.width());
        if (row.verticalBar)
            EXPECT_EQ(outer.height(), area.height());
        else
            EXPECT_EQ(viewport.height(), row.canvas.height());
    }
}

TEST_F(CanvasWindowTest, LoadGraKeepsTheLastGoodPicture)
{
    TempDir dir;
    TBitmap picture(32, 16);
    picture.Canvas().Brush.Color = 0x00336699;
    // The rectangle reaches one pixel past each edge, so the pixel read at (5, 5) is the brush
    // colour 0x00336699.
    picture.Canvas().Rectangle(-1, -1, 33, 17);
    const std::string good = dir.file("good.bmp");
    SaveBitmapFile(picture, good);

    // LoadGra fills the staging image Image2, not the canvas.
    Form1->LoadGra(good);
    ASSERT_TRUE(Form1->Image2->HasPicture());
    EXPECT_EQ(Form1->Image2->Width(), 32);
    EXPECT_EQ(Form1->Image2->Height(), 16);
    EXPECT_EQ(Form1->Image2->Picture()->Canvas().Pixels(5, 5), 0x00336699u);

    // Files no reader takes leave the staging image as it was, without a word.
    for (const std::string &name : {dir.file("missing.png"), dir.file("text.xyz")}) {
        Form1->LoadGra(name);
        EXPECT_EQ(Form1->Image2->Width(), 32);
        EXPECT_EQ(Form1->Image2->Height(), 16);
        EXPECT_EQ(Form1->Image2->Picture()->Canvas().Pixels(5, 5), 0x00336699u);
    }
    // errors holds the fixture's collected reports, so an empty list means no message was shown.
    EXPECT_TRUE(errors.empty());
}

TEST_F(CanvasWindowTest, LoadGraLetsTheReadersErrorsThrough)
{
    TempDir dir;
    const std::string bad = dir.file("bad.bmp");
    // Text under a .bmp name makes the bitmap reader take the file and then fail on it, which is
    // the error expected to escape LoadGra.
    FILE *f = fopen(bad.c_str(), "wb");
    fputs("not a bitmap at all", f);
    fclose(f);
    EXPECT_THROW(Form1->LoadGra(bad), EInvalidGraphic);
    EXPECT_FALSE(Form1->Image2->HasPicture());
}

// The program has its plug-ins loaded on another thread while Qt is set up. The window waits
// for that load when it comes from the program's own folder, and loads them itself when it
// comes from anywhere else; either way it finds the modules of its own folder.
TEST_F(CanvasWindowTest, TakesThePluginsLoadedAheadOnlyFromItsOwnFolder)
{
    // The result stays exactly "*.bmp" when no module adds a pattern, so a difference proves the
    // fixture found modules.
    const std::string own = WithPluginPatterns("*.bmp", ' ', SpiLoader);
    ASSERT_NE(own, "*.bmp") << "the fixture's window found no modules";
    for (const std::string &program : {Application->ExeName(), std::string("/nonexistent/ketto")}) {
        TForm1::LoadPluginsAhead(program);
        // Building a fresh window is the step that takes the loaded-ahead plug-ins or loads them
        // itself.
        const TForm1 window;
        EXPECT_EQ(WithPluginPatterns("*.bmp", ' ', SpiLoader), own) << program;
        ASSERT_NE(SpiLoader.Decoder(), nullptr) << program;
        // A decoder with a positive helper process id shows the modules are actually running, not
        // only listed.
        EXPECT_GT(SpiLoader.Decoder()->HelperPid(), 0) << program;
    }
}

// At start the plug-ins are loaded after the windows are made; a picture loaded before that
// load was taken still goes through them.
TEST_F(CanvasWindowTest, ALoadBeforeTheLatePluginsWereTakenTakesThem)
{
    SpiLoader.LoadPlugins("");
    TForm1::LoadPluginsLater();
    ASSERT_TRUE(Form1->LoadGra(QString(KETTO_SOURCE_DIR "/data/icons/hicolor/32x32/apps/%1.png")
                                   .arg(kDesktopId)
                                   .toStdString()));
    EXPECT_EQ(Form1->Image2->Width(), 32);
    // The pending late load must already have been taken by the LoadGra call above.
    EXPECT_FALSE(TForm1::PluginsLater());
}

TEST(ApplicationTitle, ComesFromTheProgramFileName)
{
    // The rows show the title dropping everything from the first dot, an all-capitals name
    // becoming "Ketto", and a lower-case name staying as it is.
    const std::pair<const char *, const char *> rows[] = {
        {"C:/TOOLS/KETTO.EXE", "Ketto"},
        {"/usr/lib/ketto/ketto", "ketto"},
        {"/opt/Ketto.bin.old", "Ketto"},
        {"/x/KETTO", "Ketto"},
    };
    for (const auto &[path, title] : rows)
        EXPECT_EQ(ApplicationTitleFromPath(path), title) << path;
}

TEST_F(CanvasWindowTest, ErrorReportAppendsAFullStopAndUsesTheTitle)
{
    // With no sink set, Guard shows a real modal message box, which the timer below reads.
    Application->ErrorSink = nullptr;
    QString title, text;
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    QMessageBox::StandardButtons buttons;
    // A zero timer fires inside the box's own event loop, so it finds the box as the active modal
    // widget and closes it; without it Guard would block.
    QTimer::singleShot(0, [&] {
        auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
        ASSERT_NE(box, nullptr);
        title = box->windowTitle();
        text = box->text();
        icon = box->icon();
        buttons = box->standardButtons();
        box->accept();
    });
    Guard([] { throw EConvertError("ends with a stop."); });
    EXPECT_EQ(title, Application->Title());
    // The full stop is added even when the text already ends with one.
    EXPECT_EQ(text, "ends with a stop..");
    EXPECT_EQ(icon, QMessageBox::Critical);
    EXPECT_EQ(buttons, QMessageBox::Ok);
}

TEST_F(CanvasWindowTest, QuitClosesTheCanvasWindow)
{
    Settle();
    Form1->Quit1->trigger();
    EXPECT_FALSE(Form1->isVisible());
}

} // namespace
