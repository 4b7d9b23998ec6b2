// The transparent stamp copy's definition, which the program draws in one pass
// (CopyLeavingOutKey): the stamp with its key colour made white, combined into the canvas with
// AND, then the stamp with its key colour made black, combined with OR. The program needs
// neither operation on its own, so they live here, written pixel by pixel for clarity rather
// than speed, for the tests that hold the one-pass copy to its definition.
#pragma once

#include <algorithm>
#include <cstdint>

#include "raster/bitmap.h"

enum class TBitwise { And, Or };

// Combines the source block at (sx, sy) into dest at (dx, dy); pixels outside either bitmap are
// left out, as BitBlt leaves them out.
inline void CombineBitwise(TBitmap &dest, int64_t dx, int64_t dy, int64_t width, int64_t height,
                           const TBitmap &source, int64_t sx, int64_t sy, TBitwise op)
{
    for (int64_t y = 0; y < dest.Height(); ++y)
        for (int64_t x = 0; x < dest.Width(); ++x) {
            const int64_t i = x - dx, j = y - dy;
            const int64_t fromX = sx + i, fromY = sy + j;
            if (i < 0 || j < 0 || i >= width || j >= height || fromX < 0 || fromY < 0 ||
                fromX >= source.Width() || fromY >= source.Height())
                continue;
            const uint32_t s = source.ScanLine(int(fromY))[fromX];
            uint32_t &d = dest.ScanLine(int(y))[x];
            d = op == TBitwise::And ? (d & s) : (d | s);
        }
}

// Copies the source rectangle into the destination rectangle (the smaller of the two sizes),
// with every pixel of the key colour (its palette-relative marker ignored) replaced by brush.
inline void BrushCopy(TBitmap &dest, const TRect &to, const TBitmap &source, const TRect &from,
                      TColor key, TColor brush)
{
    const int64_t width = std::min<int64_t>(to.Width(), from.Width());
    const int64_t height = std::min<int64_t>(to.Height(), from.Height());
    const uint32_t keyPixel = PixelFromColor(key & 0x00FFFFFFu);
    for (int64_t y = 0; y < dest.Height(); ++y)
        for (int64_t x = 0; x < dest.Width(); ++x) {
            const int64_t i = x - to.Left, j = y - to.Top;
            const int64_t fromX = from.Left + i, fromY = from.Top + j;
            if (i < 0 || j < 0 || i >= width || j >= height || fromX < 0 || fromY < 0 ||
                fromX >= source.Width() || fromY >= source.Height())
                continue;
            const uint32_t s = source.ScanLine(int(fromY))[fromX];
            dest.ScanLine(int(y))[x] = s == keyPixel ? PixelFromColor(brush) : s;
        }
}

// The transparent copy by its definition.
inline void CopyLeavingOutKeyByDefinition(TBitmap &dest, int dx, int dy, int width, int height,
                                          const TBitmap &source, int sx, int sy, TColor key)
{
    const TRect all{0, 0, source.Width(), source.Height()};
    TBitmap mask(source.Width(), source.Height()), paint(source.Width(), source.Height());
    BrushCopy(mask, all, source, all, key, clWhite);
    BrushCopy(paint, all, source, all, key, clBlack);
    CombineBitwise(dest, dx, dy, width, height, mask, sx, sy, TBitwise::And);
    CombineBitwise(dest, dx, dy, width, height, paint, sx, sy, TBitwise::Or);
}
