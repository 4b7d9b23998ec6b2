// One image plug-in module: the loaded shared object and its entry points.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/files.h"
#include "api/ketto_spi.h"

// A kind of picture file a module writes: the name its save dialog filter shows and the file
// names it is written under.
struct TSaveFormat {
    std::string Name;
    std::vector<std::string> Patterns;
};

class TSpi_plugin {
public:
    TSpi_plugin();
    // Unloads the module; the rest of the loader's list is the loader's to destroy.
    ~TSpi_plugin();
    TSpi_plugin(const TSpi_plugin &) = delete;
    TSpi_plugin &operator=(const TSpi_plugin &) = delete;

    // Loads the module at path and binds its entry points. True when it exports IsSupported,
    // GetPictureInfo and GetPicture. A module that loads but lacks one of them stays loaded
    // until this object is destroyed, and FLastError records why it was refused.
    bool Load(const char *path);

    // The file-name patterns the module names through its optional GetFilePatterns export, in
    // its order; none when it lacks the export. Patterns that a file list or a dialog filter
    // could not hold (empty, with spaces, "/" or parentheses) are left out.
    std::vector<std::string> FilePatterns() const;
    // The kind the module writes, named through its optional GetSaveFormat export; none when it
    // cannot write (it lacks GetSaveFormat or EncodePicture), or when its answer names no kind a
    // dialog filter could show or no usable pattern. Patterns follow FilePatterns's rules.
    std::optional<TSaveFormat> SaveFormat() const;

    uint32_t FLastError = 0;
    HMODULE FModule = nullptr;
    TSpi_plugin *FNext = nullptr;
    SpiIsSupportedProc IsSupported = nullptr;
    SpiGetPictureInfoProc GetPictureInfo = nullptr;
    SpiGetPictureProc GetPicture = nullptr;
    SpiGetFilePatternsProc GetFilePatterns = nullptr;
    // Optional: the picture with its transparency, called instead of GetPicture when present.
    SpiGetPictureAlphaProc GetPictureAlpha = nullptr;
    // Optional, and bound only together: a module with one but not the other writes nothing,
    // since a kind it names could not be written, and a writer without a name is never chosen.
    SpiGetSaveFormatProc GetSaveFormat = nullptr;
    SpiEncodePictureProc EncodePicture = nullptr;
};
