// The image loader: decides who can read a picture file and decodes it into FBitmap.
//
// Windows bitmap files (and the kinds that share their reader) are read natively; every other
// file goes to the first plug-in module, in the order the modules were found, that accepts it,
// and a file that no module accepts but that begins as a Windows bitmap does is read natively
// too, so that a bitmap saved under another name still opens.
// The loader raises no errors of its own: it answers true or false and keeps platform error
// codes in FLastError. Only the native reader's errors pass through LoadBitmap.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "image_loading/decoder_client.h"
#include "image_loading/spi_plugin.h"
#include "raster/bitmap.h"

class TSpiload {
public:
    TSpiload() = default;
    ~TSpiload();
    TSpiload(const TSpiload &) = delete;
    TSpiload &operator=(const TSpiload &) = delete;

    // Loads every module named "*.spi" (any letter case) in dir, in byte order of the names.
    // A second call unloads the modules of the first before it searches again.
    void LoadPlugins(const char *dir);
    // The same list, but the modules are loaded and called in the decoder helper at helper,
    // never in this process. Only when the helper cannot be started at all are they loaded
    // here as above, which is said once on standard error; without inProcessIfNoHelper the
    // loader then has no plug-ins instead. A loader on a thread of its own needs that, since
    // modules loaded in the process would be called on two threads at once.
    void LoadPlugins(const char *dir, const std::string &helper, bool inProcessIfNoHelper = true);
    // The helper the modules run in, or null when they run in this process.
    TDecoderClient *Decoder() const { return FDecoder.get(); }
    // Makes fileName the current file. True when it is of a native kind, a plug-in accepts it,
    // or its content begins as a Windows bitmap.
    bool SetFile(const char *fileName);
    bool CheckSupported();
    // Decodes the current file into a new FBitmap. True only when FBitmap holds the picture.
    // A picture from a module that hands over transparency keeps it (FBitmap->HasAlpha()).
    bool LoadBitmap();
    // Decodes a whole picture file held in memory, such as the clipboard's, into a new FBitmap
    // as LoadBitmap decodes a file: a Windows bitmap natively, anything else through the first
    // plug-in that accepts it, asked in memory mode. There is no current file afterwards.
    bool LoadFromMemory(std::span<const uint8_t> bytes);

    // What a successful LoadBitmap leaves behind, as the decoded-picture cache keeps it.
    struct TDecoded {
        TBitmap Bitmap;
        TSpi_plugin *Plugin = nullptr;
        int32_t ColorDepth = 0;
    };
    // Only valid right after LoadBitmap returned true.
    TDecoded Decoded() const;
    // Leaves the loader exactly as SetFile(fileName) and a successful LoadBitmap of the file that
    // gave this picture would, without asking a plug-in or reading the file. The picture's
    // plug-in must belong to the current list (see PluginGeneration).
    void Restore(const char *fileName, const TDecoded &picture);
    // Changes whenever a plug-in list is made, in this loader or any other, so that a kept
    // plug-in pointer can be known to be still loaded.
    uint64_t PluginGeneration() const { return FPluginGeneration; }

    std::string FPluginDir;
    std::string FFileName;
    // The upper-cased extension of FFileName with its ".". A longer extension than fits is kept
    // cut to at most 31 bytes, at a character boundary; cut, it can never equal a native kind.
    char FExt[32] = {};
    TSpi_plugin *FFirstPlugin = nullptr;
    TSpi_plugin *FPlugin = nullptr;
    // The current file is of no native kind by its name, no module accepts it, and it begins
    // as a Windows bitmap. Such a file that then does not read is refused quietly, as a file
    // that no reader accepts is, rather than with the bitmap reader's error.
    bool FBitmapByContent = false;
    std::unique_ptr<TBitmap> FBitmap;
    int32_t FColorDepth = 0;
    uint32_t FLastError = 0;

private:
    void TakeFileName(const char *fileName);
    void UnloadPlugins();

    uint64_t FPluginGeneration = 0;
    std::unique_ptr<TDecoderClient> FDecoder;
    bool LoadThroughPlugin(const char *path, intptr_t offset, uint32_t flags);
    bool LoadFileThroughMemory();

    // The current file's bytes, for a module in this process that reads them from memory; kept
    // for the next file.
    TFileBytes FFileBytes;
};

extern TSpiload SpiLoader;
