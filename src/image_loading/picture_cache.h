// Decoded pictures kept for stamping the same files again.
//
// A drag stamps the same few files many times a second, and decoding them again each time is
// what bounds how closely the stamps follow the mouse. The cache keeps the pictures of successful
// loads, keyed by the file name's bytes, together with the file's identity and
// change stamps read just before that load. Whether a kept picture may be used is decided afresh
// at every load: the file must still be the same file with the same size and the same
// modification and status-change times, to the nanosecond; anything else is a normal load.
// Failed loads are never kept. Pictures are dropped least recently used first to stay within a
// budget of pixel memory.
//
// A file's times only tell changes apart that are further apart than the file system's
// timestamp granularity, so a picture is kept only when its file had not changed for a while
// (the settle time) before it was read; a later rewrite then always shows in the times.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>

#include "image_loading/picture.h"
#include "image_loading/spi_loader.h"
#include "platform/file_identity.h"
#include "raster/lru_cache.h"

class TPictureCache {
public:
    TPictureCache() = default;
    TPictureCache(const TPictureCache &) = delete;
    TPictureCache &operator=(const TPictureCache &) = delete;

    static constexpr size_t DefaultBudget = size_t(256) << 20;
    static constexpr std::chrono::nanoseconds DefaultSettleTime = std::chrono::seconds(2);

    // What Recall saw of the file before a load, for Keep to compare with afterwards.
    struct TTicket {
        bool Seen = false;
        TFileIdentity Identity;
        int64_t SeenAt = 0;
    };

    // The most pixel memory kept, in bytes; 0 switches the cache off, and then no file is
    // examined at all. A smaller budget drops pictures at once.
    void SetBudget(size_t bytes) { entries_.SetBudget(bytes); }
    size_t Budget() const { return entries_.Budget(); }
    size_t Used() const { return entries_.Used(); }
    size_t Count() const { return entries_.Count(); }
    void SetSettleTime(std::chrono::nanoseconds settle) { settle_ = settle; }
    // The clock that tells how long ago a file last changed, in nanoseconds since the epoch on
    // the clock file times are taken from: FileClockNow, unless a test moves time on without
    // waiting. An empty clock puts FileClockNow back.
    using TClock = std::function<int64_t()>;
    void SetClock(TClock clock) { clock_ = clock ? std::move(clock) : TClock(FileClockNow); }
    void Clear() { entries_.Clear(); }

    // The picture kept for this file when the file is unchanged since and the plug-in list
    // that decoded it is the current one (pluginGeneration, see TSpiload::PluginGeneration).
    // Otherwise null, with the ticket filled for the load the caller makes instead.
    TPictureRef Recall(const std::string &fileName, uint64_t pluginGeneration, TTicket &ticket);
    // Keeps the picture a load of the file gave, when the file had settled before the load.
    void Keep(const std::string &fileName, uint64_t pluginGeneration, const TTicket &ticket, TPictureRef picture);

    // How often Recall answered true and false since the start; for tests and benchmarks.
    uint64_t Hits = 0;
    uint64_t Misses = 0;

private:
    struct TEntry {
        TFileIdentity Identity;
        uint64_t PluginGeneration = 0;
        TPictureRef Picture;
    };

    std::chrono::nanoseconds settle_ = DefaultSettleTime;
    TClock clock_ = FileClockNow;
    TLruCache<std::string, TEntry> entries_{DefaultBudget};
};

// The one cache, consulted by every load of the canvas window's.
extern TPictureCache PictureCache;

// Loads a picture file through the cache: the picture kept for it when the file is unchanged
// since, otherwise the loader's reading of it (TSpiload::Load), kept for the next time. A null
// cache reads the file every time.
TLoadResult LoadPicture(TSpiload &loader, TPictureCache *cache, const std::string &fileName);
// The picture the cache keeps for the file, when it is unchanged since, without reading it.
TPictureRef KeptPicture(TSpiload &loader, TPictureCache &cache, const std::string &fileName);
