// The commands that treat the canvas as a document: New, Open, Save, Save as, Copy and Paste,
// with the file dialogs they show, the question before closing with unsaved changes, and files
// dropped on the window.
#include "canvas_window/canvas_window.h"

#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFileDialog>
#include <QTimer>

#include "api/ketto_limits.h"
#include "image_loading/file_patterns.h"
#include "image_loading/picture_cache.h"
#include "image_loading/picture_writer.h"
#include "image_loading/spi_loader.h"
#include "new_canvas_dialog/new_canvas_dialog.h"
#include "raster/bmp.h"
#include "raster/composite.h"
#include "platform/errors.h"
#include "platform/files.h"
#include "widgets/application.h"
#include "widgets/clipboard.h"
#include "widgets/drops.h"
#include "widgets/file_dialogs.h"

int32_t HasFileName = 0;

QFileDialog &TForm1::OpenDialog()
{
    NeedPlugins();
    if (!OpenDialog1)
        OpenDialog1 = MakeOpenDialog(this, QString::fromStdString("Images (" +
                                                                  WithPluginPatterns("*.bmp *.gif *.jpg", ' ', SpiLoader) + ")"));
    return *OpenDialog1;
}

QFileDialog &TForm1::SaveDialog()
{
    NeedPlugins();
    if (!SaveDialog1) {
        SaveDialog1 = MakeSaveDialog(this, "Bitmapp (*.bmp)", "bmp");
        UpdateSaveFilters();
    }
    return *SaveDialog1;
}

bool TForm1::LoadGra(const std::string &fileName)
{
    NeedPlugins();
    const TLoadResult loaded = LoadPicture(SpiLoader, &PictureCache, fileName);
    loaded.RaiseNativeError();
    if (!loaded.Picture)
        return false;
    // The staging image shares the picture's pixels until one of them is written.
    Image2->SetWidth(loaded.Picture->Bitmap.Width());
    Image2->SetHeight(loaded.Picture->Bitmap.Height());
    Image2->SetPicture(loaded.Picture->Bitmap);
    return true;
}

void TForm1::New1Click(QObject *)
{
    if (Form3->ShowModal() != TForm3::mrOk)
        return;
    const int32_t width = Form3->NewWidth;
    const int32_t height = Form3->NewHeight;
    // A size the program cannot hold is refused before the old canvas is touched, so the
    // canvas is always a bitmap of at least one pixel.
    if (!KettoSizeAllowed(width, height))
        RaiseOutOfResources();
    // Made black at once rather than white and then filled, so each pixel is written once.
    TBitmap canvas(width, height, clBlack);

    KeepCanvasForUndo();
    Image1->RemovePicture();
    Image1->SetWidth(width);
    Image1->SetHeight(height);
    Image1->SetPicture(canvas);
    HasFileName = 0;
    CloseCanvasStep();
    MarkCanvasSaved();
}

void TForm1::OPen1Click(QObject *)
{
    QFileDialog &dialog = OpenDialog();
    if (!ExecuteFileDialog(dialog))
        return;
    OpenFile(ConfirmedFile(dialog));
}

void TForm1::OpenFile(const std::string &fileName)
{
    // A file that no reader accepts is reported and changes nothing, rather than silently
    // putting the last stamp picture in place of the user's canvas.
    if (!LoadGra(fileName))
        RaiseFOpenError(fileName);

    KeepCanvasForUndo();
    Image1->RemovePicture();
    Image1->SetWidth(Image2->Width());
    Image1->SetHeight(Image2->Height());
    // The staging image holds the picture at exactly its control's size after a load, so the
    // canvas can share its pixels; whichever of the two is written first gets its own copy.
    // The canvas has no transparency: a picture with alpha goes over white.
    if (Image2->Picture()->HasAlpha()) {
        TBitmap opaque = *Image2->Picture();
        FlattenOverWhite(opaque);
        Image1->SetPicture(opaque);
    } else {
        Image1->SetPicture(*Image2->Picture());
    }
    SaveFileName.clear();
    HasFileName = 0;
    CloseCanvasStep();
    MarkCanvasSaved();
}

