#include "platform/bmp.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>

#include <sys/stat.h>
#include <unistd.h>

#include "api/ketto_limits.h"
#include "platform/dib.h"
#include "platform/errors.h"
#include "platform/files.h"

namespace {

constexpr size_t FileHeaderSize = 14;

// The largest file worth reading: the headers, masks and a full colour table in front of the
// largest picture the program holds, at 32 bits per pixel. Anything beyond it cannot belong
// to a picture we would accept, so a huge file costs no more memory than a huge picture.
constexpr uint64_t MaxUsefulFileSize =
    FileHeaderSize + DibInfoHeaderSize + DibMaskBlockSize + 256 * 4 + KETTO_MAX_PIXELS * 4;

[[noreturn]] void RaiseFault(DibFault fault)
{
    switch (fault) {
    case DibFault::FileTooShort:
    case DibFault::ReadFailed:
        RaiseReadError();
    case DibFault::TooLarge:
    case DibFault::NoMemory:
        RaiseOutOfResources();
    default:
        RaiseInvalidBitmap();
    }
}

// Makes `bitmap` a picture of the format's size, for a decoder that writes every pixel.
uint32_t *PreparePicture(TBitmap &bitmap, const DibFormat &f)
{
    bitmap.SetSize(0, 0);
    bitmap.Allocate(f.width, f.height);
    return bitmap.MutableBits();
}

DibFault DecodeFile(TBitmap &bitmap, std::span<const uint8_t> file)
{
    if (file.size() < FileHeaderSize)
        return DibFault::FileTooShort;
    ByteReader header(file);
    const uint16_t type = header.U16();
    header.U32(); // bfSize: frequently wrong, and the file's real length is known
    header.U32();
    const uint32_t offBits = header.U32();
    if (type != 0x4D42)
        return DibFault::NotBitmap;

    DibFormat f;
    if (const DibFault fault = ParseInfoHeader(file.subspan(FileHeaderSize), f); fault != DibFault::None)
        return fault;

    // The colour table runs from the end of the headers up to the pixels. When the file says
    // where its pixels are, a shorter table than the header claims is taken as it stands;
    // when the offset points into the headers, the pixels are taken to follow the full table.
    const uint64_t tableStart = FileHeaderSize + f.headerSize;
    const uint64_t paletteStart = tableStart + (f.HasMasks() ? DibMaskBlockSize : 0);
    uint64_t entries = std::min<uint64_t>(f.ClaimedColors(), f.MaxColors());
    uint64_t pixelStart;
    if (offBits >= paletteStart) {
        entries = std::min<uint64_t>(entries, (offBits - paletteStart) / f.PaletteEntrySize());
        pixelStart = offBits;
    } else {
        pixelStart = paletteStart + entries * f.PaletteEntrySize();
    }
    auto table = Slice(file, tableStart, pixelStart - tableStart);
    if (!table || !ReadColours(*table, entries, f))
        return DibFault::ColoursMissing;
    if (pixelStart >= file.size())
        return DibFault::NoPixels;
    const auto pixelData = file.subspan(static_cast<size_t>(pixelStart));

    if (f.Rle()) {
        DecodeRle(f, pixelData, PreparePicture(bitmap, f));
        return DibFault::None;
    }
    // Every row must be there; only the last row's padding may be missing, as some writers
    // leave it out. Checking this first keeps a lying header from costing an allocation.
    const uint64_t needed = uint64_t(f.rowBytes) * (f.height - 1) + f.RowPixelBytes();
    if (needed > pixelData.size())
        return DibFault::RowsMissing;
    uint32_t *pixels = PreparePicture(bitmap, f);
    for (int scan = 0; scan < f.height; ++scan)
        DecodeRow(f, pixelData.data() + static_cast<size_t>(scan) * f.rowBytes,
                  pixels + static_cast<size_t>(f.RowFromScan(scan)) * f.width);
    return DibFault::None;
}

std::vector<uint8_t> ReadWholeFile(const std::string &fileName)
{
    const HFILE fd = _lopen(fileName.c_str(), OF_READ | OF_SHARE_DENY_NONE);
    if (fd == HFILE_ERROR)
        RaiseFOpenError(fileName);
    struct Closer {
        HFILE fd;
        ~Closer() { _lclose(fd); }
    } closer{fd};
    struct stat st;
    if (::fstat(fd, &st) != 0)
        RaiseFOpenError(fileName);
    const uint64_t want = std::min<uint64_t>(static_cast<uint64_t>(st.st_size), MaxUsefulFileSize);
    std::vector<uint8_t> bytes;
    try {
        bytes.resize(static_cast<size_t>(want));
    } catch (const std::bad_alloc &) {
        RaiseOutOfResources();
    }
    size_t got = 0;
    while (got < bytes.size()) {
        const ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            RaiseReadError();
        if (n == 0)
            break; // the file shrank while being read
        got += static_cast<size_t>(n);
    }
    bytes.resize(got);
    return bytes;
}

void PutU16(uint8_t *p, uint16_t v)
{
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}
void PutU32(uint8_t *p, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<uint8_t>(v >> (8 * i));
}

constexpr size_t SavedHeadersSize = FileHeaderSize + DibInfoHeaderSize;

size_t SavedRowBytes(const TBitmap &bitmap)
{
    return SpiDibRowBytes(static_cast<uint32_t>(bitmap.Width()), 24);
}

void EncodeHeaders(const TBitmap &bitmap, uint8_t *out)
{
    // The limits keep a picture's rows well inside 32 bits (at most 3 GiB and a little).
    const uint32_t imageSize =
        static_cast<uint32_t>(SavedRowBytes(bitmap) * static_cast<size_t>(bitmap.Height()));
    std::memset(out, 0, SavedHeadersSize);
    PutU16(out, 0x4D42);
    PutU32(out + 2, static_cast<uint32_t>(SavedHeadersSize) + imageSize);
    PutU32(out + 10, static_cast<uint32_t>(SavedHeadersSize));
    uint8_t *info = out + FileHeaderSize;
    PutU32(info, DibInfoHeaderSize);
    PutU32(info + 4, static_cast<uint32_t>(bitmap.Width()));
    PutU32(info + 8, static_cast<uint32_t>(bitmap.Height()));
    PutU16(info + 12, 1);
    PutU16(info + 14, 24);
    PutU32(info + 16, SPI_BI_RGB);
    PutU32(info + 20, imageSize);
    // Resolution, colours used and important colours stay 0.
}

// Writes stored row `scan` (0 is the bottom row) as blue, green, red triples plus padding.
void EncodeRow(const TBitmap &bitmap, int scan, uint8_t *out)
{
    const uint32_t *src = bitmap.ScanLine(bitmap.Height() - 1 - scan);
    const int w = bitmap.Width();
    for (int x = 0; x < w; ++x, out += 3) {
        const uint32_t p = src[x];
        out[0] = static_cast<uint8_t>(p);
        out[1] = static_cast<uint8_t>(p >> 8);
        out[2] = static_cast<uint8_t>(p >> 16);
    }
    std::memset(out, 0, SavedRowBytes(bitmap) - static_cast<size_t>(w) * 3);
}

// Writes the file image to `fd`: rows go out in batches of about a megabyte, so a large
// picture never needs its whole file image in memory.
bool WriteBitmap(const TBitmap &bitmap, int fd)
{
    uint8_t headers[SavedHeadersSize];
    EncodeHeaders(bitmap, headers);
    if (!WriteAll(fd, headers, sizeof headers))
        return false;
    const size_t rowBytes = SavedRowBytes(bitmap);
    const int height = bitmap.Empty() ? 0 : bitmap.Height();
    const int batch = static_cast<int>(std::max<size_t>(1, (size_t(1) << 20) / std::max<size_t>(rowBytes, 1)));
    std::vector<uint8_t> buffer;
    for (int scan = 0; scan < height; scan += batch) {
        const int rows = std::min(batch, height - scan);
        buffer.resize(rowBytes * static_cast<size_t>(rows));
        for (int i = 0; i < rows; ++i)
            EncodeRow(bitmap, scan + i, buffer.data() + rowBytes * static_cast<size_t>(i));
        if (!WriteAll(fd, buffer.data(), buffer.size()))
            return false;
    }
    return true;
}

} // namespace

