// The stamp list window: its layout, the browsing controls and the stamp list commands.
#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFontMetrics>
#include <QItemSelection>
#include <QMimeData>
#include <QStyledItemDelegate>
#include <QStyle>
#include <QStyleOptionViewItem>
#include <QUrl>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QPushButton>
#include <QProxyStyle>
#include <QKeyEvent>
#include <QTest>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <fstream>

#include "image_loading/spi_loader.h"
#include "windows_fixture.h"

namespace {

// Each test gets a temporary folder with the same files. Three image names differ in letter case,
// and one text file, one .pcx file and one hidden dot-file are left out by the mask. "sub" holds
// one picture, and "sub.bmp" is a folder whose name matches the mask but must never show as a
// file.
class StampListWindowTest : public WindowsTest {
protected:
    void SetUp() override
    {
        WindowsTest::SetUp();
        // Each file holds one byte. Only the names matter here, since these tests list and add
        // files but never decode them.
        for (const char *name : {"b.bmp", "A.GIF", "c.jpg", "d.txt", ".hidden.bmp", "e.Bmp", "f.pcx"})
            std::ofstream(dir.file(name)) << "x";
        std::filesystem::create_directory(dir.file("sub"));
        std::filesystem::create_directory(dir.file("sub.bmp"));
        // With g.gif inside, entering "sub" gives a file list of exactly one name, which later
        // tests check.
        std::ofstream(dir.file("sub/g.gif")) << "x";
    }

    // Names come in the file list's shown order, without their directory, so tests can compare
    // against literal vectors.
    std::vector<std::string> Files() const
    {
        std::vector<std::string> names;
        for (int i = 0; i < Form2->FileListBox1->Count(); ++i)
            names.push_back(Form2->FileListBox1->FileName(i));
        return names;
    }
    // The stamp list shows the full path as item text, so these strings are the paths that were
    // added (EntryPath gives the exact bytes where text and bytes differ).
    std::vector<std::string> Entries() const
    {
        std::vector<std::string> entries;
        for (int i = 0; i < Form2->ListBox1->count(); ++i)
            entries.push_back(Form2->ListBox1->item(i)->text().toStdString());
        return entries;
    }

