// One image plug-in module: the loaded shared object and its entry points.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "api/ketto_spi.h"
#include "image_loading/module_reading.h"
#include "platform/dynamic_loader.h"
#include "platform/files.h"

class TDecoderClient;

// One entry point of a module, called as a function pointer is: either the module's own
// function in this process, or a call that the decoder helper makes on the program's behalf.
// It converts to bool, and compares equal to nullptr, when the module lacks the export.
template <typename Proc>
class TSpiEntry;

template <typename R, typename... Args>
class TSpiEntry<R (*)(Args...)> {
public:
    using Proc = R (*)(Args...);
    TSpiEntry() = default;
    TSpiEntry &operator=(Proc proc)
    {
        FLocal = proc;
        FRemote = nullptr;
        return *this;
    }
    TSpiEntry &operator=(std::nullptr_t)
    {
        FLocal = nullptr;
        FRemote = nullptr;
        return *this;
    }
    TSpiEntry &operator=(std::function<R(Args...)> remote)
    {
        FLocal = nullptr;
        FRemote = std::move(remote);
        return *this;
    }
    explicit operator bool() const { return FLocal || FRemote; }
    bool operator==(std::nullptr_t) const { return !*this; }
    R operator()(Args... args) const { return FLocal ? FLocal(args...) : FRemote(args...); }

private:
    Proc FLocal = nullptr;
    std::function<R(Args...)> FRemote;
};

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
    // Stands for the module at index of the decoder helper's list instead, whose pictures are
    // read there (TDecoderClient::Load); only the lists and EncodePicture are bound, as calls
    // that run in the helper. FModule stays null: nothing is loaded here.
    void Attach(TDecoderClient &client, uint32_t index);

    // The file-name patterns the module names through its optional GetFilePatterns export, in
    // its order; none when it lacks the export. Patterns that a file list or a dialog filter
    // could not hold (empty, with spaces, "/" or parentheses) are left out.
    std::vector<std::string> FilePatterns() const;
    // The kind the module writes, named through its optional GetSaveFormat export; none when it
    // cannot write (it lacks GetSaveFormat or EncodePicture), or when its answer names no kind a
    // dialog filter could show or no usable pattern. Patterns follow FilePatterns's rules.
    std::optional<TSaveFormat> SaveFormat() const;

    uint32_t FLastError = 0;
    // The module promised, through its optional GetModuleFeatures export, to read a picture in
    // memory as it reads the file (SPI_FEATURE_MEMORY_INPUT), so a file may be read once for it.
    bool FMemoryInput = false;
    HMODULE FModule = nullptr;
    // The module's own entry points, when it is loaded in this process.
    TModuleEntries FEntries;
    TSpi_plugin *FNext = nullptr;
    TSpiEntry<SpiIsSupportedProc> IsSupported;
    TSpiEntry<SpiGetPictureInfoProc> GetPictureInfo;
    TSpiEntry<SpiGetPictureProc> GetPicture;
    TSpiEntry<SpiGetFilePatternsProc> GetFilePatterns;
    // Optional: the picture with its transparency, called instead of GetPicture when present.
    TSpiEntry<SpiGetPictureAlphaProc> GetPictureAlpha;
    // Optional, and bound only together: a module with one but not the other writes nothing,
    // since a kind it names could not be written, and a writer without a name is never chosen.
    TSpiEntry<SpiGetSaveFormatProc> GetSaveFormat;
    TSpiEntry<SpiEncodePictureProc> EncodePicture;
};
