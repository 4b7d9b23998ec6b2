// Device-independent pictures (DIBs): their information headers, colour tables and rows.
//
// One decoder of DIB rows serves both the BMP file reader and SetDIBits, the path by which a
// plug-in's decoded picture becomes a bitmap. Every field that decides the size of what follows
// is checked against the program's limits before anything is allocated, and input is only read
// through bounds-checked views.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "api/ketto_spi.h"
#include "raster/bitmap.h"

inline constexpr uint32_t DibCoreHeaderSize = 12;
inline constexpr uint32_t DibInfoHeaderSize = 40;
// The three masks that follow a 40-byte header when the compression is BI_BITFIELDS.
inline constexpr size_t DibMaskBlockSize = 12;

// Why a picture was refused. The user sees one message for most of them; the reason is kept so
// that a test, or a developer reading one, can tell which rule a file broke.
enum class DibFault {
    None,
    FileTooShort,   // shorter than the 14-byte file header
    NotBitmap,      // the file does not begin with "BM"
    HeaderSize,     // an information header other than 12 or 40 bytes
    HeaderCut,      // the information header ends early
    Planes,         // a plane count other than 1
    BitCount,       // a bit count the header kind does not allow
    Compression,    // an unknown compression, or one that does not fit the bit count
    Width,          // a width of 0 or less
    Height,         // a height of 0
    TopDownRle,     // run-length data stored from the top down, which the format forbids
    TooLarge,       // more than the program's limits allow
    ColoursMissing, // the masks or the colour table end early
    NoPixels,       // the pixels would start at or after the end of the file
    RowsMissing,    // fewer rows than the header claims
    ReadFailed,     // the file could not be read to its end
    NoMemory,       // the picture's memory could not be had
    CannotOpen,     // the file could not be opened, or is not a regular file
};

// A short name of the fault for test output.
const char *DibFaultName(DibFault fault);

// Little-endian reads over a span whose every access is checked. A read past the end yields 0
// and marks the reader as failed, so a header can be read field by field and judged once.
class ByteReader {
public:
    explicit ByteReader(std::span<const uint8_t> bytes, size_t pos = 0) : bytes_(bytes), pos_(pos) {}

    bool Ok() const { return ok_; }
    size_t Pos() const { return pos_; }

    uint8_t U8() { return static_cast<uint8_t>(Take(1)); }
    uint16_t U16() { return static_cast<uint16_t>(Take(2)); }
    uint32_t U32() { return static_cast<uint32_t>(Take(4)); }
    int32_t I32() { return static_cast<int32_t>(U32()); }

private:
    uint64_t Take(size_t n)
    {
        if (!ok_ || pos_ > bytes_.size() || bytes_.size() - pos_ < n) {
            ok_ = false;
            return 0;
        }
        uint64_t value = 0;
        for (size_t i = 0; i < n; ++i)
            value |= uint64_t(bytes_[pos_ + i]) << (8 * i);
        pos_ += n;
        return value;
    }

    std::span<const uint8_t> bytes_;
    size_t pos_;
    bool ok_ = true;
};

// The sub-span [offset, offset + length), or nothing when it does not lie inside `bytes`.
std::optional<std::span<const uint8_t>> Slice(std::span<const uint8_t> bytes, uint64_t offset,
                                              uint64_t length);

// One colour channel of a 16- or 32-bit pixel: where it sits and how wide it is. A channel
// narrower than 8 bits is shifted up (31 of 5 bits becomes 248), as the platform's own
// conversion does; a wider one keeps its top 8 bits.
struct Channel {
    uint32_t mask = 0;
    int shift = 0;
    int bits = 0; // from the mask's lowest set bit to its highest

    explicit Channel(uint32_t m = 0);
    uint32_t Scale(uint32_t pixel) const
    {
        const uint32_t v = (pixel & mask) >> shift;
        return bits <= 8 ? (v << (8 - bits)) & 0xFF : v >> (bits - 8);
    }
};

// Everything the row decoder needs to know about a DIB's pixels.
struct DibFormat {
    uint32_t headerSize = 0;
    int width = 0;
    int height = 0; // always positive; topDown gives the order of the rows
    bool topDown = false;
    uint16_t bitCount = 0;
    uint32_t compression = SPI_BI_RGB;
    uint32_t colorsUsed = 0;
    size_t rowBytes = 0;