    TempDir dir;
};

TEST_F(StampListWindowTest, LaysOutEveryControlAsDesigned)
{
    EXPECT_EQ(Form2->windowTitle(), "File");
    EXPECT_TRUE(Form2->isVisible());
    // The designed position and size, which AGrownWindowGivesItsRoomToTheListsAndShowsLongerNames
    // also relies on when it shrinks the window back.
    EXPECT_EQ(Form2->pos(), QPoint(475, 54));
    EXPECT_EQ(Form2->size(), QSize(217, 384));
    // The designed size is the least the window can be; it may grow.
    EXPECT_EQ(Form2->minimumSize(), QSize(217, 384));
    EXPECT_GT(Form2->maximumWidth(), 217);
    EXPECT_GT(Form2->maximumHeight(), 384);
    const auto flags = Form2->windowFlags();
    EXPECT_TRUE(flags & Qt::WindowCloseButtonHint);
    // Only a close button, so the window can be hidden but never minimised or maximised from its
    // frame.
    EXPECT_FALSE(flags & (Qt::WindowMinimizeButtonHint | Qt::WindowMaximizeButtonHint));
    EXPECT_EQ(Form2->palette().color(QPalette::Window), QColor(0, 128, 128));
    EXPECT_EQ(Form2->font().pixelSize(), 12);

    // A null caption skips the text check, and an invalid colour skips the palette check, so one
    // table covers lists, edits, labels and buttons.
    struct Control {
        QWidget *widget;
        QRect rect;
        const char *caption;
        QColor colour;
    };
    // A default-constructed QColor is invalid, which is what "none" marks in the table below.
    const QColor maroon(128, 0, 0), olive(128, 128, 0), none;
    const Control controls[] = {
        {Form2->FileListBox1, {120, 0, 97, 137}, nullptr, maroon},
        {Form2->DirectoryListBox1, {120, 136, 97, 97}, nullptr, maroon},
        {Form2->DriveComboBox1, {120, 232, 97, 18}, nullptr, maroon},
        {Form2->Button1, {96, 40, 25, 25}, "←", none},
        {Form2->ListBox1, {0, 0, 97, 249}, nullptr, olive},
        {Form2->Button2, {96, 88, 25, 25}, "×", none},
        {Form2->Edit1, {8, 256, 41, 20}, "256", olive},
        {Form2->Edit2, {72, 256, 41, 20}, "256", maroon},
        {Form2->Label1, {56, 264, 7, 12}, "X", none},
        {Form2->CheckBox1, {16, 280, 153, 17}, "↑以上の画像は用いない", none},
        {Form2->CheckBox2, {16, 296, 113, 17}, "黄色の枠線を描画", none},
        {Form2->CheckBox3, {16, 312, 137, 17}, "描画間隔を均一にする", none},
        {Form2->CheckBox4, {16, 328, 129, 17}, "透過GIFを使用しない", none},
        {Form2->CheckBox5, {16, 344, 129, 17}, "リスト順に描画する→", none},
        {Form2->Button3, {144, 344, 41, 17}, "リセット", none},
        {Form2->CheckBox6, {16, 360, 129, 17}, "ドラッグ時描画しない", none},
    };
    for (const auto &c : controls) {
        SCOPED_TRACE(c.widget->metaObject()->className() + std::string(" at ") +
                     std::to_string(c.rect.x()) + "," + std::to_string(c.rect.y()));
        // The geometry is relative to the window, so these rectangles are the designed layout in
        // the window's own coordinates.
        EXPECT_EQ(c.widget->geometry(), c.rect);
        if (c.caption) {
            // Reading the "text" property serves line edits, buttons, labels and check boxes
            // through one call.
            QString text = c.widget->property("text").toString();
            EXPECT_EQ(text, QString::fromUtf8(c.caption));
        }
        if (c.colour.isValid()) {
            EXPECT_EQ(c.widget->palette().color(QPalette::Base), c.colour);
        }
        // Every option box starts unchecked.
        if (auto *box = qobject_cast<QCheckBox *>(c.widget)) {
            EXPECT_FALSE(box->isChecked());
        }
    }
    EXPECT_EQ(Form2->Button3->font().pixelSize(), 11);
    EXPECT_EQ(Form2->Label2->text(), "0");
    EXPECT_EQ(Form2->Label2->pos(), QPoint(192, 344));
    EXPECT_EQ(Form2->ListBox1->count(), 0);
    EXPECT_EQ(Form2->ListBox1->selectionMode(), QAbstractItemView::ExtendedSelection);
    EXPECT_EQ(Form2->FileListBox1->selectionMode(), QAbstractItemView::ExtendedSelection);
    EXPECT_EQ(Form2->SelectAll1->text(), "Select All");
    EXPECT_EQ(Form2->Clear1->text(), "Clear");
    EXPECT_TRUE(Form2->PopupMenu1->actions().contains(Form2->SelectAll1));
    EXPECT_TRUE(Form2->PopupMenu2->actions().contains(Form2->Clear1));
    // The file list starts in the process's current directory, not in the test folder.
    EXPECT_EQ(Form2->FileListBox1->Directory(), std::filesystem::current_path().string());
}

// At start the plug-ins are loaded after the windows are made. Until then the file list shows
// only the kinds the program reads itself, and from then on the plug-ins' kinds as well.
TEST_F(StampListWindowTest, FileListTakesTheKindsOfPluginsLoadedAfterTheWindows)
{
    std::ofstream(dir.file("h.png")) << "x";
    // True when the file list holds the h.png file written just above.
    auto showsPng = [this] {
        const std::vector<std::string> files = Files();
        return std::find(files.begin(), files.end(), "h.png") != files.end();
    };
    SpiLoader.LoadPlugins("");
    // Windows made after this call leave loading the plug-ins to later, and the window made and
    // destroyed on the next line checks that.
    TForm1::LoadPluginsLater();
    { const TForm1 window; }
    // No plug-in list after building a window shows that the constructor did not load the plug-ins
    // itself.
    EXPECT_EQ(SpiLoader.FFirstPlugin, nullptr) << "the window loaded the plug-ins itself";
    Form2->ShowPluginKinds();
    Form2->DirectoryListBox1->SetDirectory(dir.path() + "/");
    // Without plug-ins the mask is built from the program's own kinds, and that mask does not take
    // h.png.
    EXPECT_FALSE(showsPng());

    TForm1::LoadPluginsAhead(Application->ExeName());
    // Loading ahead and then taking the plug-ins is the order start-up uses. After it, the
    // refreshed mask below lists png, tif and webp.
    TForm1::TakePlugins(Application->ExeName());
    Form2->ShowPluginKinds();
    EXPECT_EQ(Form2->FileListBox1->Mask(), "*.jpg;*.gif;*.bmp;*.jpeg;*.jpe;*.jfif;*.png;*.tif;*.tiff;*.webp");
    EXPECT_TRUE(showsPng());
}

// The program's own patterns come first, then those the shipped modules (found beside the test
// program, in byte order of their names) name, without the ones already there.
TEST_F(StampListWindowTest, FileListAndOpenDialogListWhatThePluginsRead)
{
    EXPECT_EQ(Form2->FileListBox1->Mask(),
              "*.jpg;*.gif;*.bmp;*.jpeg;*.jpe;*.jfif;*.png;*.tif;*.tiff;*.webp");
    // The dialog's filter lists bmp first, unlike the file list's mask, which starts with jpg.
    EXPECT_EQ(Form1->OpenDialog().nameFilters(),
              QStringList{"Images (*.bmp *.gif *.jpg *.jpeg *.jpe *.jfif *.png *.tif *.tiff *.webp)"});

    // Upper-case "JPEG" and "TIF" check that extensions match whatever their letter case.
    for (const char *name : {"h.png", "i.JPEG", "j.jfif", "k.TIF", "l.webp"})
        std::ofstream(dir.file(name)) << "x";
    Form2->DirectoryListBox1->SetDirectory(dir.path() + "/");
    // Byte order puts the upper-case "A.GIF" before every lower-case name.
    EXPECT_EQ(Files(), (std::vector<std::string>{"A.GIF", "b.bmp", "c.jpg", "e.Bmp", "h.png",
                                                 "i.JPEG", "j.jfif", "k.TIF", "l.webp"}));
}

TEST_F(StampListWindowTest, FileListShowsMaskedVisibleFilesInByteOrder)
{
    // The trailing separator is accepted, and Directory() reports the path without it.
    Form2->DirectoryListBox1->SetDirectory(dir.path() + "/");
    EXPECT_EQ(Form2->FileListBox1->Directory(), dir.path());
    EXPECT_EQ(Files(), (std::vector<std::string>{"A.GIF", "b.bmp", "c.jpg", "e.Bmp"}));

    // The directory chooser shows the path from the root down, then the subdirectories.
    auto *dirs = Form2->DirectoryListBox1;
    EXPECT_EQ(dirs->PathOfLine(0), "/");
    // Subdirectories come last in byte order, and "sub" sorts before "sub.bmp", so "sub" is second
    // to last. The line before it is the current folder itself.
    const int subLine = dirs->count() - 2;
    EXPECT_EQ(dirs->PathOfLine(subLine), dir.file("sub"));
    EXPECT_EQ(dirs->PathOfLine(subLine - 1), dir.path());

    // Enter on a line enters that directory, and the file list follows it.
    dirs->setCurrentRow(subLine);
    // Return on a directory line enters that directory, and the file list follows on its own.
    Press(dirs, Qt::Key_Return);
    EXPECT_EQ(dirs->Directory(), dir.file("sub"));
    EXPECT_EQ(Files(), std::vector<std::string>{"g.gif"});
    EXPECT_TRUE(errors.empty());
}

// Another program writes, removes and makes files and folders in the folder on show: both lists
// follow within a second, and what the user selected stays selected where it still exists.
TEST_F(StampListWindowTest, TheListsFollowChangesToTheFolderOnShow)
{
    Form2->DirectoryListBox1->SetDirectory(dir.path());
    TFileListBox *files = Form2->FileListBox1;
    TDirectoryListBox *dirs = Form2->DirectoryListBox1;
    ASSERT_EQ(Files(), (std::vector<std::string>{"A.GIF", "b.bmp", "c.jpg", "e.Bmp"}));
    // Rows 1 and 3 are b.bmp and e.Bmp. The current row, c.jpg, is set with NoUpdate so that
    // making it current does not change the selection.
    files->SetSelected(1, true);
    files->SetSelected(3, true);
    files->setCurrentRow(2, QItemSelectionModel::NoUpdate);
    // The last directory line is "sub.bmp", as the assertion below confirms.
    dirs->setCurrentRow(dirs->count() - 1);
    ASSERT_EQ(dirs->PathOfLine(dirs->currentRow()), dir.file("sub.bmp"));
    auto selectedFiles = [&] {
        std::vector<std::string> names;
        for (int i = 0; i < files->Count(); ++i)
            if (files->Selected(i))
                names.push_back(files->FileName(i));
        return names;
    };
    auto hasFolder = [&](const std::string &path) {
        for (int line = 0; line < dirs->count(); ++line)
            if (dirs->PathOfLine(line) == path)
                return true;
        return false;
    };

    // One new matching file, one removed selected file and one new folder, all written straight to
    // disk without any call to the window.
    std::ofstream(dir.file("b2.bmp")) << "x";
    std::filesystem::remove(dir.file("e.Bmp"));
    std::filesystem::create_directory(dir.file("new folder"));
    const std::vector<std::string> listed = {"A.GIF", "b.bmp", "b2.bmp", "c.jpg"};
    // qWaitFor keeps processing events for up to 1000 ms until the predicate holds.
    EXPECT_TRUE(QTest::qWaitFor([&] { return Files() == listed; }, 1000)) << "the file list did not follow";
    // b.bmp keeps its selection. e.Bmp's selection goes with the file.
    EXPECT_EQ(selectedFiles(), std::vector<std::string>{"b.bmp"});
    // c.jpg was at row 2. b2.bmp now sorts before it, so the current row follows the item to row
    // 3.
    EXPECT_EQ(files->currentRow(), 3);
    EXPECT_TRUE(QTest::qWaitFor([&] { return hasFolder(dir.file("new folder")); }, 1000))
        << "the directory list did not follow";
    EXPECT_EQ(dirs->PathOfLine(dirs->currentRow()), dir.file("sub.bmp"));

    // A file the mask leaves out changes nothing; a removed folder goes from the list.
    std::ofstream(dir.file("notes.txt")) << "x";
    std::filesystem::remove(dir.file("sub.bmp"));
    EXPECT_TRUE(QTest::qWaitFor([&] { return !hasFolder(dir.file("sub.bmp")); }, 1000));
    // Only the removed folder leaves the list. Its sibling "sub" stays.
    EXPECT_TRUE(hasFolder(dir.file("sub")));
    EXPECT_EQ(Files(), listed);
    EXPECT_EQ(selectedFiles(), std::vector<std::string>{"b.bmp"});

    // The folder entered next is followed in its turn.
    dirs->SetDirectory(dir.file("sub"));
    std::ofstream(dir.file("sub/h.gif")) << "x";
    EXPECT_TRUE(QTest::qWaitFor([&] { return Files().size() == 2; }, 1000));
    EXPECT_EQ(Files(), (std::vector<std::string>{"g.gif", "h.gif"}));
    EXPECT_EQ(files->Directory(), dir.file("sub"));
    EXPECT_TRUE(errors.empty());
}

TEST_F(StampListWindowTest, DirectoryThatCannotBeEnteredKeepsTheOldOneAndReports)
{
    Form2->DirectoryListBox1->SetDirectory(dir.path());
    Form2->FileListBox1->SetSelected(1, true);
    auto *dirs = Form2->DirectoryListBox1;
    // This is the "sub" line, by the same ordering as in
    // FileListShowsMaskedVisibleFilesInByteOrder.
    dirs->setCurrentRow(dirs->count() - 2);
    // The folder is removed after its line is shown, so entering it fails.
    std::filesystem::remove_all(dir.file("sub"));
    Press(dirs, Qt::Key_Return);

    // Exactly one error is reported, and its message starts with a fixed prefix.
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_TRUE(errors[0].text.startsWith("I/O ｴﾗｰ ")) << errors[0].text.toStdString();
    EXPECT_EQ(dirs->Directory(), dir.path());
    EXPECT_EQ(Form2->FileListBox1->Directory(), dir.path());
    EXPECT_EQ(Files().size(), 4u);
    // Neither list is reloaded on failure, so the file selection made before it survives.
    EXPECT_TRUE(Form2->FileListBox1->Selected(1));
}

TEST_F(StampListWindowTest, ChoosingADriveMovesTheDirectoryChooserToItsRoot)
{
    Form2->DirectoryListBox1->SetDirectory(dir.path());
    auto *drives = Form2->DriveComboBox1;
    // The root shows as an entry in the drive chooser, and the assertion makes sure it exists.
    const int root = drives->findText("/");
    ASSERT_GE(root, 0);
    drives->ChooseDrive(root);
    EXPECT_EQ(Form2->DirectoryListBox1->Directory(), "/");
    EXPECT_EQ(Form2->FileListBox1->Directory(), "/");

    // The deepest mount point that contains the path, component by component, wins: "/mnt/usb" for
    // "/mnt/usb/photos".
    EXPECT_EQ(MountPointOf("/mnt/usb/photos", {"/", "/mnt", "/mnt/usb"}), "/mnt/usb");
    // "/mnt/usbstick" only shares a text prefix with "/mnt/usb", not a path component, so it falls
    // back to "/".
    EXPECT_EQ(MountPointOf("/mnt/usbstick", {"/", "/mnt/usb"}), "/");
}

TEST_F(StampListWindowTest, AddAppendsSelectedFilesInListOrderEveryTime)
{
    Form2->DirectoryListBox1->SetDirectory(dir.path());
    // With nothing selected, "←" adds nothing.
    Form2->Button1->click();
    EXPECT_TRUE(Entries().empty());

    // Selected in the order 3, 0, 2, but added in list order 0, 2, 3: A.GIF, c.jpg, e.Bmp.
    Form2->FileListBox1->SetSelected(3, true);
    Form2->FileListBox1->SetSelected(0, true);
    Form2->FileListBox1->SetSelected(2, true);
    // Adding must not move the stamp position, so it is set to a value the check below can tell
    // apart from zero.
    Form1->StampIndex = 5;
    Form2->Button1->click();
    // The selection survives the first click, so the second appends the same three again.
    Form2->Button1->click();
    const std::string d = dir.path() + "/";
    EXPECT_EQ(Entries(), (std::vector<std::string>{d + "A.GIF", d + "c.jpg", d + "e.Bmp", d + "A.GIF",
                                                   d + "c.jpg", d + "e.Bmp"}));
    EXPECT_EQ(Form1->StampIndex, 5);

    // Another directory starts with nothing selected, so nothing more is added.
    Form2->DirectoryListBox1->SetDirectory(dir.file("sub"));
    Form2->Button1->click();
    EXPECT_EQ(Entries().size(), 6u);

    // Select All selects every file, also those selected already.
    Form2->FileListBox1->SetSelected(0, true);
    Form2->DirectoryListBox1->SetDirectory(dir.path());
    Form2->FileListBox1->SetSelected(1, true);
    Form2->SelectAll1->trigger();
    EXPECT_EQ(Form2->FileListBox1->selectedItems().size(), 4);
}

TEST_F(StampListWindowTest, RootDirectoryEntriesHaveTwoSeparators)
{
    Form2->DirectoryListBox1->SetDirectory("/");
    EXPECT_EQ(Form2->FileListBox1->Directory(), "/");
    // Whatever image files the root holds are joined with one more "/".
    Form2->SelectAll1->trigger();
    Form2->Button1->click();
    // The root directory "/" is joined to the name with another "/", so each entry starts with two
    // of them.
    for (const auto &entry : Entries())
        EXPECT_EQ(entry.substr(0, 2), "//");
}

TEST_F(StampListWindowTest, RemoveTakesTheSelectionAtTheClick)
{
    struct Case {
        int entries;
        std::vector<int> selected;
        std::vector<std::string> left;
        // Index into the entries, or -1 for no current entry.
        int current;             // the current entry before the click
        const char *currentLeft; // the one after it, or null for none
    } cases[] = {
        {6, {1, 2, 4}, {"0", "3", "5"}, 3, "3"},
        // A removed current entry hands over to the entry that moves into its place.
        {6, {1, 2, 4}, {"0", "3", "5"}, 1, "3"},
        {6, {4, 5}, {"0", "1", "2", "3"}, 5, "3"},
        {6, {}, {"0", "1", "2", "3", "4", "5"}, 2, "2"},
        {3, {0, 1, 2}, {}, 0, nullptr},
        {0, {}, {}, -1, nullptr},
    };
    for (const auto &c : cases) {
        std::vector<std::string> entries;
        for (int i = 0; i < c.entries; ++i)
            entries.push_back(std::to_string(i));
        SetEntries(entries);
        // NoUpdate makes the row current without selecting it, so the selection is exactly
        // c.selected.
        Form2->ListBox1->setCurrentRow(c.current, QItemSelectionModel::NoUpdate);
        for (int k : c.selected)
            Form2->ListBox1->item(k)->setSelected(true);
        // The position is set away from zero, and the label holds another value, to show that
        // removing resets the position and leaves the label alone.
        Form1->StampIndex = 4;
        Form2->Label2->setText("4");
        Form2->Button2->click();
        EXPECT_EQ(Entries(), c.left);
        EXPECT_EQ(Form1->StampIndex, 0);
        EXPECT_EQ(Form2->Label2->text(), "4");
        const QListWidgetItem *current = Form2->ListBox1->currentItem();
        // "(none)" stands for no current item. For example, with six entries, rows 4 and 5 removed
        // and row 5 current, nothing moves into its place, so the last remaining entry "3" becomes
        // current.
        EXPECT_EQ(current ? current->text().toStdString() : "(none)", c.currentLeft ? c.currentLeft : "(none)");
        // The removed selection is never handed on to the entries that remain.
        EXPECT_TRUE(Form2->ListBox1->selectedItems().isEmpty());
    }

    // The entries that stay keep their exact bytes and their tooltip; a selection made of
    // ranges, as Shift makes it, goes whole.
    const std::string odd = "/pictures/\xff\xfe.bmp";
    SetEntries({"/a.bmp", odd, "/b.bmp", "/c.bmp", "/d.bmp"});
    QAbstractItemModel *model = Form2->ListBox1->model();
    // Rows 2 to 4 are selected as one range, as Shift makes it, plus row 0 on its own. Only row 1,
    // the odd path, is left.
    Form2->ListBox1->selectionModel()->select(QItemSelection(model->index(2, 0), model->index(4, 0)),
                                              QItemSelectionModel::Select);
    Form2->ListBox1->item(0)->setSelected(true);
    Form2->Button2->click();
    // EntryPath returns the stored bytes, not the shown text, so the odd path survives unchanged.
    ASSERT_EQ(Form2->EntryCount(), 1);
    EXPECT_EQ(Form2->EntryPath(0), odd);
    EXPECT_EQ(Form2->ListBox1->item(0)->toolTip(), Form2->ListBox1->item(0)->text());
}

TEST_F(StampListWindowTest, ClearAndResetSetThePositionToZeroOnly)
{
    struct Case {
        // Exactly one of button and action is set in each case.
        QAbstractButton *button;
        QAction *action;
        size_t entriesLeft;
    } cases[] = {
        {Form2->Button3, nullptr, 2},
        {nullptr, Form2->Clear1, 0},
    };
    for (const auto &c : cases) {
        // The position and the label are set to different values, to show that both commands zero
        // the position and leave the label alone.
        SetEntries({"a", "b"});
        Form1->StampIndex = 7;
        Form2->Label2->setText("6");
        if (c.button)
            c.button->click();
        else
            c.action->trigger();
        // Reset (Button3) keeps both entries, and Clear removes them.
        EXPECT_EQ(Entries().size(), c.entriesLeft);
        EXPECT_EQ(Form1->StampIndex, 0);
        EXPECT_EQ(Form2->Label2->text(), "6");
    }
    // Clear on an empty list only resets the position.
    Form1->StampIndex = 3;
    // Clearing an empty list still resets the position.
    Form2->Clear1->trigger();
    EXPECT_EQ(Form1->StampIndex, 0);
}

TEST_F(StampListWindowTest, ClosingHidesAndTheFileCommandBringsItBack)
{
    SetEntries({"a"});
    Form2->CheckBox2->setChecked(true);
    // Closing only hides the window, so its entries and options are still there when File2 shows
    // it again.
    Form2->close();
    EXPECT_FALSE(Form2->isVisible());
    Form1->File2->trigger();
    EXPECT_TRUE(Form2->isVisible());
    EXPECT_EQ(Entries(), std::vector<std::string>{"a"});
    EXPECT_TRUE(Form2->CheckBox2->isChecked());
}

TEST_F(StampListWindowTest, TheFileCommandRestoresRaisesAndActivatesTheWindow)
{
    struct Row {
        const char *how;
        std::function<void()> putAway;
    };
    // Three ways the window can be put away, each of which the File command must undo.
    const Row rows[] = {
        {"closed", [] { Form2->close(); }},
        {"minimised", [] { Form2->showMinimized(); Form1->activateWindow(); }},
        {"behind the canvas window", [] { Form1->raise(); Form1->activateWindow(); }},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.how);
        Form1->show();
        Form2->show();
        row.putAway();
        QApplication::processEvents();
        // Precondition: the stamp list window is not active before the command, so the check after
        // it means something.
        ASSERT_NE(QApplication::activeWindow(), Form2);

        Form1->File2->trigger();
        QApplication::processEvents();
        EXPECT_TRUE(Form2->isVisible());
        EXPECT_FALSE(Form2->isMinimized());
        EXPECT_EQ(QApplication::activeWindow(), Form2);
    }
}

