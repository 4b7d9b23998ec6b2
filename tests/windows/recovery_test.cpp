// The recovery copy as the canvas window keeps it, and the offer of a leftover copy at start.
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFileDialog>
#include <QMouseEvent>

#include <filesystem>
#include <string>
#include <vector>

#include <fcntl.h>
#include <stdlib.h>
#include <sys/time.h>

#include "canvas_window/recovery_keeper.h"
#include "platform/recovery_file.h"
#include "raster/bmp.h"
#include "windows_fixture.h"

namespace fs = std::filesystem;

namespace {

class RecoveryTest : public WindowsTest {
protected:
    void SetUp() override
    {
        if (const char *state = ::getenv("XDG_STATE_HOME"))
            previousState_ = state;
        ASSERT_EQ(::setenv("XDG_STATE_HOME", (fs::path(dir_.path()) / "state").c_str(), 1), 0);
        WindowsTest::SetUp();
        Form1->RecoveryCopy->SetQuietTime(20);
        SaveBitmapFile(Pattern(9, 7, 3), stamp_);
        SetEntries({stamp_});
        Form1->ExecuteFileDialog = [this](QFileDialog &dialog) {
            dialog.selectFile(QString::fromStdString(answer_));
            return true;
        };
    }
    void TearDown() override
    {
        WindowsTest::TearDown();
        if (previousState_.empty())
            ::unsetenv("XDG_STATE_HOME");
        else
            ::setenv("XDG_STATE_HOME", previousState_.c_str(), 1);
    }

    void Click(int x, int y)
    {
        for (auto [type, held] : {std::pair{QEvent::MouseButtonPress, Qt::LeftButton},
                                  std::pair{QEvent::MouseButtonRelease, Qt::NoButton}}) {
            QMouseEvent event(type, QPointF(x, y), Form1->Image1->mapToGlobal(QPointF(x, y)), Qt::LeftButton,
                              held, {});
            QCoreApplication::sendEvent(Form1->Image1, &event);
        }
    }

    // Runs the event loop until the keeper has nothing left to do, for at most ten seconds.
    static bool Settle()
    {
        QElapsedTimer timer;
        timer.start();
        while (Form1->RecoveryCopy->Busy() && timer.elapsed() < 10000)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        return !Form1->RecoveryCopy->Busy();
    }

    static const std::string &CopyPath() { return Form1->RecoveryCopy->File().Path(); }

    // A copy in the state folder as a killed run leaves it: no program holds its lock.
    std::string Leftover(const std::string &name, const TBitmap &picture, time_t modified)
    {
        fs::create_directories(state_);
        const std::string path = (state_ / ("recovery-" + name + ".bmp")).string();
        SaveBitmapFile(picture, path);
        const timeval times[2] = {{modified, 0}, {modified, 0}};
        EXPECT_EQ(::utimes(path.c_str(), times), 0);
        return path;
    }

