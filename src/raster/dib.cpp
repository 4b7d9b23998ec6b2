/*
 * Turns DIB headers, colour tables and pixel rows into 32-bit opaque pixels. ParseInfoHeader comes
 * first: it takes a 12-byte core or 40-byte information header, checks planes, sides, bit count
 * and compression, and fills a DibFormat with the sides, row stride and default channel masks.
 * ReadColours then replaces those masks from the mask block when the format has one and fills the
 * palette. DecodeRow then turns uncompressed rows into pixels one at a time, and DecodeRle decodes
 * a whole run-length picture. SetDIBits chains these steps for rows handed over in memory,
 * checking every length against its buffers before decoding anything.
 */
#include "raster/dib.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "api/ketto_limits.h"
#include "raster/pixel_rows.h"

namespace {

constexpr uint32_t Opaque = 0xFF000000u;

constexpr uint32_t Rgb(uint32_t r, uint32_t g, uint32_t b) { return Opaque | (r << 16) | (g << 8) | b; }

// The fields both header kinds share, in the form the checks below take them.
struct HeaderFields {
    // 64 bits wide, so that negating any 32-bit height and comparing a 16-bit or 32-bit side need
    // no care about overflow.
    int64_t width = 0, height = 0;
    uint16_t planes = 0;
};

// The OS/2 core header: 16-bit sides, no compression, no colour count, 3-byte table entries.
DibFault ParseCoreHeader(ByteReader &r, DibFormat &f, HeaderFields &h)
{
    // Core sides are unsigned 16-bit, so a core picture can never be top-down.
    h.width = r.U16();
    h.height = r.U16();
    h.planes = r.U16();
    f.bitCount = r.U16();
    f.compression = SPI_BI_RGB;
    if (!r.Ok())
        return DibFault::HeaderCut;
    // The core header has no 16-bit or 32-bit forms and no compression.
    if (f.bitCount != 1 && f.bitCount != 4 && f.bitCount != 8 && f.bitCount != 24)
        return DibFault::BitCount;
    return DibFault::None;
}

// The 40-byte information header.
DibFault ParseWindowsHeader(ByteReader &r, DibFormat &f, HeaderFields &h)
{
    h.width = r.I32();
    h.height = r.I32();
    h.planes = r.U16();
    f.bitCount = r.U16();
    f.compression = r.U32();
    r.U32(); // biSizeImage: often 0 or wrong, and never needed to find the rows
    r.I32();
    r.I32();
    f.colorsUsed = r.U32();
    r.U32();
    if (!r.Ok())
        return DibFault::HeaderCut;
    // Any other depth is refused before compression is judged, so a bad depth always reports
    // BitCount.
    switch (f.bitCount) {
    case 1: case 4: case 8: case 16: case 24: case 32:
        break;
    default:
        return DibFault::BitCount;
    }
    // Each compression is paired with the only depths it is defined for; RLE8 with 4 bits, say, is
    // refused.
    const bool compressionFits =
        f.compression == SPI_BI_RGB ||
        (f.compression == SPI_BI_RLE8 && f.bitCount == 8) ||
        (f.compression == SPI_BI_RLE4 && f.bitCount == 4) ||
        (f.compression == SPI_BI_BITFIELDS && (f.bitCount == 16 || f.bitCount == 32));
    if (!compressionFits)
        return DibFault::Compression;
    return DibFault::None;
}

} // namespace

// A value outside the enumeration falls through the switch to "?".
const char *DibFaultName(DibFault fault)
{
    switch (fault) {
    case DibFault::None: return "none";
    case DibFault::FileTooShort: return "file too short";
    case DibFault::NotBitmap: return "not BM";
    case DibFault::HeaderSize: return "header size";
    case DibFault::HeaderCut: return "header cut";
    case DibFault::Planes: return "planes";
    case DibFault::BitCount: return "bit count";
    case DibFault::Compression: return "compression";
    case DibFault::Width: return "width";
    case DibFault::Height: return "height";
    case DibFault::TopDownRle: return "top-down RLE";
    case DibFault::TooLarge: return "too large";
    case DibFault::ColoursMissing: return "colours missing";
    case DibFault::NoPixels: return "no pixels";
    case DibFault::RowsMissing: return "rows missing";
    case DibFault::ReadFailed: return "read failed";
    case DibFault::NoMemory: return "no memory";
    case DibFault::CannotOpen: return "cannot open";
    }
    return "?";
}