TEST_F(StampListWindowTest, ArrowKeysInTheListStayThere)
{
    SetEntries({"a", "b", "c"});
    Form2->ListBox1->setCurrentRow(0);
    Press(Form2->ListBox1, Qt::Key_Down);
    EXPECT_EQ(Form2->ListBox1->currentRow(), 1);
    EXPECT_EQ(Form1->StampIndex, 0);
    EXPECT_EQ(Form2->Label2->text(), "0");
}

// Some styles activate an item on a single click; the list must still only select then.
class SingleClickActivates : public QProxyStyle {
public:
    int styleHint(StyleHint hint, const QStyleOption *option, const QWidget *widget,
                  QStyleHintReturn *answer) const override
    {
        // Every other hint is passed through to the base style unchanged.
        if (hint == SH_ItemView_ActivateItemOnSingleClick)
            return 1;
        return QProxyStyle::styleHint(hint, option, widget, answer);
    }
};

TEST_F(StampListWindowTest, ADoubleClickOrReturnChoosesTheNextStampAndASingleClickOnlySelects)
{
    // The style lives on the stack, so it is removed from the list at the end of the test, before
    // it is destroyed.
    SingleClickActivates style;
    Form2->ListBox1->setStyle(&style);
    QListWidget *list = Form2->ListBox1;
    auto centre = [list](int row) { return list->visualItemRect(list->item(row)).center(); };
    // What the window system delivers for a double-click: the second press comes as the
    // double-click event.
    auto doubleClick = [list](QPoint at) {
        QTest::mousePress(list->viewport(), Qt::LeftButton, {}, at);
        QTest::mouseRelease(list->viewport(), Qt::LeftButton, {}, at);
        QTest::mouseDClick(list->viewport(), Qt::LeftButton, {}, at);
        QTest::mouseRelease(list->viewport(), Qt::LeftButton, {}, at);
    };
    struct Case {
        const char *what;
        std::function<void()> act;
        // The expected values after the action. A case that does nothing keeps the starting 7,
        // false and "6".
        int32_t index;      // StampIndex afterwards (it starts at 7)
        bool listOrder;     // CheckBox5 afterwards
        const char *shown;  // Label2 afterwards
    } cases[] = {
        {"single click", [&] { QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, centre(2)); }, 7, false, "6"},
        {"double-click", [&] { doubleClick(centre(2)); }, 2, true, "2"},
        {"Return", [&] { list->setCurrentRow(1); Press(list, Qt::Key_Return); }, 1, true, "1"},
        {"keypad Enter", [&] { list->setCurrentRow(3); Press(list, Qt::Key_Enter, Qt::KeypadModifier); }, 3, true, "3"},
        {"Return with no current entry", [&] { list->setCurrentRow(-1); Press(list, Qt::Key_Return); }, 7, false, "6"},
        {"double-click below the entries", [&] { doubleClick(QPoint(5, 240)); }, 7, false, "6"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // Each case starts from the same entries and state, so no case depends on the one before
        // it.
        SetEntries({"a", "b", "c", "d"});
        Form2->CheckBox5->setChecked(false);
        Form1->StampIndex = 7;
        Form2->Label2->setText("6");
        c.act();
        EXPECT_EQ(Form1->StampIndex, c.index);
        EXPECT_EQ(Form2->CheckBox5->isChecked(), c.listOrder);
        EXPECT_EQ(Form2->Label2->text(), c.shown);
        EXPECT_EQ(Entries().size(), 4u);
    }
    // The single click still selects, for "×".
    SetEntries({"a", "b", "c", "d"});
    // Removing with "×" uses the selection, so a single click must still select under this style.
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, centre(2));
    ASSERT_EQ(list->selectedItems().size(), 1);
    EXPECT_EQ(list->row(list->selectedItems()[0]), 2);
    // Restores the list's own style before the local one goes out of scope.
    Form2->ListBox1->setStyle(nullptr);
}

