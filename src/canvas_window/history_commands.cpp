// Undo and redo: the Edit menu's commands, and where the canvas window opens and closes the
// history's steps.
#include "canvas_window/canvas_window.h"

#include <QAction>
#include <QTimer>

#include "canvas_window/recovery_keeper.h"
#include "canvas_window/stamp_outline.h"
#include "platform/memory.h"

namespace {

// About one frame of a 60 Hz screen.
constexpr int kHistoryPrepareDelayMs = 16;

} // namespace

void TForm1::Image1MouseUp(QObject *, Qt::MouseButton Button, Qt::KeyboardModifiers, int X, int Y)
{
    if (Button == Qt::LeftButton)
        CloseCanvasStep();
    // The pointer rests where the button came up; the outline shows the stamp after this one.
    StampOutline->Follow(X, Y);
}

void TForm1::Undo1Click(QObject *)
{
    int width = Image1->Width(), height = Image1->Height();
    const THistoryChange change = History.Undo(Image1->Canvas().Bitmap(), width, height);
    ShowHistoryChange(change, width, height);
}

void TForm1::Redo1Click(QObject *)
{
    int width = Image1->Width(), height = Image1->Height();
    const THistoryChange change = History.Redo(Image1->Canvas().Bitmap(), width, height);
    ShowHistoryChange(change, width, height);
}

void TForm1::ShowHistoryChange(const THistoryChange &change, int width, int height)
{
    if (change.Done)
        NoteCanvasChange();
    if (change.Whole) {
        // The control takes back the size it had, which may bring or remove scroll bars.
        Image1->SetWidth(width);
        Image1->SetHeight(height);
        Image1->repaint();
    } else {
        Image1->RepaintRects(change.Rects);
    }
    UpdateUndoItems();
}

void TForm1::KeepForUndo(const TRect &area)
{
    // Called just before every stamp draws, so it counts every change a stamp makes; a stamp
    // that falls wholly outside the canvas changes nothing.
    if (area.Width() > 0 && area.Height() > 0)
        NoteCanvasChange();
    History.BeforeDraw(Image1->Canvas().Bitmap(), area);
    UpdateUndoItems();
    // The history's next memory, and the heap's headroom, are made a frame's time after the
    // stamp, so that the kernel's cost of making fresh pages falls between presses instead of
    // inside one. Made at once, they would be made while the stamp's pixels are still on their
    // way to the screen, holding up the flush and taking the processor from the display server
    // that draws them.
    if (!historyPrepareQueued_) {
        historyPrepareQueued_ = true;
        QTimer::singleShot(kHistoryPrepareDelayMs, this, [this] {
            historyPrepareQueued_ = false;
            History.PrepareWhileIdle();
            PrepareHeapHeadroom();
        });
    }
}

void TForm1::OpenCanvasStep()
{
    History.OpenStep(Image1->Canvas().Bitmap(), Image1->Width(), Image1->Height());
}

void TForm1::KeepCanvasForUndo()
{
    // Called just before New, Open and Paste replace the canvas.
    NoteCanvasChange();
    OpenCanvasStep();
    History.BeforeReplace(Image1->Canvas().Bitmap(), Image1->Width(), Image1->Height());
}

void TForm1::CloseCanvasStep()
{
    History.CloseStep(Image1->Canvas().Bitmap(), Image1->Width(), Image1->Height());
    UpdateUndoItems();
    // Whether a replacement of the canvas by one of its size changed anything is judged once
    // the command has returned, so that Open of a large picture costs the reading of its file
    // and not a comparison of both canvases besides. Anything the history is asked meanwhile
    // judges it first, so nothing the user sees depends on when this runs.
    if (History.HasUnjudgedStep() && !historyJudgeQueued_) {
        historyJudgeQueued_ = true;
        QTimer::singleShot(0, this, [this] {
            historyJudgeQueued_ = false;
            History.JudgeStep();
            UpdateUndoItems();
        });
    }
}

void TForm1::UpdateUndoItems()
{
    // A greyed item's shortcut does nothing either. While a step waits for its judgement Undo
    // stays offered if the judgement may offer it, so it is never refused when wanted.
    Undo1->setEnabled(History.MayUndoSoFar());
    Redo1->setEnabled(History.CanRedo());
}

void TForm1::NoteCanvasChange()
{
    ++changes_;
    if (RecoveryCopy)
        RecoveryCopy->CanvasChanged();
}

void TForm1::MarkCanvasSaved()
{
    savedChanges_ = changes_;
    savedState_ = History.StateSoFar();
    if (RecoveryCopy)
        RecoveryCopy->CanvasSaved();
}

bool TForm1::HasUnsavedChanges()
{
    if (changes_ == savedChanges_)
        return false;
    // The history names a canvas only while it can tell it apart from every other; 0 means it
    // could not name the saved one, and then only the counter speaks.
    return savedState_ == 0 || !History.IsState(savedState_);
}
