// The canvas window: the program's main window, holding the canvas, the hidden staging image,
// the menus, the two file dialogs and the state the other windows share through it.
#pragma once

#include <QMainWindow>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "canvas_window/stamp_plan.h"
#include "history/canvas_history.h"
#include "widgets/file_dialogs.h"
#include "widgets/image_control.h"
#include "widgets/question_box.h"

class QAction;
class QFileDialog;
class QMenu;
class QMenuBar;
class QScrollArea;
class TForm2;
class TLeftoverCopy;
class TRecoveryKeeper;
class TStampOutline;
class TStampShaper;

class TForm1 : public QMainWindow {
    Q_OBJECT
public:
    TForm1();
    ~TForm1() override;

    // The constructor loads the plug-ins from the program file's folder, unless the program
    // asked for them later: at start they are loaded once the windows are on their way to the
    // screen, since the decoder helper they run in would otherwise hold the windows up.
    // LoadPluginsLater has the next window leave them; LoadPluginsAhead starts loading them on
    // a thread of its own; TakePlugins waits for that load, raising the error it raised, or
    // loads them itself when none from that folder was started. PluginsLater tells whether
    // they are still left for later. A load, a save, a paste or a file dialog that comes first
    // takes them through NeedPlugins, which does nothing once they are taken.
    static void LoadPluginsLater();
    static bool PluginsLater();
    static void LoadPluginsAhead(const std::string &programFile);
    static void TakePlugins(const std::string &programFile);
    static void NeedPlugins();

    TImage *Image1;        // the canvas
    QMenuBar *MainMenu1;
    QMenu *File1;
    QAction *New1;
    QAction *Save1;
    QAction *Saveas1;
    QAction *N1;
    QAction *N2;
    QAction *OPen1;
    QAction *Quit1;
    TImage *Image2;        // the staging image, never shown
    QMenu *Edit1;
    QMenu *View1;
    QAction *File2;
    QAction *NewPaste1;
    QAction *Copy1;
    // The file dialogs, built at their first use: building them (and their icons) would
    // otherwise hold up the window's first showing. Null until then.
    QFileDialog *OpenDialog1 = nullptr;
    QFileDialog *SaveDialog1 = nullptr;
    QFileDialog &OpenDialog();
    QFileDialog &SaveDialog();
    QAction *N3;
    QAction *Adjust1;
    QAction *Undo1;
    QAction *Redo1;
    QAction *N4;
    QAction *N5;
    QAction *StampOutline1;   // View: the next stamp's outline under the pointer, on or off
    // The outline of the next stamp, following the pointer over the canvas.
    TStampOutline *StampOutline = nullptr;
    // The Stamp menu and the shape every stamp takes.
    TStampShaper *Shaper = nullptr;

    // The list-order position: the stamp list entry the next list-order stamp takes.
    int32_t StampIndex = 0;
    // Puts the position back to the first entry whenever the stamp list window asks. Called
    // once both windows exist.
    void FollowStampList(TForm2 *list);

    // Undo and redo of the canvas. A step opens at a left press and closes at its release;
    // New, Open and Paste are a step each.
    TCanvasHistory History;

    // Puts the file's picture into the staging image, for Open, and tells whether it did: false
    // when no reader takes the file or its picture does not decode, with the staging image as
    // it was. The native reader's errors pass through.
    bool LoadGra(const std::string &fileName);

    // The save file name: the file last confirmed in the save dialog, which Save writes to while
    // HasFileName is 1. Save as presets it to "*.bmp" when there is none; Open empties it.
    std::string SaveFileName;
    // Shows a file dialog modally and tells whether the user confirmed a file. Tests put their
    // own answer here, since a file dialog cannot be answered without a user.
    std::function<bool(QFileDialog &dialog)> ExecuteFileDialog = ExecFileDialog;
    // Asks whether to save the canvas's changes before the window closes. Tests put their own
    // answer here, as for the file dialogs.
    std::function<TSaveAnswer(QWidget *parent, const std::string &fileName)> AskToSaveChanges = AskSaveChanges;