TEST(MaskMatching, IgnoresLetterCaseAndTriesEveryPattern)
{
    const std::string mask = "*.jpg;*.gif;*.bmp";
    struct Case {
        const char *name;
        bool matches;
    } cases[] = {{"a.jpg", true}, {"A.JPG", true}, {"x.Gif", true}, {"y.bmp", true}, {".bmp", true},
                 {"a.jpeg", false}, {"a.png", false}, {"a.bmp.txt", false}, {"bmp", false}};
    for (const auto &c : cases)
        EXPECT_EQ(MatchesMask(c.name, mask), c.matches) << c.name;
    // The list's "?" is the loader's: one character, not one byte.
    EXPECT_TRUE(MatchesMask("\xE5\x86\x99.bmp", "?.bmp"));
    EXPECT_FALSE(MatchesMask("\xE5\x86\x99.bmp", "???.bmp"));
}

} // namespace

TEST_F(StampListWindowTest, SelectAllAndAddGiveWhatItemByItemSelectionGives)
{
    // 40 more matching files plus the four from SetUp give the 44 files checked below.
    for (int i = 0; i < 40; ++i)
        std::ofstream(dir.file("pic" + std::to_string(100 + i) + ".bmp")) << "x";
    Form2->DirectoryListBox1->SetDirectory(dir.path());
    TFileListBox *files = Form2->FileListBox1;
    const int n = files->Count();
    ASSERT_EQ(n, 44);

    // A mixed selection: single items, a range made with Shift, items taken out with Ctrl.
    files->setCurrentRow(5, QItemSelectionModel::ClearAndSelect);
    files->setCurrentRow(12, QItemSelectionModel::Select);
    files->selectionModel()->select(QItemSelection(files->model()->index(20, 0), files->model()->index(30, 0)),
                                    QItemSelectionModel::Select);
    files->SetSelected(25, false);
    files->SetSelected(43, true);
    SetEntries({"/earlier/entry.bmp"});
    Form1->StampIndex = 7;

    // What "←" appends: item by item, in the file list's order.
    std::vector<std::string> expected = {"/earlier/entry.bmp"};
    // The expected result is built item by item from Selected(i), which is what the click must
    // match.
    for (int i = 0; i < n; ++i)
        if (files->Selected(i))
            expected.push_back(dir.path() + "/" + files->FileName(i));
    // One earlier entry plus the 13 selected files.
    ASSERT_EQ(expected.size(), 1u + 2u + 10u + 1u);
    Form2->Button1->click();
    EXPECT_EQ(Entries(), expected);
    for (int i = 0; i < int(expected.size()); ++i)
        EXPECT_EQ(Form2->EntryPath(i), expected[i]);
    EXPECT_EQ(Form1->StampIndex, 7);

    // Select All selects every item and leaves the current item where it was.
    Form2->SelectAll1->trigger();
    for (int i = 0; i < n; ++i)
        EXPECT_TRUE(files->Selected(i)) << i;
    // Select All leaves the current row where setCurrentRow put it, at 12.
    EXPECT_EQ(files->currentRow(), 12);
    Form2->Button1->click();
    EXPECT_EQ(Form2->ListBox1->count(), int(expected.size()) + n);
    // The last appended entry is the last file of the list, which keeps list order for all 44.
    EXPECT_EQ(Form2->EntryPath(int(expected.size()) + n - 1), dir.path() + "/" + files->FileName(n - 1));
    EXPECT_EQ(Form1->StampIndex, 7);
}

