#include "image_loading/spi_loader.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "api/ketto_limits.h"
#include "platform/memory.h"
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

// The two blocks GetPicture hands over. They are unlocked and freed however the transfer ends,
// including when the plug-in reports failure after having made them.
struct PictureBlocks {
    HGLOBAL info = nullptr;
    HGLOBAL bits = nullptr;
    void *infoAddress = nullptr;
    void *bitsAddress = nullptr;

    PictureBlocks() = default;
    PictureBlocks(const PictureBlocks &) = delete;
    PictureBlocks &operator=(const PictureBlocks &) = delete;
    ~PictureBlocks()
    {
        if (bitsAddress)
            GlobalUnlock(bits);
        if (infoAddress)
            GlobalUnlock(info);
        GlobalFree(bits);
        GlobalFree(info);
    }
};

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
    // Anything a band could not describe is read whole, and refused whole as before.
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
    const std::string name = fileName ? fileName : "";
    const std::string ext = UpperCase(ExtractFileExt(name));
    size_t length = std::min(ext.size(), sizeof FExt - 1);
    // Cutting inside a multi-byte character would leave half of it behind.
    if (length < ext.size())
        while (length > 0 && (static_cast<unsigned char>(ext[length]) & 0xC0) == 0x80)
            --length;
    std::memcpy(FExt, ext.data(), length);
    FExt[length] = '\0';

    FFileName = name;
}

bool TSpiload::CheckSupported()
{
    FPlugin = nullptr;
    FBitmapByContent = false;
    if (IsNativeKind(FExt))
        return true;
    // One descriptor serves every plug-in: opening the file afresh for each would cost more
    // than most of them spend looking at it. Each is still handed it at offset 0.
    const HFILE file = _lopen(FFileName.c_str(), OF_READ | OF_SHARE_DENY_NONE);
    // A file that cannot be opened cannot be read by anyone, so no plug-in is asked.
    if (file == HFILE_ERROR)
        return false;
    // A module in the decoder helper is asked there, where the helper sets the position back
    // before each module itself, so only a module in this process needs it set here.
    for (TSpi_plugin *plugin = FFirstPlugin; plugin && !FPlugin; plugin = plugin->FNext) {
        if (plugin != FFirstPlugin && plugin->FModule && _llseek(file, 0, FILE_BEGIN) != 0)
            break;
        if (plugin->IsSupported(FFileName.c_str(), file) != 0)
            FPlugin = plugin;
    }
    if (!FPlugin) {
        char magic[2] = {};
        FBitmapByContent = ReadFileAt(file, magic, sizeof magic, 0) == 2 && magic[0] == 'B' && magic[1] == 'M';
    }
    _lclose(file);
    return FPlugin != nullptr || FBitmapByContent;
}

bool TSpiload::LoadBitmap()
{
    FBitmap = std::make_unique<TBitmap>();

    if (IsNativeKind(FExt)) {
        FBitmap->LoadFromFile(FFileName);
        if (!FBitmap->Empty())
            return true;
    }
    // A module in the decoder helper gets the file's bytes from the helper, which reads them once
    // from the descriptor the module was asked about; one in this process from here.
    if (FPlugin && FPlugin->FModule && FPlugin->FMemoryInput)
        return LoadFileThroughMemory();
    if (FPlugin)
        return LoadThroughPlugin(FFileName.c_str(), 0, SPI_INPUT_FILE);
    if (FBitmapByContent)
        return ReadBitmapFile(*FBitmap, FFileName) == DibFault::None && !FBitmap->Empty();
    return false;
}

bool TSpiload::LoadFromMemory(std::span<const uint8_t> bytes)
{
    TakeFileName("");
    FPlugin = nullptr;
    FBitmapByContent = false;
    FBitmap = std::make_unique<TBitmap>();
    // An empty picture is no picture, as for a file.
    if (ReadBitmapBytes(*FBitmap, bytes) == DibFault::None && !FBitmap->Empty())
        return true;
    if (!FFirstPlugin || bytes.empty())
        return false;
    // IsSupported reads a descriptor, so the bytes are offered as an unnamed file; the picture
    // itself is then decoded from memory, without another copy.
    const HFILE file = MemoryFile(bytes.data(), bytes.size());
    if (file == HFILE_ERROR)
        return false;
    for (TSpi_plugin *plugin = FFirstPlugin; plugin && !FPlugin; plugin = plugin->FNext) {
        if (plugin->FModule && _llseek(file, 0, FILE_BEGIN) != 0)
            break;
        if (plugin->IsSupported("", file) != 0)
            FPlugin = plugin;
    }
    _lclose(file);
    if (!FPlugin)
        return false;
    return LoadThroughPlugin(reinterpret_cast<const char *>(bytes.data()),
                             static_cast<intptr_t>(bytes.size()), SPI_INPUT_MEMORY);
}

