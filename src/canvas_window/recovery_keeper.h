// Keeps the recovery copy (platform/recovery_file.h) of the canvas up to date while it has
// unsaved changes, without holding up the user's input.
//
// A change restarts a short quiet period; once it has passed, the canvas is copied into a
// snapshot buffer on the user-interface thread, in slices of rows of a few milliseconds each,
// one slice per event-loop turn so that input is handled between them. A change while slicing
// abandons the snapshot, as its rows would no longer belong to one canvas; the quiet period
// then starts again. A worker thread writes the finished snapshot as a Windows bitmap, through
// the program's own writer, straight into the copy's temporary file. The snapshot buffer is
// kept from one snapshot to the next: new memory would cost the user-interface thread far more
// than copying into pages already touched, so a buffer of a new size is made and touched by
// the worker before the first slice.
#pragma once

#include <QObject>
#include <QTimer>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <thread>

#include "platform/recovery_file.h"
#include "raster/bitmap.h"

class TRecoveryKeeper : public QObject {
    Q_OBJECT
public:
    struct TCanvasSource {
        // The canvas as it now stands.
        std::function<const TBitmap &()> Canvas;
        // The window's change counter, which moves with every change of the canvas.
        std::function<uint64_t()> Changes;
        // Whether the canvas has changes that no file holds.
        std::function<bool()> Unsaved;
    };

    explicit TRecoveryKeeper(TCanvasSource source, QObject *parent = nullptr);
    // Waits for a write in progress; the copy then goes with the program's clean end.
    ~TRecoveryKeeper() override;

    // The time of quiet after the last change before a copy is made.
    static constexpr int kDefaultQuietMs = 2000;
    // The user-interface thread's share of a snapshot is cut into slices of about this much.
    static constexpr std::chrono::microseconds kSliceBudget{2000};
    void SetQuietTime(int milliseconds) { quietMs_ = milliseconds; }

    // Called after every change of the canvas.
    void CanvasChanged();
    // Called when the canvas is saved, opened or made new: a copy is no longer needed while the
    // canvas stays as it is.
    void CanvasSaved();
    // Takes a leftover copy, just restored onto the canvas, as this program's copy.
    // False while a write is under way, which could put its own copy over the adopted one.
    bool Adopt(TLeftoverCopy &leftover) { return !working_ && file_.Adopt(leftover); }

    const TRecoveryFile &File() const { return file_; }
    // True while a snapshot or a write is under way or waiting for its quiet period.
    bool Busy() const { return quiet_.isActive() || slicing_ || working_; }
    // The longest slice the user-interface thread spent on snapshots so far.
    std::chrono::nanoseconds LongestSlice() const { return longestSlice_; }

signals:
    // A copy was written (true) or could not be (false).
    void Written(bool ok);

private:
    void QuietPassed();
    void StartSnapshot();
    void CopySlice();
    void StartWrite();
    void RunOnWorker(std::function<bool()> job, std::function<void(bool)> done);
    void RemoveIfSaved();

    TCanvasSource source_;
    TRecoveryFile file_;
    // The quiet period runs from the last change. A change does not restart the timer, which
    // would cost every stamp of a drag a timer reschedule; the timer's end instead waits out
    // whatever is left of the period since the last change.
    QTimer quiet_;
    int quietMs_ = kDefaultQuietMs;
    std::chrono::steady_clock::time_point lastChange_;
    TBitmap snapshot_;
    // The change count the snapshot was started at, and the next row to copy.
    uint64_t snapshotChanges_ = 0;
    int nextRow_ = 0;
    bool slicing_ = false;
    // A worker is making the buffer or writing the copy; the snapshot is its alone meanwhile.
    bool working_ = false;
    std::thread worker_;
    std::chrono::nanoseconds longestSlice_{0};
    bool reportedFailure_ = false;
};