    // Moved by every change of the canvas: each stamp, New, Open, Paste, Undo and Redo. It is
    // counted here rather than read from the history, which may be turned off or lose steps.
    uint64_t CanvasChanges() const { return changes_; }
    // True when the canvas has changed since the last Save, Open or New. Undoing or redoing
    // back to the canvas that was saved is no change, as far as the history can tell that it is
    // the same canvas; with the history off, every change after a save counts.
    bool HasUnsavedChanges();
    // Keeps the recovery copy of the canvas while it has unsaved changes.
    TRecoveryKeeper *RecoveryCopy = nullptr;
    // Asks whether to restore a copy that a run which did not end cleanly left behind. Tests
    // put their own answer here, as for the file dialogs.
    std::function<TRestoreAnswer(QWidget *parent, int64_t modified)> AskToRestoreCopy = AskRestoreCopy;
    // Offers back, newest first, the copies that runs which did not end cleanly left, until the
    // user restores one; the rest wait for a later start. Declining a copy removes it.
    void OfferRecoveryCopies();
    // The same as soon as the main loop runs, so that the question stands over the shown window.
    void OfferRecoveryCopiesSoon();
    void New1Click(QObject *Sender);
    void File2Click(QObject *Sender);
    void NewPaste1Click(QObject *Sender);
    void Copy1Click(QObject *Sender);
    void Image1MouseDown(QObject *Sender, Qt::MouseButton Button, Qt::KeyboardModifiers Shift, int X, int Y);
    void PutImage(int X, int Y);
    void FormCreate(QObject *Sender);
    void Image1MouseMove(QObject *Sender, Qt::MouseButtons Shift, int X, int Y);
    void OPen1Click(QObject *Sender);
    // What Open does with the file once its dialog is confirmed; a file named on the command
    // line or dropped on the window is opened the same way.
    void OpenFile(const std::string &fileName);
    // Opens the file as soon as the main loop runs, so that an error box stands over the shown
    // window.
    void OpenSoon(const std::string &fileName);
    void Save1Click(QObject *Sender);
    void Saveas1Click(QObject *Sender);
    void Adjust1Click(QObject *Sender);
    void FormKeyDown(QObject *Sender, uint16_t &Key, Qt::KeyboardModifiers Shift);
    void Undo1Click(QObject *Sender);
    void Redo1Click(QObject *Sender);
    void Image1MouseUp(QObject *Sender, Qt::MouseButton Button, Qt::KeyboardModifiers Shift, int X, int Y);

    // The client area: the part of the window below the menu bar.
    int ClientWidth() const;
    int ClientHeight() const;
    // Resizes the window around a client area of this width or height; its top-left corner
    // stays where it is.
    void SetClientWidth(int width);
    void SetClientHeight(int height);
    QScrollArea *ScrollBox() const { return scrollBox_; }

protected:
    void keyPressEvent(QKeyEvent *event) override;
    void closeEvent(QCloseEvent *event) override;
    // A picture file dropped from a file manager is opened as Open opens it.
    void dragEnterEvent(QDragEnterEvent *event) override;
    void dropEvent(QDropEvent *event) override;

private:
    // The stamp a press at (X, Y) draws next, from the stamp list window's options and entries,
    // the list-order position or the generator, and the Stamp menu's shape (stamping.cpp).
    // Nothing when the press would draw nothing.
    //
    // For a press (peek false) the entry is taken: the list-order position or the generator
    // moves on and Label2 shows the entry, the picture is loaded through the picture cache, and
    // the errors a press reports (a size limit that is no number, a position beyond the list, the
    // native reader's) are raised. With peek the same answer comes without any of that: the
    // position, the generators and Label2 stay as they were, the picture comes from peekPicture
    // (null when it has none to give) and is not shaped, and a position beyond the list gives
    // nothing. Peeking may still raise what reading the limit text raises.
    std::optional<TNextStamp> NextStamp(int X, int Y, bool peek,
                                        const std::function<TPictureRef(const std::string &name)> &peekPicture = {});

    // The history's side of drawing and replacing the canvas (history_commands.cpp).
    void KeepForUndo(const TRect &area);
    void OpenCanvasStep();
    void KeepCanvasForUndo();
    void CloseCanvasStep();
    void ShowHistoryChange(const THistoryChange &change, int width, int height);
    void UpdateUndoItems();
    // Takes the canvas as it now stands as the one the user has kept: after Save, Open or New.
    void MarkCanvasSaved();
    // Counts a change of the canvas, for the close question and the recovery copy.
    void NoteCanvasChange();
    // Opens the copy as Open opens a file, but as unsaved work without a save file name.
    void RestoreCopy(TLeftoverCopy &copy);
    // Whether the window may close: asks first when the canvas has unsaved changes, and saves
    // them when the user says so. False when the user cancels or the save did not happen.
    bool MayClose();

    // The parts of the window, in the order the constructor makes them.
    void SetUpWindow();
    void BuildCanvas();
    void BuildStampOutline();
    void BuildStagingImage();
    void BuildMenu();
    void BuildRecoveryKeeper();
    int MenuHeight() const;

    // Moves to the save dialog's filters the kinds the plug-ins write, after the bitmap.
    void UpdateSaveFilters();
    // Writes the canvas to SaveFileName in the kind its name asks for.
    void WriteCanvas();

    QScrollArea *scrollBox_;
    uint64_t changes_ = 0;
    // The change count and the history's name for the canvas at the last Save, Open or New.
    uint64_t savedChanges_ = 0;
    uint64_t savedState_ = 0;
    // A zero-timer is waiting to prepare the history's next memory.
    bool historyPrepareQueued_ = false;
    // A zero-timer is waiting to judge the history's unjudged step.
    bool historyJudgeQueued_ = false;
};

// Set to 1 when the canvas has a save file name (the save dialog's), 0 when it has none.
extern int32_t HasFileName;
extern TForm1 *Form1;
