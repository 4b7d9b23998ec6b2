#include "canvas_window/stamp_plan.h"

#include <algorithm>
#include <limits>

#include "platform/text.h"
#include "raster/composite.h"

namespace {

// The generator's state lives for the whole process and is never reseeded, so every run makes
// the same sequence of random choices.
uint32_t randomState = 1;

// The generator's formula, one step from the given state.
int32_t AdvanceRandom(uint32_t &state)
{
    state = state * 22695477u + 1u;
    return static_cast<int32_t>((state >> 16) & 0x7FFFu);
}

// Frame coordinates far outside the canvas are pulled in to a value still far outside it, so
// that X - 1 or X + w + 1 cannot overflow for extreme points.
int Far(int64_t v)
{
    constexpr int64_t limit = std::numeric_limits<int>::max() / 2;
    return static_cast<int>(std::clamp(v, -limit, limit));
}

StampPlacement PlaceStamp(const TStampOptions &options, int X, int Y, int w, int h, int canvasWidth,
                          int canvasHeight, bool byCentre)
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

} // namespace

int32_t NextStampRandom() { return AdvanceRandom(randomState); }

int32_t PeekStampRandom()
{
    uint32_t copy = randomState;
    return AdvanceRandom(copy);
}

void ResetStampRandom(uint32_t state) { randomState = state; }

TSizeLimit ReadSizeLimit(const TStampOptions &options)
{
    if (!options.SizeLimit)
        return {};
    return {StrToInt(options.LimitWidth), StrToInt(options.LimitHeight)};
}

TRect StampPlacement::Changed() const
{
    if (!framed)
        return {x, y, x + width, y + height};
    return {Far(int64_t(x) - 1), Far(int64_t(y) - 1), Far(int64_t(x) + width + 1), Far(int64_t(y) + height + 1)};
}

std::optional<TNextStamp> PlanStamp(const TStampChoice &choice, const TStampPictures &pictures, int X, int Y,
                                    int canvasWidth, int canvasHeight)
{
    TNextStamp next;
    next.Name = choice.Name;
    // A file that cannot be loaded draws nothing, rather than the previous picture again.
    next.Source = pictures.Picture ? pictures.Picture(next.Name) : nullptr;
    if (!next.Source)
        return std::nullopt;
    next.Picture = &next.Source->Bitmap;
    const int w = next.Picture->Width();
    const int h = next.Picture->Height();
    if (w > choice.Limit.Width || h > choice.Limit.Height)
        return std::nullopt;
    // Never divide by, or draw, a picture without area.
    if (w <= 0 || h <= 0)
        return std::nullopt;

    // The shape applies to the picture that passed the size limit. A shaped picture too large to
    // hold draws nothing, as a file that does not load.
    next.Blend = ChooseBlend(choice.Options, *next.Picture, next.Name);
    int shapedWidth = w;
    int shapedHeight = h;
    if (!choice.Shape.IsIdentity()) {
        if (!pictures.Shape) {
            // Where the stamp lands needs only its shaped size.
            if (!ShapedSize(choice.Shape, w, h, shapedWidth, shapedHeight))
                return std::nullopt;
        } else {
            const auto preparation = next.Blend == StampBlend::LeaveOutKey ? TStampPreparation::KeyColourToAlpha
                                     : next.Blend == StampBlend::OverWhite ? TStampPreparation::OverWhite
                                                                           : TStampPreparation::None;
            next.Picture = pictures.Shape(next.Name, *next.Picture, choice.Shape, preparation);
            if (!next.Picture)
                return std::nullopt;
            // What is left transparent is the key colour, or the corners a turn uncovered.
            next.Blend = next.Picture->HasAlpha() ? StampBlend::Alpha : StampBlend::Opaque;
            shapedWidth = next.Picture->Width();
            shapedHeight = next.Picture->Height();
        }
    }

    next.At = PlaceStamp(choice.Options, X, Y, shapedWidth, shapedHeight, canvasWidth, canvasHeight, choice.ByCentre);
    return next;
}

void DrawStamp(TCanvas &canvas, const TNextStamp &stamp)
{
    const StampPlacement &at = stamp.At;
    if (at.framed) {
        canvas.Pen.Color = clYellow;
        const TRect frame = at.Changed();
        canvas.Rectangle(frame.Left, frame.Top, frame.Right, frame.Bottom);
    }
    // A point at or beyond the right or bottom edge leaves no block to copy.
    if (at.width <= 0 || at.height <= 0)
        return;
    const TCanvas &source = stamp.Picture->Canvas();
    switch (stamp.Blend) {
    case StampBlend::Opaque:
        BitBlt(canvas, at.x, at.y, at.width, at.height, source, 0, 0, SRCCOPY);
        break;
    case StampBlend::LeaveOutKey:
        CopyLeavingOutKey(canvas, at.x, at.y, at.width, at.height, source, 0, 0,
                          source.Pixels(0, 0) + PaletteRelative);
        break;
    case StampBlend::Alpha:
        CompositeOver(canvas, at.x, at.y, at.width, at.height, *stamp.Picture, 0, 0);
        break;
    case StampBlend::OverWhite: {
        TBitmap opaque = *stamp.Picture;
        FlattenOverWhite(opaque);
        BitBlt(canvas, at.x, at.y, at.width, at.height, opaque.Canvas(), 0, 0, SRCCOPY);
        break;
    }
    }
}
