#include "image_loading/spi_loader.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>
#include <vector>

#include "api/ketto_limits.h"
#include "image_loading/module_reading.h"
#include "platform/memory.h"
#include "platform/memory_blocks.h"
#include "platform/text.h"
#include "raster/bmp.h"
#include "raster/dib.h"

TSpiload SpiLoader;

namespace {

bool IsNativeKind(const char *ext)
{
    return std::strcmp(ext, ".BMP") == 0 || std::strcmp(ext, ".ICO") == 0 ||
           std::strcmp(ext, ".WMF") == 0 || std::strcmp(ext, ".EMF") == 0;
}

std::string JoinPath(const std::string &dir, const std::string &name)
{
    return dir.back() == '/' ? dir + name : dir + "/" + name;
}

// The upper-cased extension of a file name with its ".", cut to at most the given length at a
// character boundary; cut, it can never equal a native kind.
std::string UpperExtension(const std::string &name, size_t longest)
{
    const std::string ext = UpperCase(ExtractFileExt(name));
    size_t length = std::min(ext.size(), longest);
    // Cutting inside a multi-byte character would leave half of it behind.
    if (length < ext.size())
        while (length > 0 && (static_cast<unsigned char>(ext[length]) & 0xC0) == 0x80)
            --length;
    return ext.substr(0, length);
}

// Reads the pixel block into the bitmap. A large picture is read a band of rows at a time from
// the block's end, and each band's pages go back to the system once read, so that the block and
// the bitmap together hold little more than one picture at any moment instead of two (a pasted
// screenshot of 16384 pixels square would otherwise need 2 GiB). That holds for a block in the
// decoder helper's shared arena too, whose pages are given back to the shared memory itself.
// Smaller blocks are read in one pass and left whole, so that the heap and the arena keep their
// pages for the next stamp.
bool ReadPixelBlock(TBitmap &bitmap, unsigned height, void *bits, size_t bitsSize, const void *info,
                    size_t infoSize, DibAlpha alpha)
{
    constexpr size_t kBandedFrom = size_t(16) << 20, kBand = size_t(4) << 20;
    SpiBitmapInfoHeader header;
    size_t row = 0;
    if (bitsSize >= kBandedFrom && infoSize >= sizeof header && height > 0) {
        std::memcpy(&header, info, sizeof header);
        if (header.biWidth > 0)
            row = SpiDibRowBytes(static_cast<uint32_t>(header.biWidth), header.biBitCount);
    }
    // Anything a band could not describe is read whole, and refused whole.
    if (row == 0 || row > bitsSize / height)
        return SetDIBits(bitmap, 0, height, bits, bitsSize, info, infoSize, alpha) != 0;
    const unsigned band = static_cast<unsigned>(std::max<size_t>(1, kBand / row));
    auto *rows = static_cast<uint8_t *>(bits);
    size_t kept = bitsSize;
    for (unsigned end = height; end > 0;) {
        const unsigned first = end > band ? end - band : 0;
        const size_t offset = size_t(first) * row;
        if (SetDIBits(bitmap, first, end - first, rows + offset, bitsSize - offset, info, infoSize, alpha) == 0)
            return false;
        ReleasePages(rows + offset, kept - offset);
        kept = offset;
        end = first;
    }
    return true;
}

// The picture a module's blocks describe, at the size its record announced. SetDIBits is given
// each block's true size, so a BITMAPINFO that claims more rows or colours than its blocks
// hold, or another picture size than the record's, is refused instead of being read beyond
// its block.
std::shared_ptr<TPicture> PictureFromBlocks(const SpiPictureInfo &record, const void *info, size_t infoSize,
                                            void *bits, size_t bitsSize, bool alpha)
{
    auto picture = std::make_shared<TPicture>();
    // Every row is written by SetDIBits, so the new pixels need no whitening first.
    picture->Bitmap.Allocate(record.width, record.height);
    if (!info || !bits ||
        !ReadPixelBlock(picture->Bitmap, static_cast<unsigned>(record.height), bits, bitsSize, info, infoSize,
                        alpha ? DibAlpha::Straight : DibAlpha::Ignored))
        return nullptr;
    return picture;
}

// Names the file a picture came from, as it was when the caller saw it.
void Describe(TPicture &picture, const std::string &fileName, const TFileIdentity *seen)
{
    picture.FileName = fileName;
    picture.Identified = seen != nullptr;
    if (seen)
        picture.Identity = *seen;
}

// Takes a read's progress into the result: which module took it and what its record said.
void TakeProgress(TLoadResult &result, TSpi_plugin *taker, const TReadProgress &read)
{
    result.Plugin = taker;
    result.Fault = TLoadFault::Failed;
    result.ErrorCode = read.Error;
    if (!read.InfoRead)
        return;
    result.RecordRead = true;
    result.ColorDepth = read.Record.colorDepth;
    if (KettoSizeAllowed(read.Record.width, read.Record.height)) {
        result.RecordWidth = read.Record.width;
        result.RecordHeight = read.Record.height;
    }
}

// Takes the picture a module's blocks gave into the result, or, when the blocks did not describe
// the picture the record announced, says so.
void TakePicture(TLoadResult &result, std::shared_ptr<TPicture> picture, const std::string &fileName,
                 const TFileIdentity *seen)
{
    if (!picture) {
        result.ErrorCode = EINVAL;
        return;
    }
    picture->Plugin = result.Plugin;
    picture->ColorDepth = result.ColorDepth;
    Describe(*picture, fileName, seen);
    result.Fault = TLoadFault::None;
    result.Picture = std::move(picture);
}

} // namespace

