// The image loader: decides who can read a picture file and decodes it.
//
// Windows bitmap files (and the kinds that share their reader) are read natively; every other
// file goes to the first plug-in module, in the order the modules were found, that accepts it,
// and a file that no module accepts but that begins as a Windows bitmap does is read natively
// too, so that a bitmap saved under another name still opens.
// Load answers with the picture or the reason there is none. SetFile, LoadBitmap and FBitmap
// keep the current file's picture on top of it; they raise no errors of their own, answer true
// or false and keep platform error codes in FLastError, and only the native reader's errors
// pass through LoadBitmap.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "image_loading/decoder_client.h"
#include "image_loading/picture.h"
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

    // Reads a picture file: natively for a native kind by name; otherwise through the first
    // module, in list order, that accepts it (in the decoder helper, or in this process when
    // the modules run here); and a file that no module accepts but that begins as a Windows
    // bitmap natively too. The loader's current file and FBitmap stay as they are. seen, when
    // given, is the file's identity as the caller saw it just before, which the picture keeps.
    TLoadResult Load(const std::string &fileName, const TFileIdentity *seen = nullptr);
    // The same for a whole picture file held in memory, such as the clipboard's: a Windows
    // bitmap natively, anything else through the first module that accepts it, asked in memory
    // mode.
    TLoadResult LoadBytes(std::span<const uint8_t> bytes);

    // Makes fileName the current file and reads it (Load). True when it is of a native kind, a
    // plug-in accepts it, or its content begins as a Windows bitmap.
    bool SetFile(const char *fileName);
    bool CheckSupported();
    // Puts the current file's picture into a new FBitmap: the one SetFile read, or, asked again,
    // a fresh read. True only when FBitmap holds the picture. A picture from a module that hands
    // over transparency keeps it (FBitmap->HasAlpha()). The native reader's errors pass through.
    bool LoadBitmap();
    // Reads a whole picture file held in memory (LoadBytes) into a new FBitmap as LoadBitmap
    // does. There is no current file afterwards.
    bool LoadFromMemory(std::span<const uint8_t> bytes);

    // Changes whenever a plug-in list is made, in this loader or any other, so that a kept
    // picture's plug-in can be known to be still loaded.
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
    // Reads the input through the plug-ins: a file named by name and open at fd, or, with an
    // empty name, the picture in bytes (fd then a descriptor of a sealed copy of it, for the
    // modules in this process).
    TLoadResult ReadThroughPlugins(const std::string &name, int fd, std::span<const uint8_t> bytes,
                                   const TFileIdentity *seen);
    // Takes a read's outcome as the current file's picture.
    bool TakeCurrent(TLoadResult result);

    uint64_t FPluginGeneration = 0;
    std::unique_ptr<TDecoderClient> FDecoder;
    // What SetFile read of the current file, until LoadBitmap takes it.
    TLoadResult FCurrent;
    bool FCurrentUntaken = false;
    // A file's bytes, for a module in this process that reads them from memory; kept for the
    // next file.
    TFileBytes FFileBytes;
};

extern TSpiload SpiLoader;
