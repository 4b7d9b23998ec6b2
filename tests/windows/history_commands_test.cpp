// Undo and redo as the canvas window offers them: the Edit menu's items and shortcuts, what
// makes a step when painting with the mouse and running the document commands, and what undo
// leaves alone.
#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QFileDialog>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QMouseEvent>
#include <QPaintEvent>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <random>

#include "canvas_window/stamp_plan.h"
#include "windows_fixture.h"

namespace {

// The canvas as the user sees it: the bitmap and the control's size.
struct Snapshot {
    TBitmap canvas;
    QSize control;
    bool operator==(const Snapshot &o) const { return control == o.control && SamePixels(canvas, o.canvas); }
};

Snapshot Now() { return {*Form1->Image1->Picture(), Form1->Image1->size()}; }

// Records the areas the canvas control paints.
class PaintSpy : public QObject {
public:
    explicit PaintSpy(QWidget *w) { w->installEventFilter(this); }
    bool eventFilter(QObject *, QEvent *e) override
    {
        if (e->type() == QEvent::Paint)
            painted += static_cast<QPaintEvent *>(e)->region();
        return false;
    }
    QRegion painted;
};

class HistoryCommandsTest : public WindowsTest {
protected:
    void SetUp() override
    {
        WindowsTest::SetUp();
        ResetStampRandom();
        Form1->ExecuteFileDialog = [this](QFileDialog &dialog) {
            if (openAnswer.empty())
                return false;
            dialog.selectFile(QString::fromStdString(openAnswer));
            return true;
        };
    }

    // A picture of random blocks from a few colours; saved as BMP it stamps opaque, and saved
    // as PNG under a ".gif" name (the reader goes by content, stamping by name) it stamps with
    // its top-left colour left out.
    QImage RandomPicture(int width, int height)
    {
        static const QRgb colours[] = {qRgb(255, 0, 0), qRgb(0, 0, 255), qRgb(255, 255, 255), qRgb(0, 128, 0)};
        QImage image(width, height, QImage::Format_RGB32);
        for (int y = 0; y < height; ++y)
            for (int x = 0; x < width; ++x)
                image.setPixel(x, y, colours[(x / 3 + y / 2 + random() % 2) % 4]);
        return image;
    }
    std::string StampFile(const std::string &name, int width, int height, const char *format)
    {
        RandomPicture(width, height).save(QString::fromStdString(dir.file(name)), format);
        return dir.file(name);
    }

    void Mouse(QEvent::Type type, int x, int y, Qt::MouseButton button, Qt::MouseButtons held)
    {
        QMouseEvent event(type, QPointF(x, y), Form1->Image1->mapToGlobal(QPointF(x, y)), button, held, {});
        QCoreApplication::sendEvent(Form1->Image1, &event);
    }
    void Press(int x, int y) { Mouse(QEvent::MouseButtonPress, x, y, Qt::LeftButton, Qt::LeftButton); }
    void Move(int x, int y) { Mouse(QEvent::MouseMove, x, y, Qt::NoButton, Qt::LeftButton); }
    void Release(int x, int y) { Mouse(QEvent::MouseButtonRelease, x, y, Qt::LeftButton, Qt::NoButton); }
    void Click(int x, int y)
    {
        Press(x, y);
        Release(x, y);
    }
    void New(int width, int height)
    {
        QTimer::singleShot(0, Form3, [width, height] {
            Form3->Edit1->setText(QString::number(width));
            Form3->Edit2->setText(QString::number(height));
            Form3->Button1->click();
        });
        Form1->New1->trigger();
    }
    void Paste(const QImage &image)
    {
        QGuiApplication::clipboard()->setImage(image);
        Form1->NewPaste1->trigger();
    }
    void Open(const std::string &file)
    {
        openAnswer = file;
        Form1->OPen1->trigger();
        openAnswer.clear();
    }
    // The shortcuts as the window system delivers them, to the active canvas window. (The
    // offscreen platform does not give the window back its activation after a modal dialog.)
    void Key(int key, Qt::KeyboardModifiers modifiers)
    {
        if (!Form1->isActiveWindow())
            Activate();
        QTest::keyClick(Form1, Qt::Key(key), modifiers);
    }
    void Activate()
    {
        Form1->show();
        Form1->activateWindow();
        QApplication::setActiveWindow(Form1);
        QApplication::processEvents();
        ASSERT_TRUE(Form1->isActiveWindow());
    }

