// A decoded picture as a value, and what loading one answers.
//
// A picture is made once by a load and never written afterwards, so that the picture cache,
// the stamping code, the outline and the staging image can all hold the same one without
// copying it and without one of them changing what the others see.
#pragma once

#include <cstdint>
#include <exception>
#include <memory>
#include <string>

#include "platform/file_identity.h"
#include "raster/bitmap.h"

class TSpi_plugin;

struct TPicture {
    // The pixels, with straight alpha when Bitmap.HasAlpha().
    TBitmap Bitmap;
    // The module that decoded it, or null for the native reader.
    TSpi_plugin *Plugin = nullptr;
    // The colour depth its module's information record announced; 0 for a native picture.
    int32_t ColorDepth = 0;
    // The file it came from, as it was just before it was read: empty for a picture that came
    // from memory, and an unknown identity when the file could not be examined.
    std::string FileName;
    bool Identified = false;
    TFileIdentity Identity;
};
using TPictureRef = std::shared_ptr<const TPicture>;

enum class TLoadFault {
    None,        // the picture is there
    NoReader,    // no reader takes the input, or the file cannot be opened
    Failed,      // a reader took it but delivered no picture
    NativeError, // the native bitmap reader raised an error, kept in Error
};

struct TLoadResult {
    TPictureRef Picture;
    TLoadFault Fault = TLoadFault::NoReader;
    // The module that took the input, also when its decoding then failed.
    TSpi_plugin *Plugin = nullptr;
    // No module took the input, but it begins as a Windows bitmap does.
    bool ByContent = false;
    // The module gave its information record: its colour depth, and the size it announced,
    // when that was within the program's limits (0 otherwise).
    bool RecordRead = false;
    int32_t ColorDepth = 0;
    int32_t RecordWidth = 0, RecordHeight = 0;
    // The system's error code for a read that failed, when one is known; 0 otherwise.
    uint32_t ErrorCode = 0;
    // The native reader's error, raised again by RaiseNativeError.
    std::exception_ptr Error;

    bool Accepted() const { return Fault != TLoadFault::NoReader; }
    void RaiseNativeError() const
    {
        if (Error)
            std::rethrow_exception(Error);
    }
};
