// Shaped stamps kept for stamping them again.
//
// A drag stamps the same few pictures in the same shape many times a second, and resampling
// each time would cost far more than drawing. A shaped picture is kept with the decoded picture
// it was made from: an entry serves a stamp only while the stamp's picture is that very decoded
// picture (the same pixel memory, as the decoded-picture cache hands it out again for the same
// unchanged file), under the same file name and shape, and made ready for shaping in the same
// way (a number the caller gives: with its key colour made transparent, for instance). A file
// that was changed decodes into new memory, so its old shapes are never used again and age out.
//
// The cache has a budget of its own, counting the shaped pixels and the decoded pixels each
// entry keeps alive, so it never pushes pictures out of the decoded-picture cache; entries are
// dropped least recently used first. A file has one entry for each shape and way of making
// ready: a newer decoded picture of it takes the place of the older one's.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "raster/bitmap.h"
#include "raster/lru_cache.h"
#include "raster/stamp_shape.h"

class TShapedPictureCache {
public:
    static constexpr size_t DefaultBudget = size_t(64) << 20;

    // The shaped picture kept for this decoded picture of this file in this shape, or null.
    const TBitmap *Find(const std::string &fileName, const TBitmap &decoded, const TStampShape &shape, int preparation);
    // Keeps a shaped picture, and gives the kept copy back. One that alone exceeds the budget is
    // not kept, and the caller's own is given back.
    const TBitmap &Keep(const std::string &fileName, const TBitmap &decoded, const TStampShape &shape, int preparation,
                        TBitmap &&shaped);

    void SetBudget(size_t bytes) { entries_.SetBudget(bytes); }
    size_t Used() const { return entries_.Used(); }
    size_t Count() const { return entries_.Count(); }
    void Clear();

    uint64_t Hits = 0;
    uint64_t Misses = 0;

private:
    struct TEntry {
        TBitmap Decoded;
        TBitmap Shaped;
    };

    TLruCache<std::string, TEntry> entries_{DefaultBudget};
    // What Keep gives back for a picture too large to keep.
    TBitmap uncached_;
};
