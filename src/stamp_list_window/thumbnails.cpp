#include "stamp_list_window/thumbnails.h"

#include <QPainter>
#include <QThread>

#include <algorithm>
#include <utility>

#include "image_loading/spi_loader.h"
#include "raster/bitmap.h"

namespace {

// The mark of a file that does not load: a blank page with a red cross, drawn here rather than
// taken from an icon theme, so that it looks the same on every desktop.
QPixmap DrawBrokenMark(int side)
{
    QPixmap mark(side, side);
    mark.fill(Qt::transparent);
    QPainter painter(&mark);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QPen(QColor(96, 96, 96), 1));
    painter.setBrush(Qt::white);
    painter.drawRect(QRectF(0.5, 0.5, side - 1, side - 1));
    painter.setPen(QPen(QColor(220, 0, 0), std::max(1.0, side / 8.0)));
    const qreal inset = side / 4.0;
    painter.drawLine(QPointF(inset, inset), QPointF(side - inset, side - inset));
    painter.drawLine(QPointF(side - inset, inset), QPointF(inset, side - inset));
    return mark;
}

// A thread that runs one function. QThread::create would do, but it goes through std::future,
// whose one-time set-up makes the program need the dynamic loader itself as a library.
class TWorkerThread : public QThread {
public:
    explicit TWorkerThread(std::function<void()> work) : work_(std::move(work)) {}

protected:
    void run() override { work_(); }

private:
    std::function<void()> work_;
};

class TLoaderSource : public TThumbnailSource {
public:
    TLoaderSource(const std::string &folder, const std::string &helper)
    {
        // Never in this process: the canvas's loader may be calling a module at this moment.
        loader_.LoadPlugins(folder.c_str(), helper, false);
        withoutPlugins_ = loader_.Decoder() == nullptr;
    }

    TThumbnail Make(const std::string &path, int side) override
    {
        const TLoadResult loaded = loader_.Load(path);
        // The native reader's complaint about a damaged bitmap (loaded.Error) is just a file
        // that does not load here.
        if (!loaded.Picture || loaded.Picture->Bitmap.Empty()) {
            // Without the helper only bitmaps are read here; a file no reader here took may
            // still load for stamping, through the modules the canvas's loader has.
            if (withoutPlugins_ && !loaded.Accepted())
                return {TThumbnail::TKind::Unavailable, {}};
            return {TThumbnail::TKind::Failed, {}};
        }
        const TBitmap &bitmap = loaded.Picture->Bitmap;
        // The bitmap's pixels are 0xAARRGGBB words already, so Qt reads them where they lie.
        const QImage view(reinterpret_cast<const uchar *>(bitmap.Bits()), bitmap.Width(), bitmap.Height(),
                          qsizetype(bitmap.Width()) * 4,
                          bitmap.HasAlpha() ? QImage::Format_ARGB32 : QImage::Format_RGB32);
        // The whole picture goes with loaded once the thumbnail is made.
        return {TThumbnail::TKind::Picture, FitThumbnail(view, side)};
    }

private:
    TSpiload loader_;
    bool withoutPlugins_ = false;
};

} // namespace

std::unique_ptr<TThumbnailSource> LoaderThumbnailSource(const std::string &folder, const std::string &helper)
{
    return std::make_unique<TLoaderSource>(folder, helper);
}

