#include "image_loading/picture_cache.h"

#include <algorithm>

TPictureCache PictureCache;

namespace {

size_t PixelBytes(const TBitmap &bitmap)
{
    return size_t(bitmap.Width()) * size_t(bitmap.Height()) * sizeof(uint32_t);
}

} // namespace

TPictureRef TPictureCache::Recall(const std::string &fileName, uint64_t pluginGeneration, TTicket &ticket)
{
    ticket = {};
    if (entries_.Budget() == 0)
        return nullptr;
    // The time is taken before the file is examined, so that a change made after this moment is
    // certain to be later than it (see Keep).
    ticket.SeenAt = clock_();
    ticket.Seen = GetFileIdentity(fileName, ticket.Identity);

    if (const TEntry *entry = entries_.Find(fileName)) {
        if (ticket.Seen && entry->Identity == ticket.Identity && entry->PluginGeneration == pluginGeneration) {
            ++Hits;
            return entry->Picture;
        }
        // The file has changed or gone: what was kept of it can never be used again.
        entries_.Erase(fileName);
    }
    ++Misses;
    return nullptr;
}

void TPictureCache::Keep(const std::string &fileName, uint64_t pluginGeneration, const TTicket &ticket,
                         TPictureRef picture)
{
    if (entries_.Budget() == 0 || !ticket.Seen || !picture)
        return;
    // A file changed less than the settle time before it was read could be changed again within
    // the same tick of the file system's clock without its times showing it.
    const int64_t lastChange = std::max(ticket.Identity.Modified, ticket.Identity.Changed);
    if (lastChange > ticket.SeenAt - settle_.count())
        return;
    // The picture is kept under the identity read before the load. A file that changed during
    // the load (and may have given a picture of neither version) has changed its times since, so
    // it never matches that identity again and its picture is never used.

    const size_t bytes = PixelBytes(picture->Bitmap);
    if (bytes == 0 || bytes > entries_.Budget())
        return;
    entries_.Keep(fileName, {ticket.Identity, pluginGeneration, std::move(picture)}, bytes);
}

TLoadResult LoadPicture(TSpiload &loader, TPictureCache *cache, const std::string &fileName)
{
    TPictureCache::TTicket ticket;
    if (cache) {
        if (TPictureRef kept = cache->Recall(fileName, loader.PluginGeneration(), ticket)) {
            TLoadResult result;
            result.Fault = TLoadFault::None;
            result.Plugin = kept->Plugin;
            result.RecordRead = kept->Plugin != nullptr;
            result.ColorDepth = kept->ColorDepth;
            result.Picture = std::move(kept);
            return result;
        }
    }
    TLoadResult result = loader.Load(fileName, ticket.Seen ? &ticket.Identity : nullptr);
    if (cache && result.Picture)
        cache->Keep(fileName, loader.PluginGeneration(), ticket, result.Picture);
    return result;
}

TPictureRef KeptPicture(TSpiload &loader, TPictureCache &cache, const std::string &fileName)
{
    TPictureCache::TTicket ticket;
    return cache.Recall(fileName, loader.PluginGeneration(), ticket);
}
