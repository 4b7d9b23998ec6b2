// Saving the canvas in the kind of file its name asks for: a Windows bitmap natively, any kind a
// plug-in module writes through that module's encoder.
//
// A module only ever encodes into memory. The program writes the bytes itself, through the same
// durable replacement a bitmap goes through, so every kind is saved the same safe way.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "image_loading/spi_plugin.h"
#include "platform/memory_blocks.h"
#include "raster/bitmap.h"

class TSpiload;

// A kind some module writes, and the module that writes it.
struct TWriter {
    TSaveFormat Format;
    const TSpi_plugin *Plugin = nullptr;
};

// The kinds the loader's modules write, in the order the modules were found.
std::vector<TWriter> Writers(const TSpiload &loader);

// The module that writes a file of this name: the first, in module order, one of whose patterns
// the name without its folder matches, letter case ignored. Null for a name that ends in ".bmp"
// and for one that no module claims; such a file is written as a Windows bitmap.
const TSpi_plugin *WriterFor(const TSpiload &loader, const std::string &fileName);

// A whole file as a module's encoder made it, held in the module's own memory block, which is
// freed with this object.
class TEncodedFile {
public:
    TEncodedFile() = default;
    ~TEncodedFile();
    TEncodedFile(TEncodedFile &&other) noexcept;
    TEncodedFile &operator=(TEncodedFile &&other) noexcept;
    TEncodedFile(const TEncodedFile &) = delete;
    TEncodedFile &operator=(const TEncodedFile &) = delete;

    // False when the encoding failed: the module refused, or handed back no block, something
    // that is not a block, or an empty one.
    bool Valid() const { return data_ != nullptr; }
    const uint8_t *Data() const { return data_; }
    size_t Size() const { return size_; }
    // What EncodePicture answered (SPI_OK even when the block was no use).
    int32_t Result() const { return result_; }

private:
    friend TEncodedFile EncodePicture(const TSpi_plugin &plugin, const TBitmap &bitmap);
    void Release();

    HGLOBAL block_ = nullptr;
    const uint8_t *data_ = nullptr;
    size_t size_ = 0;
    int32_t result_ = SPI_INTERNAL_ERROR;
};

// Hands the picture to the module's encoder as a bottom-up 24-bit device-independent picture.
// Only the bytes of the block the module hands back are ever read.
TEncodedFile EncodePicture(const TSpi_plugin &plugin, const TBitmap &bitmap);

// The picture as the bottom-up 24-bit device-independent picture an encoder takes: its header,
// and its rows, each padded to a multiple of 4 bytes.
struct TDibForEncoder {
    SpiBitmapInfoHeader Header{};
    std::vector<uint8_t> Rows;
};
TDibForEncoder DibForEncoder(const TBitmap &bitmap);

// Writes the picture to fileName in the kind its name asks for (see WriterFor). The old file
// stays as it was on every failure: a failed encoding raises EWriteError before the file is
// touched, and the writing itself raises as SaveBitmapFile does (EFCreateError, EWriteError).
void SavePictureFile(const TSpiload &loader, const TBitmap &bitmap, const std::string &fileName);