TEST_F(StampListWindowTest, ANameThatIsNotUtf8IsListedAddedAndStamped)
{
    // 0xFF and 0xFE are not valid UTF-8, so this name cannot round-trip through a QString.
    const std::string name = "pic_\xff\xfe.bmp";
    TBitmap blue(4, 4);
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 4; ++x)
            blue.ScanLine(y)[x] = PixelFromColor(0x00FF0000);
    blue.SaveToFile(dir.file(name));
    Form2->DirectoryListBox1->SetDirectory(dir.path());
    const std::vector<std::string> files = Files();
    const auto at = std::find(files.begin(), files.end(), name);
    ASSERT_NE(at, files.end());
    // The row is found by the exact bytes, because Files() returns the stored names.
    Form2->FileListBox1->SetSelected(int(at - files.begin()), true);
    Form2->Button1->click();

    ASSERT_EQ(Form2->ListBox1->count(), 1);
    EXPECT_EQ(Form2->EntryPath(0), dir.file(name));
    // The list shows a readable form, with the bytes that are not UTF-8 as replacement marks.
    EXPECT_EQ(Form2->ListBox1->item(0)->text(), QString::fromStdString(dir.path()) + QString::fromUtf8("/pic_\uFFFD\uFFFD.bmp"));

    Form1->PutImage(10, 10);
    EXPECT_TRUE(errors.empty());
    // Stamping at (10, 10) covers (11, 11) with the picture's colour, which shows the file was
    // opened by its exact bytes.
    EXPECT_EQ(Form1->Image1->Canvas().Pixels(11, 11), 0x00FF0000u);
}

