// How the block operations of this folder find the part of a block that lies inside both
// bitmaps and hand it on row by row. Every block operation clips the same way, so they share
// this one piece instead of each keeping its own copy of the edge cases.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "raster/bitmap.h"

namespace BlockRows {

// The part of a block that lies inside both bitmaps, shifted consistently in both.
struct Clip {
    int dx, dy, sx, sy, width, height;
};

inline bool ClipBlock(Clip &c, int destWidth, int destHeight, int sourceWidth, int sourceHeight)
{
    auto clipAxis = [](int &d, int &s, int &extent, int destLimit, int sourceLimit) {
        // 64-bit arithmetic: a far-away point plus an extent must not overflow.
        int64_t d0 = d, s0 = s, e = extent;
        int64_t shift = std::max<int64_t>({0, -d0, -s0});
        d0 += shift;
        s0 += shift;
        e -= shift;
        e = std::min<int64_t>({e, destLimit - d0, sourceLimit - s0});
        if (e <= 0)
            return false;
        d = static_cast<int>(d0);
        s = static_cast<int>(s0);
        extent = static_cast<int>(e);
        return true;
    };
    if (c.width <= 0 || c.height <= 0)
        return false;
    return clipAxis(c.dx, c.sx, c.width, destWidth, sourceWidth) &&
           clipAxis(c.dy, c.sy, c.height, destHeight, sourceHeight);
}

// Calls combine(d, s, width) for each row of the block clipped to both bitmaps, d in dest and
// s in source.
template <class Combine>
void CombineRows(TCanvas &dest, int dx, int dy, int width, int height, const TCanvas &source, int sx,
                 int sy, Combine combine)
{
    TBitmap &to = dest.Bitmap();
    const TBitmap &from = source.Bitmap();
    Clip c{dx, dy, sx, sy, width, height};
    if (!ClipBlock(c, to.Width(), to.Height(), from.Width(), from.Height()))
        return;

    // A copy within one bitmap may overlap itself; read the source block out first.
    std::vector<uint32_t> staged;
    const bool sameMemory = to.Bits() == from.Bits();
    if (sameMemory) {
        staged.resize(static_cast<size_t>(c.width) * c.height);
        for (int y = 0; y < c.height; ++y)
            std::memcpy(&staged[static_cast<size_t>(y) * c.width], from.ScanLine(c.sy + y) + c.sx,
                        static_cast<size_t>(c.width) * 4);
    }
    for (int y = 0; y < c.height; ++y) {
        const uint32_t *s = sameMemory ? &staged[static_cast<size_t>(y) * c.width]
                                       : from.ScanLine(c.sy + y) + c.sx;
        combine(to.ScanLine(c.dy + y) + c.dx, s, c.width);
    }
}

} // namespace BlockRows
