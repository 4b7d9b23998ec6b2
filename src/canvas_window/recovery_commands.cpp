// The offer, at start, of the canvas that a run which did not end cleanly left unsaved.
#include "canvas_window/canvas_window.h"

#include <QTimer>

#include <vector>

#include "canvas_window/recovery_keeper.h"
#include "platform/recovery_file.h"
#include "widgets/application.h"

void TForm1::OfferRecoveryCopiesSoon()
{
    QTimer::singleShot(0, this, [this] { Guard([this] { OfferRecoveryCopies(); }); });
}

void TForm1::OfferRecoveryCopies()
{
    // Only one canvas can be restored, so the offers end with the first one restored; the
    // copies not yet asked about stay for a later start rather than being lost.
    std::vector<TLeftoverCopy> copies = FindLeftoverCopies();
    for (TLeftoverCopy &copy : copies) {
        switch (AskToRestoreCopy(this, copy.Modified())) {
        case TRestoreAnswer::Restore:
            RestoreCopy(copy);
            return;
        case TRestoreAnswer::Discard:
            copy.Remove();
            break;
        case TRestoreAnswer::Keep:
            return;
        }
    }
}

void TForm1::RestoreCopy(TLeftoverCopy &copy)
{
    // The canvas the user last kept is still the one before the restore: the restored canvas
    // is held by no file the user chose, so it counts as unsaved, and undoing the restore leads
    // back to the kept canvas. A copy that does not open raises the open error and stays.
    const uint64_t keptChanges = savedChanges_;
    const uint64_t keptState = savedState_;
    OpenFile(copy.Path());
    savedChanges_ = keptChanges;
    savedState_ = keptState;
    // The copy already holds this canvas, so it becomes this run's copy; should that fail, a
    // copy is written anew after the usual quiet period and the old one is left for later.
    if (!RecoveryCopy->Adopt(copy))
        RecoveryCopy->CanvasChanged();
}
