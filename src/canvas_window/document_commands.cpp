// The commands that treat the canvas as a document: New, Open, Save, Save as, Copy and Paste.
#include "canvas_window/canvas_window.h"

#include <QFileDialog>

#include "api/ketto_limits.h"
#include "image_loading/picture_writer.h"
#include "image_loading/spi_loader.h"
#include "new_canvas_dialog/new_canvas_dialog.h"
#include "raster/bmp.h"
#include "raster/composite.h"
#include "platform/errors.h"
#include "widgets/clipboard.h"
#include "widgets/file_dialogs.h"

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