TEST_F(StampListWindowTest, EntriesShowTheirFileNameAndTellTheFullPathInATooltip)
{
    const std::string longName = "a_picture_with_a_rather_long_name_indeed.gif";
    const std::vector<std::string> paths = {"/home/user/pictures/holiday/red.gif", "/home/user/pictures/" + longName,
                                            "/x.gif"};
    // Three paths: one in a deep folder, one with a long file name and one short enough to show
    // whole.
    Form2->AddEntries(paths);
    auto *delegate = dynamic_cast<QStyledItemDelegate *>(Form2->ListBox1->itemDelegate());
    ASSERT_NE(delegate, nullptr);
    const QFontMetrics metrics = Form2->ListBox1->fontMetrics();
    const int width = Form2->ListBox1->viewport()->width();
    std::vector<QString> shown;
    for (int i = 0; i < 3; ++i) {
        const QListWidgetItem *item = Form2->ListBox1->item(i);
        const QString full = QString::fromStdString(paths[i]);
        EXPECT_EQ(item->text(), full);
        EXPECT_EQ(item->toolTip(), full);
        EXPECT_EQ(Form2->EntryPath(i), paths[i]);
        // The delegate's displayText is the elided form the list paints, while the item text stays
        // the full path.
        shown.push_back(delegate->displayText(item->data(Qt::DisplayRole), QLocale()));
        EXPECT_LE(metrics.horizontalAdvance(shown.back()), width) << shown.back().toStdString();
    }
    // The directory part is replaced by "…", and the file name is kept whole because it fits.
    EXPECT_EQ(shown[0], QString::fromUtf8("…/red.gif"));
    EXPECT_TRUE(shown[1].startsWith(QString::fromUtf8("…/a_")));
    EXPECT_TRUE(shown[1].endsWith(".gif"));
    // Skipping the leading "…/" finds a second "…" inside the long name itself, so the name is
    // shortened in its middle.
    EXPECT_TRUE(shown[1].mid(2).contains(QString::fromUtf8("…")));
    EXPECT_EQ(shown[2], "/x.gif");

    // The painted list shows the short form: the tooltip event carries the full path.
    Form2->ListBox1->scrollToTop();
    const QRect first = Form2->ListBox1->visualItemRect(Form2->ListBox1->item(0));
    // The item found at the painted row's centre carries the full path in its tooltip role.
    EXPECT_EQ(Form2->ListBox1->model()->data(Form2->ListBox1->indexAt(first.center()), Qt::ToolTipRole).toString(),
              QString::fromStdString(paths[0]));
}