std::optional<std::span<const uint8_t>> Slice(std::span<const uint8_t> bytes, uint64_t offset,
                                              uint64_t length)
{
    // Subtracting instead of adding offset + length keeps a huge length from wrapping around and
    // passing the test.
    if (offset > bytes.size() || length > bytes.size() - offset)
        return std::nullopt;
    return bytes.subspan(static_cast<size_t>(offset), static_cast<size_t>(length));
}

Channel::Channel(uint32_t m) : mask(m)
{
    if (m != 0) {
        // The shift is the lowest set bit and bits the span up to the highest: for 0x7C00, shift
        // 10, countl_zero 17, bits 32 - 17 - 10 = 5. A zero mask keeps the defaults.
        shift = std::countr_zero(m);
        bits = 32 - std::countl_zero(m) - shift;
    }
}

DibFault ParseInfoHeader(std::span<const uint8_t> info, DibFormat &f)
{
    ByteReader r(info);
    // Only the size field chooses the layout; any size but the core or the 40-byte one is refused.
    f.headerSize = r.U32();
    if (!r.Ok())
        return DibFault::HeaderCut;
    HeaderFields h;
    DibFault fault;
    if (f.headerSize == DibCoreHeaderSize)
        fault = ParseCoreHeader(r, f, h);
    else if (f.headerSize == DibInfoHeaderSize)
        fault = ParseWindowsHeader(r, f, h);
    else
        return DibFault::HeaderSize;
    if (fault != DibFault::None)
        return fault;

    // Checked after the layout's own checks, so a cut header reports HeaderCut first.
    if (h.planes != 1)
        return DibFault::Planes;
    if (h.width <= 0)
        return DibFault::Width;
    if (h.height == 0)
        return DibFault::Height;
    f.topDown = h.height < 0;
    // A negative height means rows stored top-down; the sign is kept in topDown and the side made
    // positive.
    const int64_t height = h.height < 0 ? -h.height : h.height;
    // A compressed picture is stored from the bottom up by definition.
    if (f.topDown && f.Rle())
        return DibFault::TopDownRle;
    if (!KettoSizeAllowed(h.width, height))
        return DibFault::TooLarge;
    f.width = static_cast<int>(h.width);
    f.height = static_cast<int>(height);
    // The stride comes from the width and depth alone, never from the header's image size.
    f.rowBytes = SpiDibRowBytes(static_cast<uint32_t>(f.width), f.bitCount);

    // Defaults for uncompressed 16-bit (5-5-5) and 32-bit pixels; a BITFIELDS picture has them
    // replaced by ReadColours.
    if (f.bitCount == 16) {
        f.red = Channel(0x7C00);
        f.green = Channel(0x03E0);
        f.blue = Channel(0x001F);
    } else {
        f.red = Channel(0x00FF0000);
        f.green = Channel(0x0000FF00);
        f.blue = Channel(0x000000FF);
    }
    return DibFault::None;
}

