#include "raster/shaped_picture_cache.h"

#include <utility>

namespace {

size_t PixelBytes(const TBitmap &picture) { return size_t(picture.Width()) * size_t(picture.Height()) * 4; }

// The file's name, the shape and the way of making ready, which an entry is kept under.
std::string EntryKey(const std::string &fileName, const TStampShape &shape, int preparation)
{
    std::string key = fileName;
    key += '\0';
    for (const int part : {shape.Percent, shape.Angle, int(shape.Mirror), int(shape.Flip), preparation}) {
        key += std::to_string(part);
        key += ',';
    }
    return key;
}

} // namespace

const TBitmap *TShapedPictureCache::Find(const std::string &fileName, const TBitmap &decoded,
                                         const TStampShape &shape, int preparation)
{
    const TEntry *entry = entries_.Find(EntryKey(fileName, shape, preparation));
    if (entry && entry->Decoded.SharesPixelsWith(decoded)) {
        ++Hits;
        return &entry->Shaped;
    }
    ++Misses;
    return nullptr;
}

const TBitmap &TShapedPictureCache::Keep(const std::string &fileName, const TBitmap &decoded,
                                         const TStampShape &shape, int preparation, TBitmap &&shaped)
{
    // The decoded picture is counted too: the entry keeps its memory alive after the
    // decoded-picture cache may have let it go.
    const size_t bytes = PixelBytes(shaped) + PixelBytes(decoded);
    if (bytes > entries_.Budget()) {
        uncached_ = std::move(shaped);
        return uncached_;
    }
    return entries_.Keep(EntryKey(fileName, shape, preparation), {decoded, std::move(shaped)}, bytes)->Shaped;
}

void TShapedPictureCache::Clear()
{
    entries_.Clear();
    uncached_ = TBitmap();
}
