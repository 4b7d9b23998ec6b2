// The shape a stamp is drawn in: its size, its angle, and whether it is mirrored or flipped,
// and the shaped picture made from a stamp's decoded one.
//
// A shape is applied as mirror and flip first, in the picture's own frame, then the size, then
// the turn about the picture's middle; a positive angle turns clockwise on the screen. Turns by
// right angles, mirror and flip only move pixels, so they are exact. Other sizes and angles are
// resampled in premultiplied alpha, so that transparent pixels lend no colour to their
// neighbours: smoothly (bilinear) when the picture grows, averaging the covered area when it
// shrinks (bilinear alone would skip pixels), and with the corners a turn uncovers left
// transparent.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "api/ketto_cpu.h"
#include "raster/bitmap.h"

struct TStampShape {
    // The size in percent of the picture's own, and the clockwise angle in degrees (any whole
    // number; Normalised keeps it within [0, 360)).
    int Percent = 100;
    int Angle = 0;
    bool Mirror = false;
    bool Flip = false;

    static constexpr int MinPercent = 1;
    static constexpr int MaxPercent = 800;
    // The step of Rotate Left and Rotate Right.
    static constexpr int AngleStep = 15;

    bool IsIdentity() const { return Percent == 100 && Angle % 360 == 0 && !Mirror && !Flip; }
    bool operator==(const TStampShape &) const = default;

    // The next size down or up on the ladder a painter steps along (5% to 800%, through 100%);
    // a size between two steps goes to the nearer one in that direction.
    static int SmallerPercent(int percent);
    static int BiggerPercent(int percent);
    // The angle moved by degrees, kept within [0, 360).
    static int Turned(int angle, int degrees);
};

// The shaped picture's width and height, false when it would be larger than the program can
// hold. Never less than 1 by 1 for a picture that has area.
bool ShapedSize(const TStampShape &shape, int width, int height, int &shapedWidth, int &shapedHeight);

// Makes out the source picture in the given shape; false, with out empty, when the shaped
// picture would be larger than the program can hold or its memory cannot be had. The identity
// shape gives a copy sharing the source's pixels.
bool ShapePicture(const TBitmap &source, const TStampShape &shape, TBitmap &out);

// The loop that turns a resampled picture's premultiplied pixels back to straight alpha, in
// every form this processor can run (api/ketto_cpu.h), the portable reference first and the
// fastest last. A pixel's colour is rounded to the nearest straight colour, and a transparent
// pixel becomes 0.
struct StraightAlphaKernels {
    const char *name;
    KettoCpuFeature needs;
    void (*toStraight)(uint32_t *bits, size_t count);
};
std::span<const StraightAlphaKernels> AvailableStraightAlphaKernels();

// Makes every pixel of the key colour (a colour as TCanvas::Pixels gives it, its palette-relative
// marker ignored) transparent and every other pixel opaque: a GIF's transparency as an alpha
// channel, so that shaping blends no fringe of the key colour into the picture's edge.
void KeyColourToAlpha(TBitmap &picture, TColor key);

// The random variation of each stamp's shape: ranges the user sets.
struct TShapeVariation {
    int MinPercent = 50;
    int MaxPercent = 150;
    // Each stamp turns by up to this many degrees either way.
    int AngleRange = 30;
    bool RandomMirror = true;
    bool operator==(const TShapeVariation &) const = default;
};

// The generator behind the variation. It is apart from the one that chooses stamp list entries,
// so that varying the shape never changes which entries are chosen, and it starts from the same
// state in every run, so that the same presses give the same stamps.
class TShapeRandom {
public:
    static constexpr uint64_t Seed = 0x4B6574746F5368ull;
    explicit TShapeRandom(uint64_t state = Seed) : state_(state) {}
    // The next value, 0 to 2^32 - 1.
    uint32_t Next();
    uint64_t State() const { return state_; }

private:
    uint64_t state_;
};

// The base shape varied within the ranges. Every call takes exactly three values from the
// generator, whatever the ranges, so that changing a range never shifts what later stamps draw.
TStampShape VaryShape(const TStampShape &base, const TShapeVariation &ranges, TShapeRandom &random);
