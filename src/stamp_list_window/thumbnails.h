// The small pictures the stamp list shows beside its entries.
//
// A thumbnail is made only when its row is painted, on a worker thread of its own, so that
// neither a long list nor a slow file ever holds up the window: the list paints what is ready
// and is painted again as more arrive. The worker reads files with a loader of its own, whose
// plug-ins run in a decoder helper process of their own, so no module is ever called on two
// threads at once; where that helper cannot be started, the worker reads only what the program
// reads natively and the other entries show no thumbnail. Thumbnails are kept by the entry's
// path, never by its row, in a cache of their own with a fixed number of places, apart from the
// decoded pictures that stamping keeps.
#pragma once

#include <QImage>
#include <QObject>
#include <QPixmap>

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_set>

#include "raster/lru_cache.h"

class QThread;

// What the worker makes of one file.
struct TThumbnail {
    enum class TKind {
        Picture,      // Image holds the thumbnail
        Failed,       // the file does not load: the entry shows the broken-picture mark
        Unavailable,  // no reader could be asked (no decoder helper): the entry shows nothing
    };
    TKind Kind = TKind::Failed;
    QImage Image;
};

// Makes thumbnails on the worker thread. It is made, used and destroyed on that thread only.
class TThumbnailSource {
public:
    virtual ~TThumbnailSource() = default;
    virtual TThumbnail Make(const std::string &path, int side) = 0;
};

// The source the program uses: a loader of the worker's own, with the plug-ins of folder
// running in the decoder helper at helper.
std::unique_ptr<TThumbnailSource> LoaderThumbnailSource(const std::string &folder, const std::string &helper);

// A picture fitted into a side by side square with its proportions kept, averaged over the pixels
// each thumbnail pixel covers (with premultiplied alpha, so transparent pixels lend no colour).
// A picture that fits already is kept at its size. The result owns its pixels.
QImage FitThumbnail(const QImage &picture, int side);

class TThumbnails : public QObject {
    Q_OBJECT
public:
    using TSourceMaker = std::function<std::unique_ptr<TThumbnailSource>()>;

    // Thumbnails fit a side by side square. The source maker runs on the worker thread, at its
    // start, which is the first time a thumbnail is wanted.
    TThumbnails(int side, TSourceMaker makeSource, QObject *parent = nullptr);
    ~TThumbnails() override;

    // What the entry of this path shows now: its thumbnail, the broken-picture mark, or a null
    // pixmap while it is being made (or cannot be). A thumbnail not made yet is asked for.
    QPixmap Find(const std::string &path);
    // The requests not taken up yet are dropped: their entries went, or are asked for again
    // when painted.
    void DropPending();
    // Stops the worker and forgets every thumbnail; the next one wanted starts a worker with
    // this source. For tests.
    void SetSourceMaker(TSourceMaker makeSource);

    int Side() const { return side_; }
    // The most thumbnails kept (at least MinimumCapacity, so that every row a screen can show
    // stays kept while it is painted), and how many are kept now.
    static constexpr size_t MinimumCapacity = 512;
    void SetCapacity(size_t capacity);
    size_t Capacity() const { return kept_.Budget(); }
    size_t Count() const { return kept_.Count(); }
    // How many requests wait for the worker, at most MostPending: the oldest give way.
    static constexpr size_t MostPending = 128;
    size_t Pending() const;
    // The mark an entry whose file does not load shows.
    const QPixmap &BrokenMark() const { return broken_; }

signals:
    // A thumbnail arrived: the rows that show it are to be painted again.
    void Arrived();

private:
    struct TKept {
        TThumbnail::TKind Kind;
        QPixmap Pixmap;
    };

    void Want(const std::string &path);
    void Take(uint64_t generation, const std::string &path, TThumbnail thumbnail);
    void StartWorker();
    void StopWorker();
    void Work(uint64_t generation);

    const int side_;
    QPixmap broken_;
    TLruCache<std::string, TKept> kept_{2048};

    // Shared with the worker, under lock_.
    mutable std::mutex lock_;
    std::condition_variable wake_;
    std::deque<std::string> pending_;
    // The paths pending or being made, so that no path is asked for twice at once.
    std::unordered_set<std::string> asked_;
    bool stopping_ = false;

    TSourceMaker makeSource_;
    QThread *worker_ = nullptr;
    // Counts the workers stopped, so that what a stopped one made is known when it arrives.
    uint64_t generation_ = 0;
};
