// Saving in the kinds the plug-ins write, and what the canvas window does about unsaved changes
// when it closes.
#include <QAbstractButton>
#include <QApplication>
#include <QClipboard>
#include <QFileDialog>
#include <QImage>
#include <QLineEdit>
#include <QMessageBox>
#include <QMouseEvent>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <dlfcn.h>

#include <deque>
#include <filesystem>

#include "fixture_module.h"
#include "image_loading/spi_loader.h"
#include "platform/errors.h"
#include "raster/bmp.h"
#include "windows_fixture.h"

namespace fs = std::filesystem;

namespace {

class SavingTest : public WindowsTest {
protected:
    void SetUp() override
    {
        WindowsTest::SetUp();
        answers.clear();
        filter.clear();
        asked.clear();
        // The fixture writers stand in for the shipped modules: "Fixture 7" writes *.kfx and
        // *.k7, "Fixture 8" *.kfx (which the first takes) and *.k8; each reads back its files.
        SpiLoader.LoadPlugins(KETTO_FIXTURE_WRITER_DIR);
        for (TSpi_plugin *p = SpiLoader.FFirstPlugin; p; p = p->FNext)
            if (auto *writer = static_cast<FixtureWriter *>(dlsym(p->FModule, "fixture_writer")))
                *writer = {};
        Form1->ExecuteFileDialog = [this](QFileDialog &dialog) {
            shownFilters = dialog.nameFilters();
            if (answers.empty())
                return false;
            const std::string answer = answers.front();
            answers.pop_front();
            if (answer.empty())
                return false;
            if (!filter.isEmpty())
                dialog.selectNameFilter(filter);
            dialog.selectFile(QString::fromStdString(answer));
            return true;
        };
        Form1->AskToSaveChanges = [this](QWidget *, const std::string &fileName) {
            asked.push_back(fileName);
            return answer;
        };
        const std::string stamp = dir.file("stamp.bmp");
        SaveBitmapFile(Pattern(8, 8), stamp);
        SetEntries({stamp});
    }

    FixtureWriter &Writer(int id)
    {
        for (TSpi_plugin *p = SpiLoader.FFirstPlugin; p; p = p->FNext) {
            auto *writer = static_cast<FixtureWriter *>(dlsym(p->FModule, "fixture_writer"));
            if (writer && p->SaveFormat() && p->SaveFormat()->Name == "Fixture " + std::to_string(id))
                return *writer;
        }
        throw std::runtime_error("no such fixture writer");
    }

    void Mouse(QEvent::Type type, int x, int y, Qt::MouseButton button, Qt::MouseButtons held)
    {
        QMouseEvent event(type, QPointF(x, y), Form1->Image1->mapToGlobal(QPointF(x, y)), button, held, {});
        QCoreApplication::sendEvent(Form1->Image1, &event);
    }
    // One stamp: a step of its own.
    void Click(int x, int y)
    {
        Mouse(QEvent::MouseButtonPress, x, y, Qt::LeftButton, Qt::LeftButton);
        Mouse(QEvent::MouseButtonRelease, x, y, Qt::LeftButton, Qt::NoButton);
    }
    void SaveAs(const std::string &name)
    {
        answers.push_back(name);
        Form1->Saveas1->trigger();
    }
    void New()
    {
        QTimer::singleShot(0, Form3, [] {
            Form3->Edit1->setText("20");
            Form3->Edit2->setText("10");
            Form3->Button1->click();
        });
        Form1->New1->trigger();
    }
    bool Unsaved() const { return Form1->HasUnsavedChanges(); }

