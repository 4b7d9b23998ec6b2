// Windows bitmap files: the reader and the writer.
//
// The pixels themselves are DIB rows, decoded by the same code as a plug-in's picture (dib.h).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "raster/bitmap.h"
#include "raster/dib.h"

// Reads a Windows bitmap file. A file of length 0 leaves the bitmap empty without an error.
// Throws EFOpenError (cannot open), EReadError (shorter than its 14-byte header),
// EInvalidGraphic (not "BM", an information header other than 12 or 40 bytes, or any other
// fault in the file) and EOutOfResources (a picture beyond the program's limits). On any error
// the bitmap is left empty.
void LoadBitmapFile(TBitmap &bitmap, const std::string &fileName);
void LoadBitmapBytes(TBitmap &bitmap, std::span<const uint8_t> file);

// The same readers answering why a file was refused instead of raising the user's error:
// DibFault::None for a picture or an empty file. The headers are judged before the picture is
// allocated, and a file is then decoded as it is read, a chunk at a time, so reading costs the
// picture's memory and a small buffer.
DibFault ReadBitmapFile(TBitmap &bitmap, const std::string &fileName);
DibFault ReadBitmapBytes(TBitmap &bitmap, std::span<const uint8_t> file);

// The file image of a bitmap: 14-byte file header, 40-byte information header, 24 bits per
// pixel, rows bottom-up padded to 4 bytes.
std::vector<uint8_t> EncodeBitmapFile(const TBitmap &bitmap);

// Writes the file image of EncodeBitmapFile to a descriptor, a batch of rows at a time, so that
// a large picture never needs its whole file image in memory. False when a write falls short.
bool WriteBitmapTo(const TBitmap &bitmap, int fd);

// Writes the bitmap as a Windows bitmap file through ReplaceFile (replace_file.h), so the old
// file is never destroyed on the way. Throws EFCreateError when the file cannot be created and
// EWriteError when writing falls short; the old file and no temporary file remain then.
void SaveBitmapFile(const TBitmap &bitmap, const std::string &fileName);