    // Answers the restore question from the list, recording the order of the offers.
    void Answer(std::vector<TRestoreAnswer> answers)
    {
        Form1->AskToRestoreCopy = [this, answers](QWidget *, int64_t modified) {
            offered_.push_back(modified / 1'000'000'000);
            return answers.at(offered_.size() - 1);
        };
    }

    const TempDir dir_;
    const fs::path state_ = fs::path(dir_.path()) / "state" / "ketto";
    const std::string stamp_ = (fs::path(dir_.path()) / "stamp.bmp").string();
    std::string answer_;
    std::vector<int64_t> offered_;
    std::string previousState_;
};

TEST_F(RecoveryTest, UnsavedCanvasIsCopiedPixelForPixelAndSaveRemovesTheCopy)
{
    Click(30, 40);
    Click(200, 100);
    ASSERT_TRUE(Form1->HasUnsavedChanges());
    ASSERT_TRUE(Settle());
    ASSERT_TRUE(Form1->RecoveryCopy->File().Exists());
    TBitmap copy;
    LoadBitmapFile(copy, CopyPath());
    EXPECT_TRUE(SamePixels(copy, Form1->Image1->Canvas().Bitmap()));

    // A later stamp brings the copy up to date.
    Click(300, 300);
    ASSERT_TRUE(Settle());
    LoadBitmapFile(copy, CopyPath());
    EXPECT_TRUE(SamePixels(copy, Form1->Image1->Canvas().Bitmap()));

    answer_ = (fs::path(dir_.path()) / "saved.bmp").string();
    Form1->Save1Click(nullptr);
    ASSERT_FALSE(Form1->HasUnsavedChanges());
    EXPECT_FALSE(fs::exists(CopyPath()));
}

TEST_F(RecoveryTest, UndoingBackToTheSavedCanvasRemovesTheCopyAndACleanEndLeavesNothing)
{
    Click(30, 40);
    ASSERT_TRUE(Settle());
    const std::string path = CopyPath();
    ASSERT_TRUE(fs::exists(path));
    Form1->Undo1Click(nullptr);
    ASSERT_TRUE(Settle());
    EXPECT_FALSE(fs::exists(path));

    Form1->Redo1Click(nullptr);
    ASSERT_TRUE(Settle());
    ASSERT_TRUE(fs::exists(path));
    // The window closing with unsaved work that the user discards is a clean end too.
    delete Form1;
    Form1 = new TForm1();
    EXPECT_TRUE(fs::is_empty(state_));
}

TEST_F(RecoveryTest, ChangeWhileSnapshottingIsInTheCopy)
{
    // A canvas large enough to be copied in several slices; a stamp between two of them must
    // not leave a copy that mixes the canvases before and after it.
    Form1->Image1->SetWidth(4000);
    Form1->Image1->SetHeight(4000);
    Form1->Image1->SetPicture(TBitmap(4000, 4000, clBlack));
    Click(30, 40);
    QElapsedTimer timer;
    timer.start();
    // The first snapshot of this size waits for its buffer; the stamp lands once slicing runs.
    bool stamped = false;
    while (!stamped && timer.elapsed() < 10000) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
        if (Form1->RecoveryCopy->LongestSlice().count() > 0 && Form1->RecoveryCopy->Busy()) {
            Click(3990, 3990);
            stamped = true;
        }
    }
    ASSERT_TRUE(stamped);
    ASSERT_TRUE(Settle());
    TBitmap copy;
    LoadBitmapFile(copy, CopyPath());
    EXPECT_TRUE(SamePixels(copy, Form1->Image1->Canvas().Bitmap()));
}

TEST_F(RecoveryTest, QuietPeriodRunsFromTheLastChange)
{
    // A drag keeps changing the canvas; no copy may be taken until it has been still for the
    // whole quiet period, however long ago the first change was.
    constexpr int quietMs = 1000;
    Form1->RecoveryCopy->SetQuietTime(quietMs);
    QElapsedTimer sinceFirst;
    Click(30, 40);
    sinceFirst.start();
    while (sinceFirst.elapsed() < quietMs * 6 / 10)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    // A machine too slow to click again within the period cannot show the fault.
    if (sinceFirst.elapsed() >= quietMs * 9 / 10 || fs::exists(CopyPath()))
        GTEST_SKIP() << "the second change came too late to test the quiet period";
    Click(200, 100);
    QElapsedTimer sinceLast;
    sinceLast.start();
    for (;;) {
        const qint64 before = sinceLast.elapsed();
        if (before >= quietMs * 9 / 10)
            break;
        ASSERT_FALSE(fs::exists(CopyPath())) << "copied " << before << " ms after the last change";
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    }
    ASSERT_TRUE(Settle());
    TBitmap copy;
    LoadBitmapFile(copy, CopyPath());
    EXPECT_TRUE(SamePixels(copy, Form1->Image1->Canvas().Bitmap()));
}

TEST_F(RecoveryTest, RestoredCopyOpensAsUnsavedWorkAndBecomesThisRunsCopy)
{
    const TBitmap picture = Pattern(50, 30, 7);
    const std::string left = Leftover("aaaaaaaaaaaa", picture, 2000);
    HasFileName = 1;
    Form1->SaveFileName = "/somewhere/else.bmp";
    Answer({TRestoreAnswer::Restore});
    Form1->OfferRecoveryCopies();

    EXPECT_TRUE(SamePixels(Form1->Image1->Canvas().Bitmap(), picture));
    EXPECT_TRUE(Form1->HasUnsavedChanges());
    EXPECT_EQ(HasFileName, 0);
    EXPECT_TRUE(Form1->SaveFileName.empty());
    EXPECT_FALSE(fs::exists(left));
    ASSERT_TRUE(Form1->RecoveryCopy->File().Exists());
    TBitmap copy;
    LoadBitmapFile(copy, CopyPath());
    EXPECT_TRUE(SamePixels(copy, picture));
    EXPECT_TRUE(FindLeftoverCopies().empty()) << "held by this run now";

    // Undoing the restore leads back to the canvas the run started with, which needs no copy.
    Form1->Undo1Click(nullptr);
    EXPECT_FALSE(Form1->HasUnsavedChanges());
    ASSERT_TRUE(Settle());
    EXPECT_FALSE(fs::exists(CopyPath()));
}

TEST_F(RecoveryTest, SeveralCopiesAreOfferedNewestFirstUntilOneIsRestored)
{
    const TBitmap newest = Pattern(20, 20, 1), middle = Pattern(21, 21, 2), oldest = Pattern(22, 22, 3);
    const std::string a = Leftover("cccccccccccc", oldest, 1000);
    const std::string b = Leftover("aaaaaaaaaaaa", newest, 3000);
    const std::string c = Leftover("bbbbbbbbbbbb", middle, 2000);
    Answer({TRestoreAnswer::Discard, TRestoreAnswer::Restore});
    Form1->OfferRecoveryCopies();
    EXPECT_EQ(offered_, (std::vector<int64_t>{3000, 2000}));
    EXPECT_FALSE(fs::exists(b)) << "declined";
    EXPECT_TRUE(SamePixels(Form1->Image1->Canvas().Bitmap(), middle));
    ASSERT_TRUE(fs::exists(a)) << "not yet offered: kept for a later start";

    // Later: the copy stays, and nothing is restored.
    offered_.clear();
    Answer({TRestoreAnswer::Keep});
    Form1->OfferRecoveryCopies();
    EXPECT_EQ(offered_, (std::vector<int64_t>{1000}));
    EXPECT_TRUE(fs::exists(a));
    EXPECT_TRUE(SamePixels(Form1->Image1->Canvas().Bitmap(), middle));
}

TEST_F(RecoveryTest, CopyThatDoesNotOpenIsReportedAndKept)
{
    fs::create_directories(state_);
    const std::string bad = (state_ / "recovery-dddddddddddd.bmp").string();
    WriteBytes(bad, {'B', 'M', 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14});
    Answer({TRestoreAnswer::Restore});
    Form1->OfferRecoveryCopiesSoon();
    QCoreApplication::processEvents();
    EXPECT_EQ(errors.size(), 1u);
    EXPECT_TRUE(fs::exists(bad));
    EXPECT_FALSE(Form1->HasUnsavedChanges());
}

} // namespace
