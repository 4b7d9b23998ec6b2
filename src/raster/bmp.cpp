#include "raster/bmp.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>

#include "platform/errors.h"
#include "platform/files.h"
#include "platform/replace_file.h"
#include "raster/dib.h"
#include "raster/pixel_rows.h"

namespace {

constexpr size_t FileHeaderSize = 14;
// Enough for every header the reader knows and the largest colour table after it.
constexpr size_t HeadBytes = FileHeaderSize + DibInfoHeaderSize + DibMaskBlockSize + 256 * 4;
// Pixels are read from a file this many bytes at a time (or one row, when a row is longer),
// so that reading a picture costs the picture's memory and no more than this besides.
constexpr size_t ChunkBytes = 256 * 1024;

[[noreturn]] void RaiseFault(DibFault fault, const std::string &fileName)
{
    switch (fault) {
    case DibFault::CannotOpen:
        RaiseFOpenError(fileName);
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

// Where a file's bytes come from: memory, or a descriptor read piece by piece.
class Source {
public:
    virtual ~Source() = default;
    virtual uint64_t Size() const = 0;
    // At least min(length, Size() - offset) bytes from `offset` on (fewer only when the file
    // shrank meanwhile), or nothing when reading failed. The view lasts until the next call.
    virtual std::optional<std::span<const uint8_t>> View(uint64_t offset, size_t length) = 0;
};

// The whole rest is always in view, so nothing is ever copied.
class MemorySource final : public Source {
public:
    explicit MemorySource(std::span<const uint8_t> bytes) : bytes_(bytes) {}
    uint64_t Size() const override { return bytes_.size(); }
    std::optional<std::span<const uint8_t>> View(uint64_t offset, size_t) override
    {
        return offset >= bytes_.size() ? std::span<const uint8_t>() : bytes_.subspan(static_cast<size_t>(offset));
    }

private:
    std::span<const uint8_t> bytes_;
};

// Reads what is asked into one buffer that is reused, so it stays as large as the largest
// request (a chunk or a row).
class FileSource final : public Source {
public:
    FileSource(int fd, uint64_t size) : fd_(fd), size_(size) {}
    uint64_t Size() const override { return size_; }
    std::optional<std::span<const uint8_t>> View(uint64_t offset, size_t length) override
    {
        if (offset >= size_)
            return std::span<const uint8_t>();
        length = static_cast<size_t>(std::min<uint64_t>(length, size_ - offset));
        if (length > capacity_) {
            buffer_.reset();
            buffer_ = std::make_unique_for_overwrite<uint8_t[]>(length);
            capacity_ = length;
        }
        // Fewer bytes than asked for means that the file shrank while being read.
        const int64_t got = ReadFileAt(fd_, buffer_.get(), length, offset);
        if (got < 0)
            return std::nullopt;
        return std::span<const uint8_t>(buffer_.get(), static_cast<size_t>(got));
    }

private:
    int fd_;
    uint64_t size_;
    std::unique_ptr<uint8_t[]> buffer_;
    size_t capacity_ = 0;
};

// Run-length data read through a source, a chunk at a time.
class SourceCursor final : public ByteCursor {
public:
    SourceCursor(Source &source, uint64_t pos) : source_(source), pos_(pos), windowStart_(pos) {}
    bool Failed() const { return failed_; }
    size_t Ensure(size_t n) override
    {
        const uint64_t at = pos_ - windowStart_;
        if (at <= window_.size() && window_.size() - at >= n)
            return window_.size() - static_cast<size_t>(at);
        const auto view = source_.View(pos_, std::max(n, ChunkBytes));
        failed_ = failed_ || !view;
        window_ = view.value_or(std::span<const uint8_t>());
        windowStart_ = pos_;
        return window_.size();
    }
    const uint8_t *Data() const override { return window_.data() + (pos_ - windowStart_); }
    void Advance(size_t n) override { pos_ += n; }

private:
    Source &source_;
    uint64_t pos_;
    uint64_t windowStart_;
    std::span<const uint8_t> window_;
    bool failed_ = false;
};

// Makes `bitmap` a picture of the format's size, for a decoder that writes every pixel; null
// when its memory cannot be had.
uint32_t *PreparePicture(TBitmap &bitmap, const DibFormat &f)
{
    bitmap.SetSize(0, 0);
    try {
        bitmap.Allocate(f.width, f.height);
    } catch (const EOutOfResources &) {
        return nullptr;
    }
    return bitmap.MutableBits();
}

// Where the pixels start, and how much of the colour table comes before them. When the file
// says where its pixels are, a shorter table than the header claims is taken as it stands.
// When the offset points before the end of the table the header announces (a colour count
// that a table can hold), or into the headers, the pixels are taken to follow the whole table,
// as Qt's reader takes them; an offset just past the headers would otherwise leave no colours.
struct TableLayout {
    uint64_t tableStart, entries, pixelStart;
};

TableLayout LocateTable(const DibFormat &f, uint32_t offBits)
{
    TableLayout t;
    t.tableStart = FileHeaderSize + f.headerSize;
    const uint64_t paletteStart = t.tableStart + (f.HasMasks() ? DibMaskBlockSize : 0);
    t.entries = std::min<uint64_t>(f.ClaimedColors(), f.MaxColors());
    const bool announced = f.headerSize == DibInfoHeaderSize && f.colorsUsed != 0 &&
                           f.colorsUsed <= f.MaxColors();
    const uint64_t announcedEnd = paletteStart + (announced ? t.entries * f.PaletteEntrySize() : 0);
    if (offBits >= announcedEnd) {
        t.entries = std::min<uint64_t>(t.entries, (offBits - paletteStart) / f.PaletteEntrySize());
        t.pixelStart = offBits;
    } else {
        t.pixelStart = paletteStart + t.entries * f.PaletteEntrySize();
    }
    return t;
}

// Reads the headers first and judges them, so a lying header costs neither memory nor the time
// to read the rest; only then is the picture allocated and the pixels decoded as they are read.
DibFault ReadBitmap(TBitmap &bitmap, Source &source)
{
    const uint64_t size = source.Size();
    if (size == 0)
        return DibFault::None;
    if (size < FileHeaderSize)
        return DibFault::FileTooShort;
    const auto head = source.View(0, HeadBytes);
    if (!head)
        return DibFault::ReadFailed;
    if (head->size() < FileHeaderSize)
        return DibFault::FileTooShort;
    ByteReader header(*head);
    const uint16_t type = header.U16();
    header.U32(); // bfSize: frequently wrong, and the file's real length is known
    header.U32();
    const uint32_t offBits = header.U32();
    if (type != 0x4D42)
        return DibFault::NotBitmap;

    DibFormat f;
    if (const DibFault fault = ParseInfoHeader(head->subspan(FileHeaderSize), f); fault != DibFault::None)
        return fault;
    const TableLayout t = LocateTable(f, offBits);
    if (t.pixelStart >= size)
        return DibFault::NoPixels;
    const uint64_t tableBytes = (f.HasMasks() ? DibMaskBlockSize : 0) + t.entries * f.PaletteEntrySize();
    auto table = Slice(*head, t.tableStart, tableBytes);
    if (!table || !ReadColours(*table, t.entries, f))
        return DibFault::ColoursMissing;

    if (f.Rle()) {
        uint32_t *pixels = PreparePicture(bitmap, f);
        if (!pixels)
            return DibFault::NoMemory;
        SourceCursor cursor(source, t.pixelStart);
        DecodeRle(f, cursor, pixels);
        return cursor.Failed() ? DibFault::ReadFailed : DibFault::None;
    }
    // Every row must be there; only the last row's padding may be missing, as some writers
    // leave it out. Checking this first keeps a lying header from costing an allocation.
    const uint64_t lastRow = f.RowPixelBytes();
    if (uint64_t(f.rowBytes) * (f.height - 1) + lastRow > size - t.pixelStart)
        return DibFault::RowsMissing;
    uint32_t *pixels = PreparePicture(bitmap, f);
    if (!pixels)
        return DibFault::NoMemory;
    const int rowsPerChunk = static_cast<int>(std::max<size_t>(1, ChunkBytes / f.rowBytes));
    // A picture far larger than the caches is written past them: they could not hold it until
    // it is shown, and filling them would only cost a read of every line first.
    const bool pastCache = f.bitCount == 24 && size_t(f.width) * size_t(f.height) * 4 >= PastCachePictureBytes;
    for (int scan = 0; scan < f.height; scan += rowsPerChunk) {
        const int rows = std::min(rowsPerChunk, f.height - scan);
        const size_t want = f.rowBytes * static_cast<size_t>(rows - 1) + lastRow;
        const auto view = source.View(t.pixelStart + uint64_t(scan) * f.rowBytes, want);
        if (!view)
            return DibFault::ReadFailed;
        if (view->size() < want)
            return DibFault::RowsMissing;
        for (int i = 0; i < rows; ++i) {
            const uint8_t *row = view->data() + static_cast<size_t>(i) * f.rowBytes;
            uint32_t *out = pixels + static_cast<size_t>(f.RowFromScan(scan + i)) * f.width;
            if (pastCache)
                Bgr24ToPixelsPastCache(row, out, static_cast<size_t>(f.width));
            else
                DecodeRow(f, row, out);
        }
    }
    return DibFault::None;
}

// Runs the reader, leaving the bitmap empty unless it holds the whole picture.
DibFault ReadInto(TBitmap &bitmap, Source &source)
{
    bitmap.SetSize(0, 0);
    DibFault fault;
    try {
        fault = ReadBitmap(bitmap, source);
    } catch (...) {
        bitmap.SetSize(0, 0);
        throw;
    }
    if (fault != DibFault::None)
        bitmap.SetSize(0, 0);
    return fault;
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
    const size_t w = static_cast<size_t>(bitmap.Width());
    PixelsToBgr24(src, out, w);
    std::memset(out + 3 * w, 0, SavedRowBytes(bitmap) - w * 3);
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

DibFault ReadBitmapBytes(TBitmap &bitmap, std::span<const uint8_t> file)
{
    MemorySource source(file);
    return ReadInto(bitmap, source);
}

DibFault ReadBitmapFile(TBitmap &bitmap, const std::string &fileName)
{
    bitmap.SetSize(0, 0);
    const HFILE fd = _lopen(fileName.c_str(), OF_READ | OF_SHARE_DENY_NONE);
    if (fd == HFILE_ERROR)
        return DibFault::CannotOpen;
    struct Closer {
        HFILE fd;
        ~Closer() { _lclose(fd); }
    } closer{fd};
    uint64_t size = 0;
    if (!GetOpenFileSize(fd, size))
        return DibFault::CannotOpen;
    FileSource source(fd, size);
    return ReadInto(bitmap, source);
}

void LoadBitmapBytes(TBitmap &bitmap, std::span<const uint8_t> file)
{
    if (const DibFault fault = ReadBitmapBytes(bitmap, file); fault != DibFault::None)
        RaiseFault(fault, std::string());
}

void LoadBitmapFile(TBitmap &bitmap, const std::string &fileName)
{
    if (const DibFault fault = ReadBitmapFile(bitmap, fileName); fault != DibFault::None)
        RaiseFault(fault, fileName);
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

bool WriteBitmapTo(const TBitmap &bitmap, int fd) { return WriteBitmap(bitmap, fd); }

void SaveBitmapFile(const TBitmap &bitmap, const std::string &fileName)
{
    ReplaceFile(fileName, [&bitmap](int fd) { return WriteBitmap(bitmap, fd); });
}

void TBitmap::LoadFromFile(const std::string &fileName) { LoadBitmapFile(*this, fileName); }

void TBitmap::SaveToFile(const std::string &fileName) const { SaveBitmapFile(*this, fileName); }
