// The step that decides a stamp: from the stamp options, the chosen entry, the shape and a
// source of pictures, which picture is drawn, how it meets the canvas and where. It names no
// window, so that a press and the outline of the next stamp work it out alike, and tests can
// ask it directly. The random generator behind random stamping lives here too.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "image_loading/picture.h"
#include "raster/bitmap.h"
#include "raster/stamp_shape.h"
#include "stamp_list_window/stamp_options.h"

// The next value of the stamp generator, 0 to 32767.
int32_t NextStampRandom();
// The value NextStampRandom would give next, worked out on a copy of the generator's state so
// that the generator itself does not move.
int32_t PeekStampRandom();
// For tests only: puts the generator back to its state at program start (1), or to the given
// state. The program itself never reseeds it.
void ResetStampRandom(uint32_t state = 1);

// The size limit's value while its check box is off: no picture the program can hold is
// refused by it in practice.
inline constexpr int32_t NoSizeLimit = 0xFFFF;

struct TSizeLimit {
    int32_t Width = NoSizeLimit;
    int32_t Height = NoSizeLimit;
};
// The limit the options set; raises the conversion error of a limit text that is no number.
TSizeLimit ReadSizeLimit(const TStampOptions &options);

// Where a stamp goes on the canvas: the block it covers, cut short at the right and bottom
// edges (it may be empty there), and whether a frame surrounds it.
struct StampPlacement {
    int x, y, width, height;
    bool framed;

    // The part of the canvas the stamp changes, frame included; only this is painted again.
    TRect Changed() const;
};

// How a stamp's pixels meet the canvas.
enum class StampBlend {
    Opaque,        // the stamp's block replaces the canvas's
    LeaveOutKey,   // the colour of the stamp's top-left pixel is left out (a transparent GIF)
    Alpha,         // the stamp's alpha blends it over the canvas
    OverWhite,     // the stamp's alpha blends it over white, and that replaces the canvas's block
};

// How a decoded picture is made ready before it is shaped, as the stamp's blend asks.
enum class TStampPreparation { None = 0, KeyColourToAlpha = 1, OverWhite = 2 };

// What the window decided about the next stamp before its picture is known.
struct TStampChoice {
    TStampOptions Options;
    TSizeLimit Limit;
    std::string Name;          // the stamp list entry's file name
    TStampShape Shape;
    bool ByCentre = false;     // placed by its centre instead of its top-left corner
};

// Where the step gets its pictures. Picture gives a file's picture, or null when it has none to
// give. Shape gives the picture in the shape, or null when the shaped picture would be too large
// to hold; without it (a peek) only the shaped size is worked out, and the picture is left
// unshaped.
struct TStampPictures {
    std::function<TPictureRef(const std::string &name)> Picture;
    std::function<const TBitmap *(const std::string &name, const TBitmap &picture, const TStampShape &shape,
                                  TStampPreparation preparation)>
        Shape;
};

// The stamp a press draws.
struct TNextStamp {
    std::string Name;
    // The decoded picture, held for as long as the stamp is.
    TPictureRef Source;
    // What is drawn: the decoded picture itself, or its shaped form.
    const TBitmap *Picture = nullptr;
    StampBlend Blend = StampBlend::Opaque;
    StampPlacement At{};
};

// Works out the stamp the choice draws at (X, Y) on a canvas of the given size: nothing when it
// would draw nothing (a file that does not load, a picture beyond the size limit or without
// area, a shaped picture too large to hold).
std::optional<TNextStamp> PlanStamp(const TStampChoice &choice, const TStampPictures &pictures, int X, int Y,
                                    int canvasWidth, int canvasHeight);

// The yellow frame first, then the stamp's block over it.
void DrawStamp(TCanvas &canvas, const TNextStamp &stamp);
