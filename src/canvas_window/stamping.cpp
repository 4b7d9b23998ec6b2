// Stamping: the mouse on the canvas, PutImage, and the arrow keys that move the list-order
// position.
#include "canvas_window/stamping.h"

#include <algorithm>
#include <limits>

#include "canvas_window/canvas_window.h"
#include "canvas_window/stamp_outline.h"
#include "canvas_window/stamp_shaper.h"
#include "platform/errors.h"
#include "platform/text.h"
#include "raster/composite.h"
#include "widgets/keys.h"
#include "stamp_list_window/stamp_list_window.h"

namespace {

// The generator's state lives for the whole process and is never reseeded, so every run makes
// the same sequence of random choices.
uint32_t randomState = 1;

// Frame coordinates far outside the canvas are pulled in to a value still far outside it, so
// that X - 1 or X + w + 1 cannot overflow for extreme points.
int Far(int64_t v)
{
    constexpr int64_t limit = std::numeric_limits<int>::max() / 2;
    return static_cast<int>(std::clamp(v, -limit, limit));
}

// The position moved by one, wrapping around the 32-bit range instead of overflowing.
int32_t Step(int32_t position, int32_t by)
{
    return static_cast<int32_t>(static_cast<uint32_t>(position) + static_cast<uint32_t>(by));
}

// The size limit's value while its check box is off: no picture the program can hold is
// refused by it in practice.
constexpr int32_t NoSizeLimit = 0xFFFF;

struct SizeLimit {
    int32_t width = NoSizeLimit;
    int32_t height = NoSizeLimit;
};

SizeLimit ReadSizeLimit(const TStampOptions &options)
{
    if (!options.SizeLimit)
        return {};
    return {StrToInt(options.LimitWidth), StrToInt(options.LimitHeight)};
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

StampPlacement PlaceStamp(const TStampOptions &options, int X, int Y, int w, int h, int canvasWidth,
                          int canvasHeight, bool byCentre = false)
{
    if (options.SnapToGrid) {
        // The stamp fills the grid cell under the pointer, wherever it is placed from.
        X = (X / w) * w;
        Y = (Y / h) * h;
    } else if (byCentre) {
        // The stamp may then reach past the left and top edges; drawing leaves that part out.
        X = static_cast<int>(int64_t(X) - w / 2);
        Y = static_cast<int>(int64_t(Y) - h / 2);
    }
    if (int64_t(canvasWidth) < int64_t(X) + w - 1)
        w = static_cast<int>(int64_t(canvasWidth) - X);
    if (int64_t(canvasHeight) < int64_t(Y) + h - 1)
        h = static_cast<int>(int64_t(canvasHeight) - Y);
    return {X, Y, w, h, options.Frame};
}

StampBlend ChooseBlend(const TStampOptions &options, const TBitmap &stamp, const std::string &name)
{
    // A picture that carries its own transparency uses it, whatever its name; the key colour
    // rule is for the GIF pictures that do not.
    if (stamp.HasAlpha())
        return options.NoGifTransparency ? StampBlend::OverWhite : StampBlend::Alpha;
    if (!options.NoGifTransparency && ExtractFileExt(name) == ".gif")
        return StampBlend::LeaveOutKey;
    return StampBlend::Opaque;
}

// The yellow frame first, then the stamp's block over it.
void DrawStamp(TCanvas &canvas, const StampPlacement &at, const TBitmap &stamp, StampBlend blend)
{
    if (at.framed) {
        canvas.Pen.Color = clYellow;
        const TRect frame = at.Changed();
        canvas.Rectangle(frame.Left, frame.Top, frame.Right, frame.Bottom);
    }
    // A point at or beyond the right or bottom edge leaves no block to copy.
    if (at.width <= 0 || at.height <= 0)
        return;
    const TCanvas &source = stamp.Canvas();
    switch (blend) {
    case StampBlend::Opaque:
        BitBlt(canvas, at.x, at.y, at.width, at.height, source, 0, 0, SRCCOPY);
        break;
    case StampBlend::LeaveOutKey:
        CopyLeavingOutKey(canvas, at.x, at.y, at.width, at.height, source, 0, 0,
                          source.Pixels(0, 0) + PaletteRelative);
        break;
    case StampBlend::Alpha:
        CompositeOver(canvas, at.x, at.y, at.width, at.height, stamp, 0, 0);
        break;
    case StampBlend::OverWhite: {
        TBitmap opaque = stamp;
        FlattenOverWhite(opaque);
        BitBlt(canvas, at.x, at.y, at.width, at.height, opaque.Canvas(), 0, 0, SRCCOPY);
        break;
    }
    }
}

} // namespace

namespace {

// The generator's formula, one step from the given state.
int32_t AdvanceRandom(uint32_t &state)
{
    state = state * 22695477u + 1u;
    return static_cast<int32_t>((state >> 16) & 0x7FFFu);
}

} // namespace

int32_t NextStampRandom() { return AdvanceRandom(randomState); }

int32_t PeekStampRandom()
{
    uint32_t copy = randomState;
    return AdvanceRandom(copy);
}

void ResetStampRandom(uint32_t state) { randomState = state; }

TRect StampPlacement::Changed() const
{
    if (!framed)
        return {x, y, x + width, y + height};
    return {Far(int64_t(x) - 1), Far(int64_t(y) - 1), Far(int64_t(x) + width + 1), Far(int64_t(y) + height + 1)};
}

std::optional<TNextStamp> NextStamp(TForm1 &form, int X, int Y, bool peek,
                                    const std::function<const TBitmap *(const std::string &name)> &peekPicture)
{
    TNextStamp next;
    next.Options = Form2->StampOptions();
    // The limit is converted first, so a limit text that is no number is reported even while
    // the stamp list is empty.
    const SizeLimit limit = ReadSizeLimit(next.Options);
    if (Form2->EntryCount() == 0)
        return std::nullopt;
    const std::optional<std::string> name = ChooseEntry(next.Options, form.StampIndex, peek);
    if (!name)
        return std::nullopt;
    next.Name = *name;
    // Every chosen entry takes its shape, whether or not its file then loads, so that a file
    // gone missing does not shift the shapes of the stamps after it. A peek only looks.
    const TStampShape shape = peek ? form.Shaper->PeekShape() : form.Shaper->NextShape();

    // A file that cannot be loaded draws nothing, rather than the previous picture again.
    if (peek) {
        next.Picture = peekPicture ? peekPicture(next.Name) : nullptr;
    } else {
        if (!form.LoadGra(next.Name))
            return std::nullopt;
        next.Picture = form.Image2->Picture();
    }
    if (!next.Picture)
        return std::nullopt;
    const int w = next.Picture->Width();
    const int h = next.Picture->Height();
    if (w > limit.width || h > limit.height)
        return std::nullopt;
    // Never divide by, or draw, a picture without area.
    if (w <= 0 || h <= 0)
        return std::nullopt;

    // The shape applies to the picture that passed the size limit. A shaped picture too large to
    // hold draws nothing, as a file that does not load.
    next.Blend = ChooseBlend(next.Options, *next.Picture, next.Name);
    int shapedWidth = w;
    int shapedHeight = h;
    if (!shape.IsIdentity()) {
        if (peek) {
            // Where the stamp lands needs only its shaped size; the shaping itself is the press's.
            if (!ShapedSize(shape, w, h, shapedWidth, shapedHeight))
                return std::nullopt;
        } else {
            const auto preparation = next.Blend == StampBlend::LeaveOutKey ? TStampShaper::TPreparation::KeyColourToAlpha
                                     : next.Blend == StampBlend::OverWhite ? TStampShaper::TPreparation::OverWhite
                                                                           : TStampShaper::TPreparation::None;
            next.Picture = form.Shaper->Shaped(next.Name, *next.Picture, shape, preparation);
            if (!next.Picture)
                return std::nullopt;
            // What is left transparent is the key colour, or the corners a turn uncovered.
            next.Blend = next.Picture->HasAlpha() ? StampBlend::Alpha : StampBlend::Opaque;
            shapedWidth = next.Picture->Width();
            shapedHeight = next.Picture->Height();
        }
    }

    next.At = PlaceStamp(next.Options, X, Y, shapedWidth, shapedHeight, form.Image1->Width(), form.Image1->Height(),
                         form.Shaper->PlacesByCentre());
    return next;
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
    const std::optional<TNextStamp> next = NextStamp(*this, X, Y, false);
    if (!next)
        return;
    const StampPlacement &at = next->At;
    // The history keeps what the stamp and its frame are about to cover.
    KeepForUndo(at.Changed());
    DrawStamp(Image1->Canvas(), at, *next->Picture, next->Blend);

    // Painting only what changed keeps a stamp's cost the same on any size of canvas.
    const TRect changed = at.Changed();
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