bool ReadColours(std::span<const uint8_t> table, uint64_t entries, DibFormat &f)
{
    ByteReader r(table);
    if (f.HasMasks()) {
        f.red = Channel(r.U32());
        f.green = Channel(r.U32());
        f.blue = Channel(r.U32());
    }
    // Only the exact 8-8-8 layout may take the whole-row 32-bit conversion in DecodeRow; any other
    // masks go through the per-channel path.
    f.plain8888 = f.bitCount == 32 && f.red.mask == 0x00FF0000 && f.green.mask == 0x0000FF00 &&
                  f.blue.mask == 0x000000FF;
    // Never more entries than the depth can index, whatever the caller asked for.
    entries = std::min<uint64_t>(entries, f.MaxColors());
    for (uint64_t i = 0; i < entries; ++i) {
        const uint32_t b = r.U8(), g = r.U8(), red = r.U8();
        // Core tables have 3-byte entries; the 40-byte header's have a fourth byte, skipped.
        if (f.PaletteEntrySize() == 4)
            r.U8();
        f.palette[i] = Rgb(red, g, b);
    }
    // The reader's state is the answer, so a table shorter than the masks and entries asked for is
    // refused.
    return r.Ok();
}

bool DecodeRow(const DibFormat &f, const uint8_t *src, uint32_t *dst)
{
    const int w = f.width;
    switch (f.bitCount) {
    // Bit 7 of each byte is the leftmost pixel: x = 10 reads byte 1 shifted right by 7 - 2 = 5.
    case 1:
        for (int x = 0; x < w; ++x)
            dst[x] = f.palette[(src[x >> 3] >> (7 - (x & 7))) & 1];
        break;
    // The high nibble is the left pixel of each pair.
    case 4:
        for (int x = 0; x < w; ++x)
            dst[x] = f.palette[(src[x >> 1] >> ((x & 1) ? 0 : 4)) & 0x0F];
        break;
    case 8:
        for (int x = 0; x < w; ++x)
            dst[x] = f.palette[src[x]];
        break;
    case 16:
        for (int x = 0; x < w; ++x) {
            // Each 16-bit pixel is a little-endian word, split into channels by the masks.
            const uint32_t v = uint32_t(src[2 * x]) | (uint32_t(src[2 * x + 1]) << 8);
            dst[x] = Rgb(f.red.Scale(v), f.green.Scale(v), f.blue.Scale(v));
        }
        break;
    case 24:
        Bgr24ToPixels(src, dst, static_cast<size_t>(w));
        break;
    case 32:
        // Only this path can report transparent pixels; every other depth returns false below.
        if (f.straightAlpha)
            return Bgra32ToPixels(src, dst, static_cast<size_t>(w));
        if (f.plain8888) {
            Bgrx32ToPixels(src, dst, static_cast<size_t>(w));
        } else {
            for (int x = 0; x < w; ++x, src += 4) {
                const uint32_t v = uint32_t(src[0]) | (uint32_t(src[1]) << 8) |
                                   (uint32_t(src[2]) << 16) | (uint32_t(src[3]) << 24);
                dst[x] = Rgb(f.red.Scale(v), f.green.Scale(v), f.blue.Scale(v));
            }
        }
        break;
    }
    return false;
}