    // The colour table converted to pixels. Indices that the file's table does not cover
    // stay opaque black, so a stray index can never read outside it.
    std::array<uint32_t, 256> palette = [] {
        std::array<uint32_t, 256> black;
        black.fill(0xFF000000u);
        return black;
    }();
    // Channels for 16- and 32-bit pixels (the defaults when the file gives no masks).
    Channel red, green, blue;
    bool plain8888 = false; // the 32-bit masks are the usual ones, so no scaling is needed
    // The fourth byte of a 32-bit BI_RGB pixel is its straight alpha and is kept as the pixel's
    // top byte; otherwise it is ignored and every pixel is opaque.
    bool straightAlpha = false;

    bool Indexed() const { return bitCount <= 8; }
    bool Rle() const { return compression == SPI_BI_RLE8 || compression == SPI_BI_RLE4; }
    bool HasMasks() const { return headerSize == DibInfoHeaderSize && compression == SPI_BI_BITFIELDS; }
    size_t PaletteEntrySize() const { return headerSize == DibCoreHeaderSize ? 3 : 4; }
    uint32_t MaxColors() const { return Indexed() ? (1u << bitCount) : 0; }
    // The colour table size the header claims: an indexed picture has one whether or not
    // biClrUsed says so, and the core header has no biClrUsed at all.
    uint64_t ClaimedColors() const
    {
        if (headerSize == DibCoreHeaderSize)
            return MaxColors();
        if (colorsUsed != 0)
            return colorsUsed;
        return MaxColors();
    }
    // The bytes that the pixels of one row take, without the row's padding.
    size_t RowPixelBytes() const { return static_cast<size_t>((uint64_t(width) * bitCount + 7) / 8); }
    // Top-to-bottom index of the DIB's row `scan`, counted in the order the rows are stored.
    int RowFromScan(uint64_t scan) const
    {
        return topDown ? static_cast<int>(scan) : height - 1 - static_cast<int>(scan);
    }
};

// Reads a 12- or 40-byte information header from the start of `info` and checks every field
// that decides the size of what follows, before anything is allocated.
DibFault ParseInfoHeader(std::span<const uint8_t> info, DibFormat &f);

// Reads the masks of a BI_BITFIELDS picture from the start of `table` and then up to `entries`
// colour-table entries after them. False when they are not all there.
bool ReadColours(std::span<const uint8_t> table, uint64_t entries, DibFormat &f);

// Decodes one uncompressed row into `width` pixels. `src` holds at least RowPixelBytes() bytes.
// True when a pixel kept its straight alpha and is less than opaque; every other pixel is
// written opaque.
bool DecodeRow(const DibFormat &f, const uint8_t *src, uint32_t *dst);

// Bytes as they arrive from a file or from memory. Ensure(n) makes at least n bytes available
// at Data() unless the bytes end first, and answers how many are available.
class ByteCursor {
public:
    virtual ~ByteCursor() = default;
    virtual size_t Ensure(size_t n) = 0;
    virtual const uint8_t *Data() const = 0;
    virtual void Advance(size_t n) = 0;
};

// Decodes run-length data into the whole picture (width x height pixels, top row first). The
// data is read up to its end-of-picture mark or its end, whichever comes first; pixels it
// never sets keep colour 0 of the table.
void DecodeRle(const DibFormat &f, ByteCursor &stream, uint32_t *pixels);

// How SetDIBits reads the fourth byte of a 32-bit BI_RGB picture.
enum class DibAlpha { Ignored, Straight };

// Writes rows [startScan, startScan + scanLines) of a DIB into the bitmap, which already has the
// picture's size. `info` is a BITMAPINFO block (header and colour table) of infoSize bytes and
// `bits` the pixel rows, bitsSize bytes. Returns the number of rows written, or 0 when the
// blocks do not describe a picture of the bitmap's size or are too small for what they claim.
// With DibAlpha::Straight the written pixels keep a 32-bit BI_RGB picture's alpha in their top
// bytes, and the bitmap has alpha once any of them is less than opaque. The call never takes
// alpha away, since rows it does not write may still have it: a decoder writes a new picture
// made with TBitmap::Allocate, which starts without alpha.
int SetDIBits(TBitmap &bitmap, unsigned startScan, unsigned scanLines, const void *bits,
              size_t bitsSize, const void *info, size_t infoSize,
              DibAlpha alpha = DibAlpha::Ignored);