void LoadBitmapBytes(TBitmap &bitmap, std::span<const uint8_t> file)
{
    bitmap.SetSize(0, 0);
    if (file.empty())
        return;
    DibFault fault;
    try {
        fault = DecodeFile(bitmap, file);
    } catch (...) {
        bitmap.SetSize(0, 0);
        throw;
    }
    if (fault != DibFault::None) {
        bitmap.SetSize(0, 0);
        RaiseFault(fault);
    }
}

void LoadBitmapFile(TBitmap &bitmap, const std::string &fileName)
{
    bitmap.SetSize(0, 0);
    const std::vector<uint8_t> bytes = ReadWholeFile(fileName);
    LoadBitmapBytes(bitmap, bytes);
}

std::vector<uint8_t> EncodeBitmapFile(const TBitmap &bitmap)
{
    const size_t rowBytes = SavedRowBytes(bitmap);
    const int height = bitmap.Empty() ? 0 : bitmap.Height();
    std::vector<uint8_t> out(SavedHeadersSize + rowBytes * static_cast<size_t>(height));
    EncodeHeaders(bitmap, out.data());
    for (int scan = 0; scan < height; ++scan)
        EncodeRow(bitmap, scan, out.data() + SavedHeadersSize + rowBytes * static_cast<size_t>(scan));
    return out;
}

void SaveBitmapFile(const TBitmap &bitmap, const std::string &fileName)
{
    ReplaceFile(fileName, [&bitmap](int fd) { return WriteBitmap(bitmap, fd); });
}

void TBitmap::LoadFromFile(const std::string &fileName) { LoadBitmapFile(*this, fileName); }

void TBitmap::SaveToFile(const std::string &fileName) const { SaveBitmapFile(*this, fileName); }