// A grown window gives its new room to the lists and moves the options down with its bottom;
// back at its first size it is laid out as designed again, and it never gets smaller than that.
TEST_F(StampListWindowTest, AGrownWindowGivesItsRoomToTheListsAndShowsLongerNames)
{
    const std::string path = "/home/user/pictures/a_picture_with_a_rather_long_name_indeed.webp";
    Form2->AddEntries({path});
    auto *delegate = dynamic_cast<QStyledItemDelegate *>(Form2->ListBox1->itemDelegate());
    ASSERT_NE(delegate, nullptr);
    // Elides the same path at whatever width the list has when it is called.
    auto shown = [&] { return delegate->displayText(QString::fromStdString(path), QLocale()); };
    const QString narrow = shown();

    std::vector<std::pair<QWidget *, QRect>> designed;
    // Records the designed geometry of every direct child, to compare after shrinking back.
    for (QWidget *child : Form2->findChildren<QWidget *>(Qt::FindDirectChildrenOnly))
        designed.emplace_back(child, child->geometry());
    const QPoint label = Form2->Label2->pos();

    // Grows the window by 200 in width and 100 in height.
    Form2->resize(217 + 200, 384 + 100);
    QApplication::processEvents();
    ASSERT_EQ(Form2->size(), QSize(417, 484));
    struct Grown {
        QWidget *widget;
        // The extra width is shared 100 and 100 by the two list columns. The stamp list gets all
        // 100 of the height, the file and folder lists 50 each, and the options move down by 100.
        QRect rect;
    } grown[] = {
        {Form2->ListBox1, {0, 0, 197, 349}},
        {Form2->Button1, {196, 40, 25, 25}},
        {Form2->Button2, {196, 88, 25, 25}},
        {Form2->FileListBox1, {220, 0, 197, 187}},
        {Form2->DirectoryListBox1, {220, 186, 197, 147}},
        {Form2->DriveComboBox1, {220, 332, 197, 18}},
        {Form2->Edit1, {8, 356, 41, 20}},
        {Form2->CheckBox5, {16, 444, 129, 17}},
        {Form2->Button3, {144, 444, 41, 17}},
        {Form2->CheckBox6, {16, 460, 129, 17}},
    };
    for (const auto &g : grown)
        EXPECT_EQ(g.widget->geometry(), g.rect) << g.widget->metaObject()->className();
    // The position label moves down with the bottom and does not move sideways.
    EXPECT_EQ(Form2->Label2->pos(), label + QPoint(0, 100));
    const QString wide = shown();
    EXPECT_GT(wide.size(), narrow.size());
    EXPECT_LE(Form2->ListBox1->fontMetrics().horizontalAdvance(wide),
              EntryTextWidth(Form2->ListBox1, TForm2::ThumbnailSide));

    Form2->resize(100, 100);
    QApplication::processEvents();
    // Asking for less than the designed size leaves the window at its minimum of 217 by 384.
    EXPECT_EQ(Form2->size(), QSize(217, 384));
    for (const auto &[child, rect] : designed)
        EXPECT_EQ(child->geometry(), rect) << child->metaObject()->className();
    // Back at the designed width, the elided text is the narrow form again.
    EXPECT_EQ(shown(), narrow);
}