TSpiload::~TSpiload()
{
    FBitmap.reset();
    UnloadPlugins();
}

void TSpiload::UnloadPlugins()
{
    // Counted across all loaders, so a generation number is never met again by another list;
    // loaders on other threads count too.
    static std::atomic<uint64_t> generations = 0;
    FPluginGeneration = ++generations;
    FPlugin = nullptr;
    while (FFirstPlugin) {
        TSpi_plugin *next = FFirstPlugin->FNext;
        delete FFirstPlugin;
        FFirstPlugin = next;
    }
    // The plug-ins above called into it, so it goes after them.
    FDecoder.reset();
}

void TSpiload::LoadPlugins(const char *dir)
{
    UnloadPlugins();
    FPluginDir = dir ? dir : "";
    // An empty directory would mean the working directory, and plug-ins are only ever taken
    // from the program's own folder.
    if (FPluginDir.empty())
        return;

    TSpi_plugin *tail = nullptr;
    for (const std::string &name : FindFiles(FPluginDir, "*.spi")) {
        auto plugin = std::make_unique<TSpi_plugin>();
        if (!plugin->Load(JoinPath(FPluginDir, name).c_str()))
            continue;
        TSpi_plugin *added = plugin.release();
        if (tail)
            tail->FNext = added;
        else
            FFirstPlugin = added;
        tail = added;
    }
}

void TSpiload::LoadPlugins(const char *dir, const std::string &helper, bool inProcessIfNoHelper)
{
    UnloadPlugins();
    FPluginDir = dir ? dir : "";
    if (FPluginDir.empty())
        return;
    auto decoder = std::make_unique<TDecoderClient>();
    if (!decoder->Start(helper, FPluginDir)) {
        if (!inProcessIfNoHelper)
            return;
        static bool told = false;
        if (!told)
            std::fprintf(stderr, "ketto: the decoder helper %s cannot be started (%s); the plug-ins "
                                 "run inside the program\n", helper.c_str(), std::strerror(int(GetLastError())));
        told = true;
        LoadPlugins(dir);
        return;
    }
    FDecoder = std::move(decoder);
    TSpi_plugin *tail = nullptr;
    for (uint32_t index = 0; index < FDecoder->Modules().size(); ++index) {
        auto *added = new TSpi_plugin;
        added->Attach(*FDecoder, index);
        if (tail)
            tail->FNext = added;
        else
            FFirstPlugin = added;
        tail = added;
    }
}

bool TSpiload::SetFile(const char *fileName)
{
    TakeFileName(fileName);
    return CheckSupported();
}

void TSpiload::TakeFileName(const char *fileName)
{
    FFileName = fileName ? fileName : "";
    const std::string ext = UpperExtension(FFileName, sizeof FExt - 1);
    std::memcpy(FExt, ext.data(), ext.size());
    FExt[ext.size()] = '\0';
}

bool TSpiload::CheckSupported()
{
    FCurrent = Load(FFileName);
    FCurrentUntaken = true;
    FPlugin = FCurrent.Plugin;
    FBitmapByContent = FCurrent.ByContent;
    return FCurrent.Accepted();
}

bool TSpiload::TakeCurrent(TLoadResult result)
{
    FBitmap = std::make_unique<TBitmap>();
    FPlugin = result.Plugin;
    result.RaiseNativeError();
    // Only a module's record gives a colour depth; otherwise it stays as it was.
    if (result.RecordRead)
        FColorDepth = result.ColorDepth;
    if (result.Picture) {
        *FBitmap = result.Picture->Bitmap;
        return true;
    }
    if (result.ErrorCode)
        FLastError = result.ErrorCode;
    // A module whose picture did not arrive leaves the bitmap at the size its record announced.
    if (result.RecordWidth > 0 && result.RecordHeight > 0)
        FBitmap->Allocate(result.RecordWidth, result.RecordHeight);
    return false;
}

bool TSpiload::LoadBitmap()
{
    // A second LoadBitmap of the same file reads it again, as the first did.
    if (!FCurrentUntaken)
        FCurrent = Load(FFileName);
    FCurrentUntaken = false;
    return TakeCurrent(std::exchange(FCurrent, {}));
}

bool TSpiload::LoadFromMemory(std::span<const uint8_t> bytes)
{
    TakeFileName("");
    FCurrent = {};
    FCurrentUntaken = false;
    FBitmapByContent = false;
    return TakeCurrent(LoadBytes(bytes));
}

