// Undo and redo: the Edit menu's commands, and where the canvas window opens and closes the
// history's steps.
#include "canvas_window/canvas_window.h"

#include <QAction>

void TForm1::Image1MouseUp(QObject *, Qt::MouseButton Button, Qt::KeyboardModifiers, int, int)
{
    if (Button == Qt::LeftButton)
        CloseCanvasStep();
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
    History.BeforeDraw(Image1->Canvas().Bitmap(), area);
    UpdateUndoItems();
}

void TForm1::OpenCanvasStep()
{
    History.OpenStep(Image1->Canvas().Bitmap(), Image1->Width(), Image1->Height());
}

void TForm1::KeepCanvasForUndo()
{
    OpenCanvasStep();
    History.BeforeReplace(Image1->Canvas().Bitmap(), Image1->Width(), Image1->Height());
}

void TForm1::CloseCanvasStep()
{
    History.CloseStep(Image1->Canvas().Bitmap(), Image1->Width(), Image1->Height());
    UpdateUndoItems();
}

void TForm1::UpdateUndoItems()
{
    // A greyed item's shortcut does nothing either.
    Undo1->setEnabled(History.CanUndo());
    Redo1->setEnabled(History.CanRedo());
}
