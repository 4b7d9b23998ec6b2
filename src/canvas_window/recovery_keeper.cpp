#include "canvas_window/recovery_keeper.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <utility>

#include "raster/bmp.h"

TRecoveryKeeper::TRecoveryKeeper(TCanvasSource source, QObject *parent)
    : QObject(parent), source_(std::move(source))
{
    quiet_.setSingleShot(true);
    connect(&quiet_, &QTimer::timeout, this, &TRecoveryKeeper::QuietPassed);
}

TRecoveryKeeper::~TRecoveryKeeper()
{
    // The copy must not be removed under a write that would then rename it back into place.
    if (worker_.joinable())
        worker_.join();
}

void TRecoveryKeeper::CanvasChanged()
{
    slicing_ = false;
    lastChange_ = std::chrono::steady_clock::now();
    if (!quiet_.isActive())
        quiet_.start(quietMs_);
}

void TRecoveryKeeper::CanvasSaved()
{
    slicing_ = false;
    quiet_.stop();
    RemoveIfSaved();
}

void TRecoveryKeeper::RemoveIfSaved()
{
    // A write under way finishes first; its end comes back here.
    if (!working_ && !source_.Unsaved())
        file_.Remove();
}

void TRecoveryKeeper::QuietPassed()
{
    // The snapshot belongs to the worker until it is done; the worker's end starts the quiet
    // period again when the canvas changed meanwhile.
    if (working_)
        return;
    const auto quiet = std::chrono::steady_clock::now() - lastChange_;
    const auto period = std::chrono::milliseconds(quietMs_);
    if (quiet < period) {
        quiet_.start(int(std::chrono::ceil<std::chrono::milliseconds>(period - quiet).count()));
        return;
    }
    if (!source_.Unsaved()) {
        // Undone back to the canvas that was saved: the saved file holds it.
        file_.Remove();
        return;
    }
    StartSnapshot();
}

void TRecoveryKeeper::StartSnapshot()
{
    const TBitmap &canvas = source_.Canvas();
    if (canvas.Empty())
        return;
    const int width = canvas.Width(), height = canvas.Height();
    if (snapshot_.Width() != width || snapshot_.Height() != height) {
        RunOnWorker(
            [this, width, height] {
                snapshot_.Allocate(width, height);
                std::memset(snapshot_.MutableBits(), 0, size_t(width) * size_t(height) * sizeof(uint32_t));
                return true;
            },
            [this](bool ok) {
                if (!ok) {
                    snapshot_ = TBitmap();
                    std::fprintf(stderr, "ketto: no memory for the recovery copy of the canvas\n");
                    emit Written(false);
                    return;
                }
                // The canvas may have changed while the buffer was made: a change has started
                // the quiet period again, and its end takes the snapshot.
                if (!quiet_.isActive())
                    QuietPassed();
            });
        return;
    }
    snapshotChanges_ = source_.Changes();
    nextRow_ = 0;
    slicing_ = true;
    CopySlice();
}

void TRecoveryKeeper::CopySlice()
{
    if (!slicing_)
        return;
    const TBitmap &canvas = source_.Canvas();
    if (source_.Changes() != snapshotChanges_ || canvas.Width() != snapshot_.Width() ||
        canvas.Height() != snapshot_.Height()) {
        slicing_ = false;
        return;
    }
    const auto start = std::chrono::steady_clock::now();
    const size_t rowBytes = size_t(canvas.Width()) * sizeof(uint32_t);
    uint32_t *const bits = snapshot_.MutableBits();
    const int height = canvas.Height();
    // The clock is read every few rows only; a batch of rows of the largest canvas copies in
    // well under a tenth of the slice.
    const int batch = std::max(1, int((size_t(256) << 10) / rowBytes));
    while (nextRow_ < height) {
        const int end = std::min(height, nextRow_ + batch);
        std::memcpy(bits + size_t(nextRow_) * canvas.Width(), canvas.ScanLine(nextRow_),
                    rowBytes * size_t(end - nextRow_));
        nextRow_ = end;
        if (std::chrono::steady_clock::now() - start >= kSliceBudget)
            break;
    }
    longestSlice_ = std::max<std::chrono::nanoseconds>(longestSlice_, std::chrono::steady_clock::now() - start);
    if (nextRow_ < height) {
        QTimer::singleShot(0, this, &TRecoveryKeeper::CopySlice);
        return;
    }
    slicing_ = false;
    StartWrite();
}

void TRecoveryKeeper::StartWrite()
{
    RunOnWorker([this] { return file_.Write([this](int fd) { return WriteBitmapTo(snapshot_, fd); }); },
                [this](bool ok) {
                    if (!ok && !reportedFailure_) {
                        // Said once: the program works on without a copy, as it did before there
                        // was one, and the next quiet period tries again.
                        reportedFailure_ = true;
                        std::fprintf(stderr, "ketto: the recovery copy of the canvas could not be written\n");
                    }
                    emit Written(ok);
                    RemoveIfSaved();
                    if (source_.Unsaved() && source_.Changes() != snapshotChanges_ && !quiet_.isActive())
                        quiet_.start(quietMs_);
                });
}

void TRecoveryKeeper::RunOnWorker(std::function<bool()> job, std::function<void(bool)> done)
{
    working_ = true;
    worker_ = std::thread([this, job = std::move(job), done = std::move(done)]() mutable {
        LowerThreadPriority();
        bool ok = false;
        try {
            ok = job();
        } catch (...) {
            ok = false;
        }
        // The end is handled on the user-interface thread, which owns everything but the
        // snapshot; a keeper destroyed meanwhile drops the call, having joined the thread.
        QMetaObject::invokeMethod(
            this,
            [this, ok, done = std::move(done)] {
                worker_.join();
                working_ = false;
                done(ok);
            },
            Qt::QueuedConnection);
    });
}
