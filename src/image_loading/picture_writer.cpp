#include "image_loading/picture_writer.h"

#include <cstring>
#include <utility>

#include "image_loading/spi_loader.h"
#include "platform/errors.h"
#include "platform/files.h"
#include "platform/memory_blocks.h"
#include "platform/replace_file.h"
#include "platform/text.h"
#include "raster/bmp.h"
#include "raster/pixel_rows.h"

std::vector<TWriter> Writers(const TSpiload &loader)
{
    std::vector<TWriter> writers;
    for (const TSpi_plugin *plugin = loader.FFirstPlugin; plugin; plugin = plugin->FNext)
        if (std::optional<TSaveFormat> format = plugin->SaveFormat())
            writers.push_back({std::move(*format), plugin});
    return writers;
}

const TSpi_plugin *WriterFor(const TSpiload &loader, const std::string &fileName)
{
    // A bitmap is the program's own kind and the first in its save dialog, so no module takes
    // it over, whatever patterns the module names.
    if (UpperCase(ExtractFileExt(fileName)) == ".BMP")
        return nullptr;
    const std::string path = ExtractFilePath(fileName);
    const std::string_view name = std::string_view(fileName).substr(path.size());
    for (const TWriter &writer : Writers(loader))
        for (const std::string &pattern : writer.Format.Patterns)
            if (MatchesWildcard(name, pattern))
                return writer.Plugin;
    return nullptr;
}

TEncodedFile::~TEncodedFile() { Release(); }

TEncodedFile::TEncodedFile(TEncodedFile &&other) noexcept { *this = std::move(other); }

TEncodedFile &TEncodedFile::operator=(TEncodedFile &&other) noexcept
{
    if (this != &other) {
        Release();
        block_ = std::exchange(other.block_, nullptr);
        data_ = std::exchange(other.data_, nullptr);
        size_ = std::exchange(other.size_, 0);
        result_ = other.result_;
    }
    return *this;
}

void TEncodedFile::Release()
{
    if (data_)
        GlobalUnlock(block_);
    GlobalFree(block_);
    block_ = nullptr;
    data_ = nullptr;
    size_ = 0;
}

TDibForEncoder DibForEncoder(const TBitmap &bitmap)
{
    TDibForEncoder dib;
    const int width = bitmap.Empty() ? 0 : bitmap.Width();
    const int height = bitmap.Empty() ? 0 : bitmap.Height();
    const size_t rowBytes = SpiDibRowBytes(static_cast<uint32_t>(width), 24);
    dib.Header.biSize = sizeof(SpiBitmapInfoHeader);
    dib.Header.biWidth = width;
    dib.Header.biHeight = height;
    dib.Header.biPlanes = 1;
    dib.Header.biBitCount = 24;
    dib.Header.biCompression = SPI_BI_RGB;
    // The program's limits keep a picture's rows well inside 32 bits.
    dib.Header.biSizeImage = static_cast<uint32_t>(rowBytes * static_cast<size_t>(height));
    // Padding bytes are zero, as in a bitmap file, so an encoder that reads them sees no noise.
    dib.Rows.assign(rowBytes * static_cast<size_t>(height), 0);
    for (int y = 0; y < height; ++y)
        PixelsToBgr24(bitmap.ScanLine(height - 1 - y), dib.Rows.data() + rowBytes * static_cast<size_t>(y),
                      static_cast<size_t>(width));
    return dib;
}

TEncodedFile EncodePicture(const TSpi_plugin &plugin, const TBitmap &bitmap)
{
    TEncodedFile file;
    if (!plugin.EncodePicture)
        return file;
    const TDibForEncoder dib = DibForEncoder(bitmap);
    HGLOBAL block = nullptr;
    file.result_ = plugin.EncodePicture(&dib.Header, dib.Rows.data(), dib.Rows.size(), 0, &block);
    // Whatever came back as the module's block is the program's to free, even when the module
    // reported failure after having made it; a handle that is no block of the module's is left
    // untouched and fails the save.
    const bool taken = AdoptBlock(block);
    file.block_ = taken ? block : nullptr;
    if (file.result_ != SPI_OK || !taken)
        return file;
    // A block of no bytes is no file of any kind: writing it would replace the user's picture
    // with nothing, so it counts as a failed encoding.
    const size_t size = GlobalSize(block);
    const void *data = size > 0 ? GlobalLock(block) : nullptr;
    if (data) {
        file.data_ = static_cast<const uint8_t *>(data);
        file.size_ = size;
    }
    return file;
}

void SavePictureFile(const TSpiload &loader, const TBitmap &bitmap, const std::string &fileName)
{
    const TSpi_plugin *writer = WriterFor(loader, fileName);
    if (!writer) {
        SaveBitmapFile(bitmap, fileName);
        return;
    }
    // The whole file is made before the old one is touched, so a module that fails leaves it
    // exactly as it was. Its failure is reported as a bitmap write that falls short is: to the
    // user both are a save that could not be written.
    const TEncodedFile file = EncodePicture(*writer, bitmap);
    if (!file.Valid())
        RaiseWriteError();
    ReplaceFile(fileName, [&file](int fd) { return WriteAll(fd, file.Data(), file.Size()); });
}