void TForm1::Saveas1Click(QObject *)
{
    if (HasFileName == 0)
        SaveFileName = "*.bmp";
    QFileDialog &dialog = SaveDialog();
    UpdateSaveFilters();
    dialog.selectFile(QString::fromStdString(SaveFileName));
    if (!ExecuteFileDialog(dialog))
        return;
    SaveFileName = ConfirmedFile(dialog);
    HasFileName = 1;
    WriteCanvas();
}

void TForm1::Save1Click(QObject *Sender)
{
    if (HasFileName == 0) {
        Saveas1Click(Sender);
        return;
    }
    WriteCanvas();
}

void TForm1::WriteCanvas()
{
    if (!Image1->HasPicture())
        return;
    // The kind is the name's, never the dialog filter's: the name is what the user reads, and
    // what every other program goes by when it opens the file.
    NeedPlugins();
    SavePictureFile(SpiLoader, *Image1->Picture(), SaveFileName);
    MarkCanvasSaved();
}

void TForm1::UpdateSaveFilters()
{
    QStringList filters{QStringLiteral("Bitmapp (*.bmp)")};
    for (const TWriter &writer : Writers(SpiLoader)) {
        std::string filter = writer.Format.Name + " (";
        for (size_t i = 0; i < writer.Format.Patterns.size(); ++i)
            filter += (i ? " " : "") + writer.Format.Patterns[i];
        filters.push_back(QString::fromStdString(filter + ")"));
    }
    // Setting the same filters again would take the user's choice of filter away.
    if (SaveDialog1->nameFilters() != filters)
        SaveDialog1->setNameFilters(filters);
}

void TForm1::Copy1Click(QObject *)
{
    Clipboard().Assign(Image1->Canvas().Bitmap());
}

void TForm1::NewPaste1Click(QObject *)
{
    if (!Clipboard().HasFormat(CF_BITMAP))
        return;
    // A PNG or Windows bitmap that another program offers is decoded by the program's own
    // loader, so that Paste and Open of the same file give the same canvas; only other types
    // fall to Qt's decoding.
    NeedPlugins();
    TBitmap pasted;
    bool read = false;
    {
        const TClipboardBytes encoded = Clipboard().EncodedPicture();
        if (!encoded.empty()) {
            const TLoadResult loaded = SpiLoader.LoadBytes(encoded);
            read = loaded.Picture != nullptr;
            if (read)
                pasted = loaded.Picture->Bitmap;
        }
        // The picture's other holder goes here, so that the canvas is its only one: flattening
        // it below, or the next stamp, then writes the pixels where they are instead of copying
        // the whole picture first.
    }
    if (!read)
        Clipboard().AssignTo(pasted);
    // The canvas has no transparency: a picture with alpha goes over white.
    if (pasted.HasAlpha())
        FlattenOverWhite(pasted);
    // The control keeps its size; only the picture takes the clipboard's size.
    KeepCanvasForUndo();
    Image1->SetPicture(pasted);
    CloseCanvasStep();
}

bool TForm1::MayClose()
{
    if (!HasUnsavedChanges())
        return true;
    switch (AskToSaveChanges(this, HasFileName ? SaveFileName : std::string())) {
    case TSaveAnswer::Discard:
        return true;
    case TSaveAnswer::Cancel:
        return false;
    case TSaveAnswer::Save:
        break;
    }
    // Save's own path: Save as when the canvas has no name yet. A save the user cancels, or one
    // that fails (its error is shown), leaves changes unsaved, and the program keeps running.
    Guard([this] { Save1Click(this); });
    return !HasUnsavedChanges();
}

namespace {

// The file of a drop that the canvas window opens: the first one that is not a folder.
std::string DroppedFile(const QMimeData *data)
{
    for (const std::string &path : DroppedPaths(data)) {
        if (GetPathKind(path) != TPathKind::Directory)
            return path;
    }
    return {};
}

} // namespace

void TForm1::OpenSoon(const std::string &fileName)
{
    QTimer::singleShot(0, this, [this, fileName] { Guard([&] { OpenFile(fileName); }); });
}

void TForm1::dragEnterEvent(QDragEnterEvent *event)
{
    if (!DroppedFile(event->mimeData()).empty())
        event->acceptProposedAction();
}

void TForm1::dropEvent(QDropEvent *event)
{
    const std::string file = DroppedFile(event->mimeData());
    if (file.empty())
        return;
    event->acceptProposedAction();
    // The file manager waits for the drop to finish, so an error box must not open inside it.
    OpenSoon(file);
}
