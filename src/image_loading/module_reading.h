// The plug-in calls that read one picture, made the same way wherever the modules run: in the
// decoder helper, which makes them on the program's behalf, and in the program itself when the
// helper cannot be started. A module therefore sees the same calls in the same order in both:
// IsSupported on each module in turn until one accepts the input, then the accepting module's
// GetPictureInfo, then its GetPictureAlpha (or GetPicture, for a module without it).
//
// This file is compiled into the helper as well as the program, so it uses nothing above the
// platform floor.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "api/ketto_spi.h"
#include "platform/dynamic_loader.h"
#include "platform/files.h"
#include "platform/memory_blocks.h"

class TFileBytes;

// The entry points of one loaded module, as its exports give them; null where it lacks one.
struct TModuleEntries {
    SpiIsSupportedProc IsSupported = nullptr;
    SpiGetPictureInfoProc GetPictureInfo = nullptr;
    SpiGetPictureProc GetPicture = nullptr;
    SpiGetPictureAlphaProc GetPictureAlpha = nullptr;
    SpiGetFilePatternsProc GetFilePatterns = nullptr;
    // Bound only together: a kind a module names but cannot encode could never be written.
    SpiGetSaveFormatProc GetSaveFormat = nullptr;
    SpiEncodePictureProc EncodePicture = nullptr;
    // Bound only for a module that promised memory input, which IsSupportedBytes relies on.
    SpiIsSupportedBytesProc IsSupportedBytes = nullptr;
    // GetModuleFeatures promised SPI_FEATURE_MEMORY_INPUT.
    bool MemoryInput = false;

    // Binds the exports of a loaded module. True when it has IsSupported, GetPictureInfo and
    // GetPicture: reading always asks for the picture information before the picture, so a
    // module without one of them could accept files it never delivers.
    bool Bind(HMODULE module);
};

// Asks a list export (GetFilePatterns or GetSaveFormat) for its whole answer. The module says
// how long its list is, so one retry with a buffer of that size gets all of it; a list longer
// than any sensible one is cut rather than trusted. Empty when the module has no such export.
std::string AskModuleList(const std::function<int32_t(char *buffer, int32_t size)> &ask);

// What is to be read: a file, named by Path and open read-only at Fd, or a picture in memory
// (Path empty, the picture in Bytes and Size, and Fd a descriptor of a sealed copy of it, since
// IsSupported reads a descriptor). An Fd of -1 is input nobody can read, and no module is asked.
struct TModuleInput {
    const char *Path = "";
    int Fd = -1;
    const uint8_t *Bytes = nullptr;
    size_t Size = 0;
};

// How far a read got.
struct TReadProgress {
    // The index of the module that accepted the input, or -1 when none did.
    int Taker = -1;
    // The result of the last call made (or the reason no call was made): SPI_OK only with the
    // picture.
    int32_t Result = SPI_UNKNOWN_FORMAT;
    // GetPictureInfo's record, valid when InfoRead; its text handle never leaves the read.
    bool InfoRead = false;
    SpiPictureInfo Record{};
    // The picture came from GetPictureAlpha, so the fourth byte of a 32-bit pixel is alpha.
    bool Alpha = false;
    // The system's error code when the read failed for a reason of its own rather than the
    // module's: the file could not be read whole, or the module handed over handles that are no
    // blocks (EINVAL). 0 otherwise.
    uint32_t Error = 0;
};

// A read and, when it got all the way, the picture's BITMAPINFO and pixel blocks, taken as the
// program's own (AdoptBlock); the caller frees them.
struct TModuleRead : TReadProgress {
    HGLOBAL Info = nullptr;
    HGLOBAL Bits = nullptr;
};

// Reads the input through the modules in their order. A module that promised memory input gets
// a named file as its bytes, read once, whole, for both of its reading calls; a file that
// cannot be read whole fails with SPI_READ_ERROR or SPI_NO_MEMORY without the module being
// asked by name. A record announcing a picture beyond the program's limits fails with
// SPI_NO_MEMORY before the picture is asked for; otherwise beforePicture, when given, learns
// the record just before. fileBytes holds a file's bytes while it is read and is kept for the
// next read.
TModuleRead ReadThroughModules(const std::vector<const TModuleEntries *> &modules, const TModuleInput &input,
                               TFileBytes &fileBytes,
                               const std::function<void(const SpiPictureInfo &record)> &beforePicture = {});