QImage FitThumbnail(const QImage &picture, int side)
{
    if (picture.isNull() || side <= 0)
        return {};
    if (picture.width() <= side && picture.height() <= side)
        return picture.copy();
    // Qt's smooth scaling averages every source pixel a thumbnail pixel covers, premultiplying
    // a picture with alpha first; plain bilinear sampling would skip most of a large picture.
    QImage fitted = picture.scaled(side, side, Qt::KeepAspectRatio, Qt::SmoothTransformation);
    // A side cut to nothing by a very long, thin picture still shows one row or column.
    if (fitted.isNull())
        fitted = picture.scaled(std::clamp(picture.width() * side / std::max(picture.width(), picture.height()), 1, side),
                                std::clamp(picture.height() * side / std::max(picture.width(), picture.height()), 1, side),
                                Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    fitted.detach();
    return fitted;
}

TThumbnails::TThumbnails(int side, TSourceMaker makeSource, QObject *parent)
    : QObject(parent), side_(side), broken_(DrawBrokenMark(side)), makeSource_(std::move(makeSource))
{
}

TThumbnails::~TThumbnails() { StopWorker(); }

QPixmap TThumbnails::Find(const std::string &path)
{
    const TKept *found = kept_.Find(path);
    if (!found) {
        Want(path);
        return {};
    }
    switch (found->Kind) {
    case TThumbnail::TKind::Picture:
        return found->Pixmap;
    case TThumbnail::TKind::Failed:
        return broken_;
    case TThumbnail::TKind::Unavailable:
        break;
    }
    return {};
}

void TThumbnails::Want(const std::string &path)
{
    {
        const std::lock_guard guard(lock_);
        if (!asked_.insert(path).second)
            return;
        pending_.push_back(path);
        // Requests from rows scrolled out of view long ago give way to the newest.
        while (pending_.size() > MostPending) {
            asked_.erase(pending_.front());
            pending_.pop_front();
        }
    }
    if (!worker_)
        StartWorker();
    wake_.notify_one();
}

void TThumbnails::DropPending()
{
    const std::lock_guard guard(lock_);
    for (const std::string &path : pending_)
        asked_.erase(path);
    pending_.clear();
}

size_t TThumbnails::Pending() const
{
    const std::lock_guard guard(lock_);
    return pending_.size();
}

void TThumbnails::SetCapacity(size_t capacity)
{
    kept_.SetBudget(std::max(capacity, MinimumCapacity));
}

void TThumbnails::SetSourceMaker(TSourceMaker makeSource)
{
    StopWorker();
    makeSource_ = std::move(makeSource);
    kept_.Clear();
}

void TThumbnails::Take(uint64_t generation, const std::string &path, TThumbnail thumbnail)
{
    if (generation != generation_)
        return;
    {
        const std::lock_guard guard(lock_);
        asked_.erase(path);
    }
    QPixmap pixmap;
    if (thumbnail.Kind == TThumbnail::TKind::Picture)
        pixmap = QPixmap::fromImage(thumbnail.Image);
    // A path that is kept already (asked for again after it was dropped from the cache and
    // made twice) keeps one place. Each thumbnail counts one towards the capacity.
    kept_.Keep(path, {thumbnail.Kind, std::move(pixmap)}, 1);
    emit Arrived();
}

void TThumbnails::StartWorker()
{
    stopping_ = false;
    worker_ = new TWorkerThread([this, generation = generation_] { Work(generation); });
    // Thumbnails are made only with time nothing else wants, so painting with the mouse keeps
    // its pace however many are asked for.
    worker_->start(QThread::IdlePriority);
}

void TThumbnails::StopWorker()
{
    if (!worker_)
        return;
    {
        const std::lock_guard guard(lock_);
        stopping_ = true;
        pending_.clear();
        asked_.clear();
    }
    wake_.notify_one();
    worker_->wait();
    delete worker_;
    worker_ = nullptr;
    // What the stopped worker made but the window has not taken yet is not wanted any more.
    ++generation_;
}

void TThumbnails::Work(uint64_t generation)
{
    std::unique_ptr<TThumbnailSource> source;
    try {
        source = makeSource_();
    } catch (...) {
        // With no source every file is made as one that cannot be read.
    }
    for (;;) {
        std::string path;
        {
            std::unique_lock guard(lock_);
            wake_.wait(guard, [this] { return stopping_ || !pending_.empty(); });
            if (stopping_)
                break;
            path = std::move(pending_.front());
            pending_.pop_front();
        }
        TThumbnail thumbnail;
        try {
            if (source)
                thumbnail = source->Make(path, side_);
        } catch (...) {
            thumbnail = {TThumbnail::TKind::Failed, {}};
        }
        // Handed over to the window's thread, where the cache lives.
        QMetaObject::invokeMethod(
            this, [this, generation, path = std::move(path), thumbnail = std::move(thumbnail)]() mutable {
                Take(generation, path, std::move(thumbnail));
            },
            Qt::QueuedConnection);
    }
    source.reset();
}