TLoadResult TSpiload::Load(const std::string &fileName, const TFileIdentity *seen)
{
    TLoadResult result;
    if (IsNativeKind(UpperExtension(fileName, sizeof FExt - 1).c_str())) {
        // A native kind is the native reader's alone, and an empty picture is no picture.
        result.Fault = TLoadFault::Failed;
        auto picture = std::make_shared<TPicture>();
        try {
            picture->Bitmap.LoadFromFile(fileName);
        } catch (...) {
            result.Fault = TLoadFault::NativeError;
            result.Error = std::current_exception();
            return result;
        }
        if (!picture->Bitmap.Empty()) {
            Describe(*picture, fileName, seen);
            result.Fault = TLoadFault::None;
            result.Picture = std::move(picture);
        }
    } else {
        const HFILE file = _lopen(fileName.c_str(), OF_READ | OF_SHARE_DENY_NONE);
        // A file that cannot be opened cannot be read by anyone, so no plug-in is asked.
        if (file == HFILE_ERROR)
            return result;
        result = ReadThroughPlugins(fileName, file, {}, seen);
        if (!result.Accepted()) {
            char magic[2] = {};
            result.ByContent = ReadFileAt(file, magic, sizeof magic, 0) == 2 && magic[0] == 'B' && magic[1] == 'M';
        }
        _lclose(file);
        if (result.ByContent) {
            // Such a file that then does not read is refused quietly, as a file that no reader
            // accepts is, rather than with the bitmap reader's error.
            result.Fault = TLoadFault::Failed;
            auto picture = std::make_shared<TPicture>();
            if (ReadBitmapFile(picture->Bitmap, fileName) == DibFault::None && !picture->Bitmap.Empty()) {
                Describe(*picture, fileName, seen);
                result.Fault = TLoadFault::None;
                result.Picture = std::move(picture);
            }
        }
    }
    return result;
}

TLoadResult TSpiload::LoadBytes(std::span<const uint8_t> bytes)
{
    TLoadResult result;
    auto picture = std::make_shared<TPicture>();
    // An empty picture is no picture, as for a file.
    if (ReadBitmapBytes(picture->Bitmap, bytes) == DibFault::None && !picture->Bitmap.Empty()) {
        result.Fault = TLoadFault::None;
        result.Picture = std::move(picture);
        return result;
    }
    if (!FFirstPlugin || bytes.empty())
        return result;
    if (FDecoder)
        return ReadThroughPlugins(std::string(), -1, bytes, nullptr);
    // IsSupported reads a descriptor, so the bytes are offered as an unnamed file; the picture
    // itself is then decoded from memory, without another copy.
    const HFILE file = MemoryFile(bytes.data(), bytes.size());
    if (file == HFILE_ERROR)
        return result;
    result = ReadThroughPlugins(std::string(), file, bytes, nullptr);
    _lclose(file);
    return result;
}

TLoadResult TSpiload::ReadThroughPlugins(const std::string &name, int fd, std::span<const uint8_t> bytes,
                                         const TFileIdentity *seen)
{
    TLoadResult result;
    std::vector<TSpi_plugin *> plugins;
    for (TSpi_plugin *plugin = FFirstPlugin; plugin; plugin = plugin->FNext)
        plugins.push_back(plugin);
    if (plugins.empty())
        return result;

    if (FDecoder) {
        TDecoderClient::TAnswer answer;
        if (!FDecoder->Load(name, fd, bytes, answer)) {
            // The helper did not live through it: the read failed, whoever would have taken it.
            result.Fault = TLoadFault::Failed;
            result.ErrorCode = GetLastError();
            return result;
        }
        if (answer.Taker < 0 || size_t(answer.Taker) >= plugins.size())
            return result;
        TakeProgress(result, plugins[size_t(answer.Taker)], answer);
        if (answer.Result == SPI_OK)
            TakePicture(result, PictureFromBlocks(answer.Record, answer.Info, answer.InfoSize, answer.Bits,
                                                  answer.BitsSize, answer.Alpha),
                        name, seen);
        return result;
    }

    std::vector<const TModuleEntries *> entries;
    for (const TSpi_plugin *plugin : plugins)
        entries.push_back(&plugin->FEntries);
    const TModuleInput input{name.c_str(), fd, bytes.data(), bytes.size()};
    const TModuleRead read = ReadThroughModules(entries, input, FFileBytes);
    FFileBytes.Trim(size_t(32) << 20);
    if (read.Taker < 0)
        return result;
    TakeProgress(result, plugins[size_t(read.Taker)], read);
    if (read.Result != SPI_OK)
        return result;
    void *bits = GlobalLock(read.Bits);
    void *info = GlobalLock(read.Info);
    TakePicture(result, PictureFromBlocks(read.Record, info, GlobalSize(read.Info), bits, GlobalSize(read.Bits), read.Alpha),
                name, seen);
    GlobalUnlock(read.Bits);
    GlobalUnlock(read.Info);
    GlobalFree(read.Bits);
    GlobalFree(read.Info);
    return result;
}