    TempDir dir;
    std::deque<std::string> answers; // the file each save dialog confirms; "" cancels
    QString filter;                   // the filter the dialog is left on, when not empty
    QStringList shownFilters;
    TSaveAnswer answer = TSaveAnswer::Cancel;
    std::vector<std::string> asked;   // the file name each question was asked with
};

TEST_F(SavingTest, TheSaveDialogOffersTheBitmapFirstThenEachKindAModuleWrites)
{
    SaveAs("");
    EXPECT_EQ(shownFilters, (QStringList{"Bitmapp (*.bmp)", "Fixture 7 (*.kfx *.k7)", "Fixture 8 (*.kfx *.k8)"}));
    // Without modules that write, only the bitmap is offered.
    SpiLoader.LoadPlugins(dir.path().c_str());
    SaveAs("");
    EXPECT_EQ(shownFilters, QStringList{"Bitmapp (*.bmp)"});
}

// The kind follows the name's extension, whichever filter the dialog was left on; a name
// without an extension is a bitmap even with another kind's filter chosen, and Save writes the
// kind of the name it keeps.
TEST_F(SavingTest, TheNameNotTheFilterChoosesTheKind)
{
    filter = "Fixture 8 (*.kfx *.k8)";
    SaveAs(dir.file("x"));
    EXPECT_EQ(Form1->SaveFileName, dir.file("x.bmp"));
    EXPECT_EQ(ReadBytes(dir.file("x.bmp")), EncodeBitmapFile(*Form1->Image1->Picture()));

    SaveAs(dir.file("y.KFX"));
    EXPECT_EQ(Writer(7).encode_calls, 1);
    EXPECT_EQ(Writer(8).encode_calls, 0);

    filter.clear();
    SaveAs(dir.file("z.k8"));
    EXPECT_EQ(Writer(8).encode_calls, 1);
    Click(5, 5);
    Form1->Save1->trigger();
    EXPECT_EQ(Writer(8).encode_calls, 2);
    EXPECT_TRUE(errors.empty());

    // What was saved opens as the canvas it was.
    const TBitmap saved = *Form1->Image1->Picture();
    New();
    answers.push_back(dir.file("z.k8"));
    Form1->OPen1->trigger();
    EXPECT_TRUE(SamePixels(*Form1->Image1->Picture(), saved));
}

TEST_F(SavingTest, AFailedEncodingShowsTheWriteErrorAndKeepsTheOldFile)
{
    const std::string file = dir.file("old.k7");
    WriteBytes(file, {'o', 'l', 'd'});
    Writer(7).mode = FIXTURE_ENCODE_FAIL;
    Click(5, 5);
    SaveAs(file);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].text.toStdString(), std::string(Msg::WriteError) + ".");
    EXPECT_EQ(ReadBytes(file), (std::vector<uint8_t>{'o', 'l', 'd'}));
    EXPECT_TRUE(Unsaved());
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 2);
}

// The count of changes is the canvas's own: undoing and redoing back to the saved canvas is no
// change, but the history's limits never make a change look saved.
TEST_F(SavingTest, UnsavedChangesAreTheCanvassNotTheHistorys)
{
    const auto undo = [] { Form1->Undo1->trigger(); };
    const auto redo = [] { Form1->Redo1->trigger(); };
    EXPECT_FALSE(Unsaved()) << "the starting canvas";
    Click(5, 5);
    EXPECT_TRUE(Unsaved());
    SaveAs(dir.file("a.bmp"));
    EXPECT_FALSE(Unsaved());

    Click(20, 20);
    EXPECT_TRUE(Unsaved());
    undo();
    EXPECT_FALSE(Unsaved()) << "undone back to the saved canvas";
    undo();
    EXPECT_TRUE(Unsaved()) << "undone past it";
    redo();
    EXPECT_FALSE(Unsaved());
    redo();
    EXPECT_TRUE(Unsaved());
    undo();
    Click(40, 40); // a new branch: the saved canvas is no longer ahead
    undo();
    EXPECT_FALSE(Unsaved());
    redo();
    EXPECT_TRUE(Unsaved());

    // New and Open start afresh; Paste is a change.
    New();
    EXPECT_FALSE(Unsaved());
    QGuiApplication::clipboard()->setImage(QImage(3, 3, QImage::Format_RGB32));
    Form1->NewPaste1->trigger();
    EXPECT_TRUE(Unsaved());
    answers.push_back(dir.file("a.bmp"));
    Form1->OPen1->trigger();
    EXPECT_FALSE(Unsaved());
    undo();
    EXPECT_TRUE(Unsaved()) << "the canvas from before Open";

    // With the history off every change after a save counts, undo or not.
    answers.push_back(dir.file("a.bmp"));
    Form1->OPen1->trigger();
    Form1->History.SetEnabled(false);
    SaveAs(dir.file("b.bmp"));
    EXPECT_FALSE(Unsaved());
    Click(60, 60);
    EXPECT_TRUE(Unsaved());
    undo();
    EXPECT_TRUE(Unsaved());

    // A history that lost the steps back to the save cannot make the canvas look saved.
    Form1->History.SetEnabled(true);
    Form1->History.SetBudget(1);
    Form1->Save1->trigger();
    EXPECT_FALSE(Unsaved());
    Click(80, 80);
    Click(100, 100);
    undo();
    undo();
    EXPECT_TRUE(Unsaved());
}

