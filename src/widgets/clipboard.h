// The system clipboard as a bitmap. Copy offers the canvas to every program (under X11 Qt
// serves it as image/png, image/bmp and the other image types it can write); Paste takes a PNG
// or Windows bitmap file another program offers as it is, for the program's own image loader,
// and any other picture in a type Qt can read.
#pragma once

#include <QByteArray>

#include <cstdint>
#include <span>
#include <vector>

#include "raster/bitmap.h"

// Bytes the clipboard offers, kept as Qt hands them over, and readable as a span of bytes.
class TClipboardBytes {
public:
    TClipboardBytes() = default;
    explicit TClipboardBytes(QByteArray bytes) : bytes_(std::move(bytes)) {}
    bool empty() const { return bytes_.isEmpty(); }
    size_t size() const { return static_cast<size_t>(bytes_.size()); }
    const uint8_t *data() const { return reinterpret_cast<const uint8_t *>(bytes_.constData()); }
    operator std::span<const uint8_t>() const { return {data(), size()}; }

private:
    QByteArray bytes_;
};

// The clipboard's bitmap format; a picture of any readable type counts as one.
inline constexpr unsigned CF_BITMAP = 2;

class TClipboard {
public:
    // True when the clipboard offers something in the format, here a picture.
    bool HasFormat(unsigned format) const;
    // Empties the clipboard and puts a copy of the bitmap on it.
    void Assign(const TBitmap &bitmap);
    // The bytes of the picture file the clipboard offers as image/png, or else as image/bmp,
    // exactly as offered; empty when it offers neither. They are Qt's own bytes, not a copy.
    TClipboardBytes EncodedPicture() const;
    // Replaces the bitmap with a copy of the clipboard's picture at its own size, decoded by
    // Qt, with its transparency as straight alpha (see TBitmap::HasAlpha). Throws
    // EClipboardException when the clipboard claims a picture but gives none that can be read,
    // and EOutOfResources for a picture beyond the program's limits; the bitmap is unchanged
    // then.
    void AssignTo(TBitmap &bitmap) const;
};

// The program's one clipboard object.
TClipboard &Clipboard();