// The text the list elides to is as wide as the style lays out beside the thumbnail's column, so the
// style never shortens it again with its own "…". A text too long for the row gets all the
// room there is, however short the names above it.
TEST_F(StampListWindowTest, EntryTextFitsTheRoomTheStyleLeavesBesideTheThumbnail)
{
    // A short name first, so the width used for the long one cannot come from the rows above it.
    Form2->AddEntries({"/x.gif", "/a/a_picture_with_a_rather_long_name_indeed/and_a_long_folder.gif"});
    QListWidget *list = Form2->ListBox1;
    QStyleOptionViewItem option;
    option.initFrom(list->viewport());
    // The row rectangle minus the thumbnail column, laid out as the delegate would lay it out for
    // row 1.
    option.rect = list->visualItemRect(list->item(1)).adjusted(ThumbnailColumn(TForm2::ThumbnailSide), 0, 0, 0);
    option.features = QStyleOptionViewItem::HasDisplay;
    option.text = list->item(1)->text();
    const QRect text = list->style()->subElementRect(QStyle::SE_ItemViewItemText, &option, list);
    // The style's text margin on each side, which is the focus frame margin plus one pixel.
    const int margin = list->style()->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, list) + 1;
    // Never wider than the room, or the style would cut the name again; at most a pixel less.
    const int room = text.width() - 2 * margin;
    EXPECT_LE(EntryTextWidth(list, TForm2::ThumbnailSide), room);
    // The width may fall one pixel short of the room from rounding, but never more.
    EXPECT_GE(EntryTextWidth(list, TForm2::ThumbnailSide), room - 1);
}

TEST_F(StampListWindowTest, DroppedFilesAndFoldersAreAddedAsTheFileListWouldAddThem)
{
    std::filesystem::create_directory(dir.file("drop"));
    // The dropped folder holds three pictures in mixed case, one text file and one hidden picture.
    for (const char *name : {"z.gif", "B.jpg", "a.bmp", "notes.txt", ".hidden.gif"})
        std::ofstream(dir.file(std::string("drop/") + name)) << "x";
    // A name whose 0xFF byte is not UTF-8, dropped below as a percent-encoded URL.
    const std::string raw = "raw_\xff.bmp";
    std::ofstream(dir.file(raw)) << "x";
    SetEntries({"/earlier/entry.bmp"});
    Form1->StampIndex = 3;

    auto url = [&](const std::string &path) {
        return QUrl::fromLocalFile(QString::fromStdString(path)).toEncoded().toStdString();
    };
    // A text/uri-list, separated by CRLF, of a picture, a text file, a folder, a missing file, the
    // raw-byte name and another picture.
    const std::string list = url(dir.file("c.jpg")) + "\r\n" + url(dir.file("d.txt")) + "\r\n" +
                             url(dir.file("drop")) + "\r\n" + url(dir.file("missing.gif")) + "\r\n" +
                             "file://" + QUrl::toPercentEncoding(QString::fromStdString(dir.path()), "/").toStdString() +
                             "/raw_%FF.bmp\r\n" + url(dir.file("b.bmp")) + "\r\n";
    QMimeData data;
    data.setData("text/uri-list", QByteArray::fromStdString(list));

    QDragEnterEvent enter(QPoint(50, 50), Qt::CopyAction, &data, Qt::LeftButton, {});
    QCoreApplication::sendEvent(Form2, &enter);
    // The drag must be accepted on entering, or the drop would never be delivered.
    EXPECT_TRUE(enter.isAccepted());
    QDropEvent drop(QPointF(50, 50), Qt::CopyAction, &data, Qt::LeftButton, {});
    QCoreApplication::sendEvent(Form2, &drop);

    const std::string d = dir.path() + "/";
    // The text file, the hidden file and the missing file are left out. The folder's pictures come
    // in byte order (B.jpg before a.bmp), and the rest keep their dropped order.
    const std::vector<std::string> expected = {"/earlier/entry.bmp", d + "c.jpg", d + "drop/B.jpg", d + "drop/a.bmp",
                                               d + "drop/z.gif", d + raw, d + "b.bmp"};
    std::vector<std::string> paths;
    for (int i = 0; i < Form2->ListBox1->count(); ++i)
        paths.push_back(Form2->EntryPath(i));
    EXPECT_EQ(paths, expected);
    // A drop appends without moving the stamp position.
    EXPECT_EQ(Form1->StampIndex, 3);
    // The missing file is skipped without reporting an error.
    EXPECT_TRUE(errors.empty());
}