    std::mt19937 random{7};
    std::string openAnswer;
    TempDir dir;
};

TEST_F(HistoryCommandsTest, EditMenuOffersUndoAndRedoAboveCopyAndPaste)
{
    const QList<QAction *> items = Form1->Edit1->actions();
    ASSERT_EQ(items.size(), 5);
    EXPECT_EQ(items[0], Form1->Undo1);
    EXPECT_EQ(items[1], Form1->Redo1);
    EXPECT_TRUE(items[2]->isSeparator());
    EXPECT_EQ(items[2], Form1->N4);
    EXPECT_EQ(items[3], Form1->Copy1);
    EXPECT_EQ(items[4], Form1->NewPaste1);
    EXPECT_EQ(Form1->Undo1->text(), "&Undo");
    EXPECT_EQ(Form1->Redo1->text(), "&Redo");
    EXPECT_EQ(Form1->Undo1->shortcuts(), QList<QKeySequence>{QKeySequence("Ctrl+Z")});
    EXPECT_EQ(Form1->Redo1->shortcuts(),
              (QList<QKeySequence>{QKeySequence("Ctrl+Y"), QKeySequence("Ctrl+Shift+Z")}));
    // Nothing to undo or redo yet.
    EXPECT_FALSE(Form1->Undo1->isEnabled());
    EXPECT_FALSE(Form1->Redo1->isEnabled());
}

// Random painting with the mouse and the document commands, checked after every command
// against a copy of the canvas kept after every step.
TEST_F(HistoryCommandsTest, RandomSessionsUndoToEveryEarlierCanvas)
{
    Activate();
    std::vector<std::string> files;
    for (int i = 0; i < 6; ++i) {
        const int w = 1 + int(random() % 24), h = 1 + int(random() % 18);
        files.push_back(i % 2 ? StampFile("s" + std::to_string(i) + ".bmp", w, h, "BMP")
                              : StampFile("s" + std::to_string(i) + ".gif", w, h, "PNG"));
    }
    const std::string picture = StampFile("picture.bmp", 37, 23, "BMP");
    SetEntries(files);

    std::vector<Snapshot> states{Now()};
    size_t position = 0;
    auto recorded = [&] {
        if (Now() == states[position])
            return;
        states.resize(position + 1);
        states.push_back(Now());
        ++position;
    };
    // A small canvas, so that stamps meet its edges often.
    New(60, 40);
    recorded();
    auto anywhere = [&](int extent) { return int(random() % (extent + 40)) - 25; };

    for (int i = 0; i < 160; ++i) {
        Form2->CheckBox2->setChecked(random() % 2);
        Form2->CheckBox5->setChecked(random() % 2);
        const int w = Form1->Image1->Width(), h = Form1->Image1->Height();
        const int command = int(random() % 100);
        if (command < 25) {
            Click(anywhere(w), anywhere(h));
            recorded();
        } else if (command < 45) {
            int x = anywhere(w), y = anywhere(h);
            Press(x, y);
            for (int k = int(random() % 12); k > 0; --k)
                Move(x += int(random() % 11) - 5, y += int(random() % 11) - 5);
            Release(x, y);
            recorded();
        } else if (command < 50) {
            New(1 + int(random() % 70), 1 + int(random() % 50));
            recorded();
        } else if (command < 54) {
            Paste(RandomPicture(1 + int(random() % 70), 1 + int(random() % 50)));
            recorded();
        } else if (command < 56) {
            Open(picture);
            recorded();
        } else if (command < 80) {
            if (random() % 2)
                Key(Qt::Key_Z, Qt::ControlModifier);
            else
                Form1->Undo1->trigger();
            position -= position > 0;
        } else {
            const bool canRedo = position + 1 < states.size();
            switch (random() % 3) {
            case 0: Key(Qt::Key_Y, Qt::ControlModifier); break;
            case 1: Key(Qt::Key_Z, Qt::ControlModifier | Qt::ShiftModifier); break;
            default: Form1->Redo1->trigger(); break;
            }
            position += canRedo;
        }
        ASSERT_TRUE(Now() == states[position]) << "command " << i << " (" << command << ")";
        ASSERT_EQ(Form1->Undo1->isEnabled(), position > 0) << "command " << i;
        ASSERT_EQ(Form1->Redo1->isEnabled(), position + 1 < states.size()) << "command " << i;
    }
    EXPECT_TRUE(errors.empty());
}

TEST_F(HistoryCommandsTest, StepsThatPaintNothingAreNotRecorded)
{
    const std::string stamp = StampFile("s.bmp", 10, 10, "BMP");
    struct Case {
        const char *what;
        std::vector<std::string> entries;
    } cases[] = {
        {"an empty stamp list", {}},
        {"a file that does not load", {dir.file("missing.bmp")}},
    };
    for (const Case &c : cases) {
        SetEntries(c.entries);
        Click(50, 50);
        Press(60, 60);
        Move(70, 70);
        Release(70, 70);
        EXPECT_FALSE(Form1->Undo1->isEnabled()) << c.what;
    }
    // The same stamp again at the same place changes no pixel.
    SetEntries({stamp});
    Click(50, 50);
    EXPECT_TRUE(Form1->Undo1->isEnabled());
    Form1->Undo1->trigger();
    Form1->Redo1->trigger();
    Click(50, 50);
    EXPECT_TRUE(Form1->Redo1->isEnabled() == false && Form1->Undo1->isEnabled());
    Form1->Undo1->trigger();
    EXPECT_FALSE(Form1->Undo1->isEnabled()) << "the second click was not a step of its own";
    // Right clicks, and Adjust, are no steps.
    Form1->Redo1->trigger();
    Mouse(QEvent::MouseButtonPress, 80, 80, Qt::RightButton, Qt::RightButton);
    Form1->Adjust1->trigger();
    Form1->Undo1->trigger();
    EXPECT_FALSE(Form1->Undo1->isEnabled());
}

TEST_F(HistoryCommandsTest, OnePressIsOneStepHoweverLongItsDrag)
{
    const Snapshot start = Now();
    SetEntries({StampFile("s.bmp", 8, 8, "BMP")});
    Press(20, 20);
    for (int i = 1; i <= 50; ++i)
        Move(20 + 3 * i, 20 + i);
    Release(170, 70);
    const Snapshot drawn = Now();
    Form1->Undo1->trigger();
    EXPECT_TRUE(Now() == start);
    EXPECT_FALSE(Form1->Undo1->isEnabled());
    Form1->Redo1->trigger();
    EXPECT_TRUE(Now() == drawn);
}

// The memory for the next steps is made while the program waits after a press (a frame's time
// later), not during the next one; with the history off nothing is made. Fresh windows, so that
// no earlier test's memory waits.
TEST_F(HistoryCommandsTest, TheHistoryPreparesItsNextMemoryAfterAPress)
{
    SetEntries({StampFile("s.bmp", 8, 8, "BMP")});
    for (const bool on : {true, false}) {
        TForm1 form;
        form.History.SetEnabled(on);
        form.Image1MouseDown(form.Image1, Qt::LeftButton, {}, 20, 20);
        form.Image1MouseUp(form.Image1, Qt::LeftButton, {}, 20, 20);
        const size_t afterPress = form.History.StoreFootprint();
        EXPECT_EQ(afterPress > 0, on);
        const bool grew = QTest::qWaitFor([&] { return form.History.StoreFootprint() > afterPress; }, 500);
        EXPECT_EQ(grew, on);
        if (!on) {
            EXPECT_EQ(form.History.StoreFootprint(), 0u);
        }
    }
}

TEST_F(HistoryCommandsTest, UndoAndRedoChangeOnlyTheCanvas)
{
    SetEntries({StampFile("a.bmp", 8, 8, "BMP"), StampFile("b.bmp", 8, 8, "BMP")});
    Form2->CheckBox5->setChecked(false);
    Click(10, 10);
    Click(30, 10);
    HasFileName = 1;
    Form1->SaveFileName = dir.file("saved.bmp");
    Form1->Save1->trigger();
    Form1->StampIndex = 1;
    const QString label = Form2->Label2->text();
    const int entries = Form2->ListBox1->count();
    const uint32_t generator = 12345;
    ResetStampRandom(generator);

    Form1->Undo1->trigger();
    Form1->Undo1->trigger();
    Form1->Redo1->trigger();
    EXPECT_EQ(Form1->StampIndex, 1);
    EXPECT_EQ(Form2->Label2->text(), label);
    EXPECT_EQ(Form2->ListBox1->count(), entries);
    EXPECT_EQ(HasFileName, 1);
    EXPECT_EQ(Form1->SaveFileName, dir.file("saved.bmp"));
    const int32_t next = NextStampRandom();
    ResetStampRandom(generator);
    EXPECT_EQ(next, NextStampRandom());
    // Save kept the history.
    EXPECT_TRUE(Form1->Undo1->isEnabled());
    EXPECT_TRUE(Form1->Redo1->isEnabled());
}

TEST_F(HistoryCommandsTest, NewOpenAndPasteAreAStepEachWithTheirSize)
{
    const Snapshot start = Now();
    New(640, 480);
    const Snapshot afterNew = Now();
    Paste(RandomPicture(50, 30));
    const Snapshot afterPaste = Now();
    EXPECT_EQ(afterPaste.control, QSize(640, 480));
    const std::string picture = StampFile("picture.bmp", 37, 23, "BMP");
    Open(picture);
    EXPECT_EQ(Form1->Image1->size(), QSize(37, 23));

    Form1->Undo1->trigger();
    EXPECT_TRUE(Now() == afterPaste);
    Form1->Undo1->trigger();
    EXPECT_TRUE(Now() == afterNew);
    Form1->Undo1->trigger();
    EXPECT_TRUE(Now() == start);
    EXPECT_EQ(Form1->Image1->size(), QSize(400, 400));
    EXPECT_FALSE(Form1->Undo1->isEnabled());
    // A new step after the undos drops what could have been redone.
    New(10, 10);
    EXPECT_FALSE(Form1->Redo1->isEnabled());
}

// Whether an Open changed the canvas is judged after the command returns; a command that comes
// before that still sees every step as it would have been recorded at once.
TEST_F(HistoryCommandsTest, CommandsRightAfterAnOpenSeeTheStepAsRecordedAtOnce)
{
    const std::string picture = StampFile("picture.bmp", 300, 200, "BMP");
    SetEntries({StampFile("s.bmp", 8, 8, "BMP")});
    const Snapshot start = Now();
    Open(picture);
    const Snapshot opened = Now();

    // The same picture again changes nothing: the undo right after it takes back the first Open.
    Open(picture);
    ASSERT_TRUE(Form1->History.HasUnjudgedStep());
    EXPECT_FALSE(Form1->HasUnsavedChanges());
    Form1->Undo1->trigger();
    EXPECT_TRUE(Now() == start);
    EXPECT_TRUE(Form1->HasUnsavedChanges());
    Form1->Redo1->trigger();
    EXPECT_TRUE(Now() == opened);
    EXPECT_FALSE(Form1->HasUnsavedChanges()) << "redone to the picture the reopen named";

    // Over a stamp it puts the picture back, and is a step of its own.
    Click(50, 50);
    const Snapshot stamped = Now();
    Open(picture);
    Form1->Undo1->trigger();
    EXPECT_TRUE(Now() == stamped);
    Form1->Undo1->trigger();
    EXPECT_TRUE(Now() == opened);

    // Judged at idle, the menu shows what the history holds.
    Form1->Redo1->trigger();
    Form1->Redo1->trigger();
    Open(picture);
    QApplication::processEvents();
    EXPECT_FALSE(Form1->History.HasUnjudgedStep());
    EXPECT_TRUE(Form1->Undo1->isEnabled());
    EXPECT_FALSE(Form1->Redo1->isEnabled());
    EXPECT_TRUE(errors.empty());
}

TEST_F(HistoryCommandsTest, UndoRepaintsOnlyWhatItChanges)
{
    Activate();
    Form2->CheckBox2->setChecked(true);
    SetEntries({StampFile("s.bmp", 20, 10, "BMP")});
    Click(100, 200);
    QApplication::processEvents();
    PaintSpy spy(Form1->Image1);
    Form1->Undo1->trigger();
    // The stamp and its frame, painted at once.
    EXPECT_EQ(spy.painted.boundingRect(), QRect(99, 199, 22, 12));
    spy.painted = QRegion();
    Key(Qt::Key_Y, Qt::ControlModifier);
    EXPECT_EQ(spy.painted.boundingRect(), QRect(99, 199, 22, 12));
}

TEST_F(HistoryCommandsTest, UndoInTheMiddleOfADragKeepsTheRestOfItAsAStep)
{
    Activate();
    const Snapshot start = Now();
    SetEntries({StampFile("s.bmp", 8, 8, "BMP")});
    Press(20, 20);
    Move(30, 20);
    Key(Qt::Key_Z, Qt::ControlModifier);
    EXPECT_TRUE(Now() == start);
    Move(40, 20);
    Move(50, 20);
    Release(50, 20);
    const Snapshot drawn = Now();
    Form1->Undo1->trigger();
    EXPECT_TRUE(Now() == start);
    EXPECT_TRUE(Form1->Redo1->isEnabled());
    Form1->Redo1->trigger();
    EXPECT_TRUE(Now() == drawn);
}

} // namespace
