#include "windows_fixture.h"

#include "image_loading/picture_cache.h"

#include <QDir>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <cstdlib>
#include <filesystem>

void WindowsTest::SetUp()
{
    errors.clear();
    Application->ErrorSink = [this](const QString &title, const QString &text) {
        errors.push_back({title, text});
    };
    HasFileName = 0;
    // Pictures kept by an earlier test would make this one's loads depend on the order of tests.
    PictureCache.Clear();
    PictureCache.SetBudget(TPictureCache::DefaultBudget);
    PictureCache.SetSettleTime(TPictureCache::DefaultSettleTime);
    PictureCache.SetClock(FileClockNow);
    Form1 = new TForm1();
    Form2 = new TForm2();
    Form1->FollowStampList(Form2);
    Form3 = new TForm3();
}

void WindowsTest::TearDown()
{
    delete Form3;
    delete Form2;
    delete Form1;
    Form1 = nullptr;
    Form2 = nullptr;
    Form3 = nullptr;
    Application->ErrorSink = nullptr;
}

int main(int argc, char **argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    ::testing::InitGoogleTest(&argc, argv);
    TApplication application(argc, argv);
    // Qt's file dialogs remember their last folder in the user's settings; tests keep theirs
    // apart so that no earlier run, and no user, changes what a test sees.
    QStandardPaths::setTestModeEnabled(true);
    // The canvas window keeps a recovery copy of unsaved work in the state folder; the tests'
    // copies stay out of the user's.
    const TempDir state;
    ::setenv("XDG_STATE_HOME", state.path().c_str(), 1);
    application.Initialize();
    return RUN_ALL_TESTS();
}
