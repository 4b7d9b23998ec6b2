// Stamping: the mouse on the canvas, PutImage, and the arrow keys that move the list-order
// position.
#include <optional>
#include <string>

#include "canvas_window/canvas_window.h"
#include "canvas_window/stamp_outline.h"
#include "canvas_window/stamp_plan.h"
#include "canvas_window/stamp_shaper.h"
#include "image_loading/picture_cache.h"
#include "image_loading/spi_loader.h"
#include "platform/errors.h"
#include "stamp_list_window/stamp_list_window.h"
#include "widgets/keys.h"

namespace {

// The position moved by one, wrapping around the 32-bit range instead of overflowing.
int32_t Step(int32_t position, int32_t by)
{
    return static_cast<int32_t>(static_cast<uint32_t>(position) + static_cast<uint32_t>(by));
}

// The stamp list entry a stamp takes: the list-order position, which moves on, or a random
// entry. The position is shown either way. Returns the entry's file name. A peek takes nothing:
// it answers with the entry the next stamp would take, or nothing for a position beyond the
// list, and moves and shows nothing.
std::optional<std::string> ChooseEntry(const TStampOptions &options, int32_t &position, bool peek)
{
    const int n = Form2->EntryCount();
    int32_t i;
    if (options.ListOrder) {
        i = position;
        // Only equality wraps: a position already beyond the list keeps counting upwards.
        if (!peek) {
            position = Step(position, 1);
            if (position == n)
                position = 0;
        }
    } else {
        i = (peek ? PeekStampRandom() : NextStampRandom()) % n;
    }
    if (peek)
        return i < 0 || i >= n ? std::nullopt : std::optional(Form2->EntryPath(i));
    Form2->ShowPosition(i);

    if (i < 0 || i >= n)
        RaiseListIndexError();
    // The entry's exact bytes: a file name need not be valid UTF-8.
    return Form2->EntryPath(i);
}

} // namespace

std::optional<TNextStamp> TForm1::NextStamp(int X, int Y, bool peek,
                                            const std::function<TPictureRef(const std::string &name)> &peekPicture)
{
    TStampChoice choice;
    choice.Options = Form2->StampOptions();
    // The limit is converted first, so a limit text that is no number is reported even while
    // the stamp list is empty.
    choice.Limit = ReadSizeLimit(choice.Options);
    if (Form2->EntryCount() == 0)
        return std::nullopt;
    const std::optional<std::string> name = ChooseEntry(choice.Options, StampIndex, peek);
    if (!name)
        return std::nullopt;
    choice.Name = *name;
    // Every chosen entry takes its shape, whether or not its file then loads, so that a file
    // gone missing does not shift the shapes of the stamps after it. A peek only looks.
    choice.Shape = peek ? Shaper->PeekShape() : Shaper->NextShape();
    choice.ByCentre = Shaper->PlacesByCentre();

    TStampPictures pictures;
    if (peek) {
        pictures.Picture = peekPicture;
    } else {
        pictures.Picture = [](const std::string &file) {
            NeedPlugins();
            const TLoadResult loaded = LoadPicture(SpiLoader, &PictureCache, file);
            // The native reader's complaint reaches the error report, as for Open.
            loaded.RaiseNativeError();
            return loaded.Picture;
        };
        pictures.Shape = [this](const std::string &file, const TBitmap &picture, const TStampShape &shape,
                                TStampPreparation preparation) {
            return Shaper->Shaped(file, picture, shape, preparation);
        };
    }
    return PlanStamp(choice, pictures, X, Y, Image1->Width(), Image1->Height());
}

void TForm1::Image1MouseDown(QObject *, Qt::MouseButton Button, Qt::KeyboardModifiers, int X, int Y)
{
    // The outline showed where this press lands; from here on the stamps themselves show it.
    StampOutline->Hide();
    if (Button == Qt::LeftButton) {
        // Everything this press paints until its release is one step of the history.
        OpenCanvasStep();
        PutImage(X, Y);
    }
}

void TForm1::Image1MouseMove(QObject *, Qt::MouseButtons Shift, int X, int Y)
{
    if (!Shift) {
        StampOutline->Follow(X, Y);
        return;
    }
    StampOutline->Hide();
    if ((Shift & Qt::LeftButton) && X > 0 && Y > 0 && Form2->DrawsWhileDragging())
        PutImage(X, Y);
}

void TForm1::PutImage(int X, int Y)
{
    const std::optional<TNextStamp> next = NextStamp(X, Y, false);
    if (!next)
        return;
    // The history keeps what the stamp and its frame are about to cover.
    const TRect changed = next->At.Changed();
    KeepForUndo(changed);
    DrawStamp(Image1->Canvas(), *next);
    // Painting only what changed keeps a stamp's cost the same on any size of canvas.
    Image1->RepaintRect(changed.Left, changed.Top, changed.Width(), changed.Height());
}

void TForm1::FormKeyDown(QObject *, uint16_t &Key, Qt::KeyboardModifiers)
{
    const int n = Form2->EntryCount();
    if (Key == VK_UP) {
        StampIndex = Step(StampIndex, -1);
        if (StampIndex == -1)
            StampIndex = n - 1;
    } else if (Key == VK_DOWN) {
        StampIndex = Step(StampIndex, 1);
        if (StampIndex == n)
            StampIndex = 0;
    } else {
        return;
    }
    Form2->ShowPosition(StampIndex);
    StampOutline->Refresh();
}
