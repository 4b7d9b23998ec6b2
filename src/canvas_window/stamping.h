// The random generator behind random stamping, exposed so tests can start it afresh, and the
// computation of the next stamp that both a press and the stamp outline use.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "raster/bitmap.h"
#include "stamp_list_window/stamp_list_window.h"

class TForm1;

// The next value of the stamp generator, 0 to 32767.
int32_t NextStampRandom();
// The value NextStampRandom would give next, worked out on a copy of the generator's state so
// that the generator itself does not move.
int32_t PeekStampRandom();
// For tests only: puts the generator back to its state at program start (1), or to the given
// state. The program itself never reseeds it.
void ResetStampRandom(uint32_t state = 1);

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

// The stamp a press at (X, Y) draws next.
struct TNextStamp {
    TStampOptions Options;
    std::string Name;              // the stamp list entry's file name
    // The picture a press draws, shaped as the Stamp menu says. A peek leaves it unshaped: only
    // its place, in the shaped size, is worked out.
    const TBitmap *Picture = nullptr;
    StampBlend Blend = StampBlend::Opaque;
    StampPlacement At{};
};

// Works out the stamp a press at (X, Y) draws next: which entry, which picture, and where.
// Nothing when the press would draw nothing (an empty list, a file that does not load, a
// picture beyond the size limit or without area).
//
// For a press (peek false) the entry is taken: the list-order position or the generator moves
// on and Label2 shows the entry, the picture is loaded into the staging image, and the errors a
// press reports (a size limit that is no number, a position beyond the list) are raised.
// With peek the same answer comes without any of that: the position, the generator, Label2, the
// staging image and the loader stay as they were, the picture comes from peekPicture (null
// when it has none to give), and a position beyond the list gives nothing. Peeking may still
// raise what reading the limit text raises; its caller decides what to do with that.
//
// Everything that decides a stamp's picture or place belongs in here, so that the outline of
// the next stamp always agrees with what the press then draws.
std::optional<TNextStamp> NextStamp(TForm1 &form, int X, int Y, bool peek,
                                    const std::function<const TBitmap *(const std::string &name)> &peekPicture = {});