struct CloseCase {
    const char *name;
    bool changed;
    TSaveAnswer answer;
    std::string saveName;  // the canvas's save file name ("" for none)
    const char *dialog;    // what the save dialog answers, if shown ("" cancels)
    bool closes;
    const char *written;   // the file that must then hold the canvas, if any
    bool error;            // an error is shown
};

TEST_F(SavingTest, ClosingAsksOnlyAboutUnsavedChangesAndSavesThroughSave)
{
    const CloseCase cases[] = {
        {"nothing changed", false, TSaveAnswer::Cancel, "", "", true, nullptr, false},
        {"cancel", true, TSaveAnswer::Cancel, "", "", false, nullptr, false},
        {"discard", true, TSaveAnswer::Discard, "", "", true, nullptr, false},
        {"save to its name", true, TSaveAnswer::Save, "named.k7", "", true, "named.k7", false},
        {"save as", true, TSaveAnswer::Save, "", "typed", true, "typed.bmp", false},
        {"save as cancelled", true, TSaveAnswer::Save, "", "", false, nullptr, false},
        {"save fails", true, TSaveAnswer::Save, "missing/named.bmp", "", false, nullptr, true},
    };
    for (const CloseCase &c : cases) {
        for (bool byQuit : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (byQuit ? ", by Quit" : ", by the close box"));
            TearDown();
            SetUp();
            Form1->show();
            if (c.changed)
                Click(5, 5);
            HasFileName = c.saveName.empty() ? 0 : 1;
            Form1->SaveFileName = c.saveName.empty() ? "" : dir.file(c.saveName);
            answer = c.answer;
            answers = {c.dialog[0] ? dir.file(c.dialog) : std::string()};
            if (byQuit)
                Form1->Quit1->trigger();
            else
                Form1->close();

            EXPECT_EQ(!Form1->isVisible(), c.closes);
            ASSERT_EQ(asked.size(), c.changed ? 1u : 0u);
            if (c.changed) {
                EXPECT_EQ(asked[0], c.saveName.empty() ? "" : dir.file(c.saveName));
            }
            if (c.written) {
                // The fixture's file holds the rows; a bitmap is compared whole.
                const std::vector<uint8_t> bytes = ReadBytes(dir.file(c.written));
                const std::vector<uint8_t> bmp = EncodeBitmapFile(*Form1->Image1->Picture());
                ASSERT_GE(bytes.size(), bmp.size() - 54);
                EXPECT_TRUE(std::equal(bmp.begin() + 54, bmp.end(), bytes.end() - (bmp.size() - 54)));
            }
            EXPECT_EQ(errors.size(), c.error ? 1u : 0u);
            fs::remove_all(dir.file(c.written ? c.written : "none"));
        }
    }
}

// The question is the platform's own box: Save, Discard and Cancel, Save the default, Escape
// cancelling, and the file's name in the question when the canvas has one.
TEST_F(SavingTest, TheQuestionHasTheStandardButtons)
{
    const struct {
        std::string file;
        QMessageBox::StandardButton press; // NoButton: Escape
        TSaveAnswer answer;
        const char *mentions;
    } cases[] = {
        {"", QMessageBox::Save, TSaveAnswer::Save, "the canvas"},
        {"/some/folder/picture.png", QMessageBox::Discard, TSaveAnswer::Discard, "\u201Cpicture.png\u201D"},
        {"", QMessageBox::Cancel, TSaveAnswer::Cancel, "the canvas"},
        {"", QMessageBox::NoButton, TSaveAnswer::Cancel, "the canvas"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.file + " " + std::to_string(c.press));
        QString title, text;
        QMessageBox::StandardButtons buttons;
        QMessageBox::StandardButton defaultButton = QMessageBox::NoButton;
        QTimer::singleShot(0, [&] {
            auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
            if (!box)
                return;
            title = box->windowTitle();
            text = box->text();
            buttons = box->standardButtons();
            defaultButton = box->standardButton(box->defaultButton());
            if (c.press == QMessageBox::NoButton)
                QTest::keyClick(box, Qt::Key_Escape);
            else
                box->button(c.press)->click();
        });
        EXPECT_EQ(AskSaveChanges(Form1, c.file), c.answer);
        EXPECT_EQ(title, "Save Changes");
        EXPECT_TRUE(text.contains(QString::fromUtf8(c.mentions))) << text.toStdString();
        EXPECT_EQ(buttons, QMessageBox::Save | QMessageBox::Discard | QMessageBox::Cancel);
        EXPECT_EQ(defaultButton, QMessageBox::Save);
    }
}

} // namespace