// Runs that go past the end of a row are cut at the row's end, and anything aimed above the top
// row ends the picture. Each step consumes at least two bytes, so data of any content ends.
void DecodeRle(const DibFormat &f, ByteCursor &stream, uint32_t *pixels)
{
    // Pixels a delta skips, or that the data never reaches, keep palette entry 0.
    std::fill(pixels, pixels + static_cast<size_t>(f.width) * f.height, f.palette[0]);
    const bool four = f.compression == SPI_BI_RLE4;
    int64_t x = 0, y = 0; // y counts rows from the bottom
    // x still advances when the pixel falls outside, so runs stay in step with the data.
    auto put = [&](uint8_t index) {
        if (x < f.width && y < f.height)
            pixels[static_cast<size_t>(f.height - 1 - y) * f.width + x] = f.palette[index];
        ++x;
    };
    while (y < f.height && stream.Ensure(2) >= 2) {
        const uint8_t count = stream.Data()[0], value = stream.Data()[1];
        stream.Advance(2);
        if (count > 0) {
            // In RLE4 a run alternates the byte's high and low nibbles, high first.
            for (int i = 0; i < count && x < f.width; ++i)
                put(four ? ((i & 1) ? value & 0x0F : value >> 4) : value);
            continue;
        }
        if (value == 0) { // end of row
            x = 0;
            ++y;
        } else if (value == 1) { // end of picture
            break;
        } else if (value == 2) { // move right and up
            // A delta cut off by the end of the data ends the picture; a delta that reaches the
            // top row ends it through the loop test.
            if (stream.Ensure(2) < 2)
                break;
            x += stream.Data()[0];
            y += stream.Data()[1];
            stream.Advance(2);
        } else { // a literal run of `value` pixels, padded to a 16-bit boundary
            // RLE4 packs two indices a byte: value 5 takes 3 bytes, padded to 4.
            const size_t bytes = four ? (value + 1u) / 2 : value;
            const size_t padded = (bytes + 1) & ~size_t(1);
            // Data ending inside a literal gives what is left, and the index test below stops at
            // it.
            const size_t available = std::min(padded, stream.Ensure(padded));
            const uint8_t *literal = stream.Data();
            for (int i = 0; i < value && x < f.width; ++i) {
                const size_t at = four ? size_t(i) / 2 : size_t(i);
                if (at >= available)
                    break;
                const uint8_t b = literal[at];
                put(four ? ((i & 1) ? b & 0x0F : b >> 4) : b);
            }
            // The whole padded literal is consumed even when the row cut it short, so the next
            // step starts where the data says.
            stream.Advance(available);
        }
    }
}

int SetDIBits(TBitmap &bitmap, unsigned startScan, unsigned scanLines, const void *bits,
              size_t bitsSize, const void *info, size_t infoSize, DibAlpha alpha)
{
    // Rows go into an existing bitmap, so an empty one or no rows decodes nothing; 0 is the answer
    // for every refusal.
    if (!info || bitmap.Empty() || scanLines == 0)
        return 0;
    const std::span<const uint8_t> infoBytes(static_cast<const uint8_t *>(info), infoSize);
    DibFormat f;
    if (ParseInfoHeader(infoBytes, f) != DibFault::None || f.Rle())
        return 0;
    // The header must describe the bitmap's own size; nothing is resized or scaled.
    if (f.width != bitmap.Width() || f.height != bitmap.Height())
        return 0;
    // Summed in 64 bits so a start near the unsigned limit cannot wrap past the check.
    if (uint64_t(startScan) + scanLines > uint64_t(f.height))
        return 0;
    // The masks and the whole colour table the header claims must lie inside the block; the
    // table of a picture of more than 8 bits per pixel is never read, so it is not required.
    const uint64_t masks = f.HasMasks() ? DibMaskBlockSize : 0;
    // Indexed pictures need every colour the header claims, not only those used.
    const uint64_t entries = f.Indexed() ? f.ClaimedColors() : 0;
    auto table = Slice(infoBytes, f.headerSize, masks + entries * f.PaletteEntrySize());
    if (!table || !ReadColours(*table, entries, f))
        return 0;
    // Every requested row, padding included, must lie inside the caller's block.
    if (!bits || uint64_t(f.rowBytes) * scanLines > bitsSize)
        return 0;
    // Straight alpha is honoured only for uncompressed 32-bit rows; any other format stays opaque.
    f.straightAlpha = alpha == DibAlpha::Straight && f.bitCount == 32 && f.compression == SPI_BI_RGB;

    const auto *rows = static_cast<const uint8_t *>(bits);
    uint32_t *pixels = bitmap.MutableBits();
    bool transparent = false;
    // Each row is placed by its scan number from startScan, so a call can fill any band of the
    // picture.
    for (unsigned i = 0; i < scanLines; ++i)
        transparent |= DecodeRow(f, rows + static_cast<size_t>(i) * f.rowBytes,
                                 pixels + static_cast<size_t>(f.RowFromScan(uint64_t(startScan) + i)) * f.width);
    if (transparent)
        bitmap.NoteTransparentPixels();
    // The count fits an int, as scanLines was checked against the height.
    return static_cast<int>(scanLines);
}
