#include "raster/shaped_picture_cache.h"

#include <utility>

namespace {

size_t PixelBytes(const TBitmap &picture) { return size_t(picture.Width()) * size_t(picture.Height()) * 4; }

} // namespace

const TBitmap *TShapedPictureCache::Find(const std::string &fileName, const TBitmap &decoded,
                                         const TStampShape &shape, int preparation)
{
    for (auto entry = entries_.begin(); entry != entries_.end(); ++entry) {
        if (entry->Shape == shape && entry->Preparation == preparation && entry->Decoded.SharesPixelsWith(decoded) &&
            entry->FileName == fileName) {
            entries_.splice(entries_.begin(), entries_, entry);
            ++Hits;
            return &entries_.front().Shaped;
        }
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
    if (bytes > budget_) {
        uncached_ = std::move(shaped);
        return uncached_;
    }
    DropUntilFits(bytes);
    entries_.push_front({fileName, decoded, shape, preparation, std::move(shaped), bytes});
    used_ += bytes;
    return entries_.front().Shaped;
}

void TShapedPictureCache::SetBudget(size_t bytes)
{
    budget_ = bytes;
    DropUntilFits(0);
}

void TShapedPictureCache::Clear()
{
    entries_.clear();
    used_ = 0;
    uncached_ = TBitmap();
}

void TShapedPictureCache::DropUntilFits(size_t bytes)
{
    while (!entries_.empty() && used_ + bytes > budget_) {
        used_ -= entries_.back().Bytes;
        entries_.pop_back();
    }
}