bool TSpiload::LoadFileThroughMemory()
{
    const HFILE file = _lopen(FFileName.c_str(), OF_READ | OF_SHARE_DENY_NONE);
    if (file == HFILE_ERROR) {
        FLastError = GetLastError();
        return false;
    }
    const TFileBytes::TResult read = FFileBytes.ReadFrom(file, MostFileBytesInMemory());
    if (read != TFileBytes::Read)
        FLastError = GetLastError();
    _lclose(file);
    // Both calls get the same bytes, so a file that changes meanwhile cannot give a record of one
    // picture and the pixels of another. A file that cannot be had whole is a failed load, never
    // a second try by name.
    const bool loaded = read == TFileBytes::Read &&
                        LoadThroughPlugin(reinterpret_cast<const char *>(FFileBytes.Data()),
                                          static_cast<intptr_t>(FFileBytes.Size()), SPI_INPUT_MEMORY);
    FFileBytes.Trim(size_t(32) << 20);
    return loaded;
}

TSpiload::TDecoded TSpiload::Decoded() const
{
    // A native kind never has FPlugin set, so FPlugin tells which way the picture came.
    return {*FBitmap, FPlugin, FColorDepth};
}

void TSpiload::Restore(const char *fileName, const TDecoded &picture)
{
    TakeFileName(fileName);
    FPlugin = picture.Plugin;
    FBitmap = std::make_unique<TBitmap>(picture.Bitmap);
    // Only the plug-in step records a colour depth; a native picture leaves it as it was.
    if (picture.Plugin)
        FColorDepth = picture.ColorDepth;
}

bool TSpiload::LoadThroughPlugin(const char *path, intptr_t offset, uint32_t flags)
{
    SpiPictureInfo info{};
    const int32_t infoResult = FPlugin->GetPictureInfo(path, offset, flags, &info);
    // The text information is never read; a module that failed may still have made it.
    if (AdoptBlock(info.hInfo))
        GlobalFree(info.hInfo);
    if (infoResult != SPI_OK)
        return false;
    FColorDepth = info.colorDepth;
    // The record's size is checked before the bitmap takes it, so a lying module cannot make
    // the program allocate beyond its limits.
    if (!KettoSizeAllowed(info.width, info.height))
        return false;
    // Every row is written by SetDIBits below, so the new pixels need no whitening first.
    FBitmap->Allocate(info.width, info.height);

    // A module that can hand over transparency is asked for it; only its answer is read for
    // alpha, since a 32-bit picture from GetPicture has always meant an ignored fourth byte.
    const auto getPicture = FPlugin->GetPictureAlpha ? FPlugin->GetPictureAlpha : FPlugin->GetPicture;
    const DibAlpha alpha = FPlugin->GetPictureAlpha ? DibAlpha::Straight : DibAlpha::Ignored;
    PictureBlocks blocks;
    const int32_t pictureResult = getPicture(path, offset, flags, &blocks.info, &blocks.bits, nullptr, 0);
    // Only what the program takes as blocks is ever freed: a handle that is no block of the
    // module's, or the same block handed over twice, is left as it is and fails the load.
    const bool infoTaken = AdoptBlock(blocks.info);
    const bool bitsTaken = AdoptBlock(blocks.bits);
    if (pictureResult != SPI_OK)
        return false;
    if (!infoTaken || !bitsTaken) {
        FLastError = EINVAL;
        return false;
    }
    blocks.bitsAddress = GlobalLock(blocks.bits);
    blocks.infoAddress = GlobalLock(blocks.info);
    // SetDIBits is given each block's true size, so a BITMAPINFO that claims more rows or
    // colours than its blocks hold, or another picture size than the record's, is refused
    // instead of being read beyond its block.
    if (blocks.bitsAddress && blocks.infoAddress &&
        ReadPixelBlock(*FBitmap, static_cast<unsigned>(info.height), blocks.bitsAddress, GlobalSize(blocks.bits),
                       blocks.infoAddress, GlobalSize(blocks.info), alpha))
        return true;
    // The blocks do not describe the picture the record announced.
    FLastError = EINVAL;
    return false;
}
