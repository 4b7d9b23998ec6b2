// Undo and redo for the canvas: a history of steps, each holding only what it needs to put the
// canvas back, within a memory budget. Plain C++ over TBitmap, so it runs and is tested without
// the windows.
//
// A step is either a stroke or a replacement. A stroke (everything one press of the mouse
// paints) keeps the pixels of the rectangles it is about to draw over, copied out just before
// each stamp draws. A replacement (New, Open, Paste) keeps the whole earlier canvas together
// with the size of the control showing it; the earlier bitmap is kept as it was, sharing its
// pixels, so recording it copies nothing.
//
// Undo and redo swap the kept pixels with the canvas's own, so the same memory serves both
// directions and neither needs a copy of its own.
//
// A step after which the canvas is as it was is forgotten. For a replacement of a canvas by one
// of the same size, telling that takes a comparison of every pixel, which on a large canvas costs
// as much as reading the picture did; such a step is therefore closed unjudged and judged later:
// when the window gives the history idle time, or when the history is next used, whichever comes
// first. Every answer the history gives is the one it would have given had it judged the step
// at once; only the answers marked "so far" leave the step unjudged, and say what they may be.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <utility>
#include <vector>

#include "history/pixel_store.h"
#include "raster/bitmap.h"

// What an undo or a redo changed, so that the window repaints no more than that.
struct THistoryChange {
    // False when there was nothing to undo or redo; nothing changed then.
    bool Done = false;
    // The canvas was replaced whole, maybe by one of another size: everything needs painting.
    bool Whole = false;
    // Otherwise, the rectangles of the canvas whose pixels may have changed.
    std::vector<TRect> Rects;
};

class TCanvasHistory {
public:
    // 1 GiB, or a quarter of the machine's memory when that is less.
    static size_t DefaultBudget();

    explicit TCanvasHistory(size_t budget = DefaultBudget());
    ~TCanvasHistory();
    TCanvasHistory(const TCanvasHistory &) = delete;
    TCanvasHistory &operator=(const TCanvasHistory &) = delete;

    // Turned off, the history forgets every step and records nothing until turned on again.
    void SetEnabled(bool enabled);
    bool Enabled() const { return enabled_; }

    // Past the budget the oldest steps are forgotten, never the newest one, which may alone
    // be larger than the budget.
    void SetBudget(size_t bytes);
    size_t Budget() const { return budget_; }

    // Opens a step; a step still open is closed first. `canvas` and the control size (`width`,
    // `height`) are the canvas as it stands.
    void OpenStep(const TBitmap &canvas, int width, int height);
    // Keeps the pixels of `area` (clipped to the canvas) before they are drawn over, leaving out
    // those the area shares with the step's previous one, which are kept already. Opens a step
    // when none is open.
    void BeforeDraw(const TBitmap &canvas, const TRect &area);
    // Keeps the whole canvas and the control size, before the canvas is replaced. Opens a step
    // when none is open.
    void BeforeReplace(const TBitmap &canvas, int width, int height);
    // Closes the open step, if any. A step after which the canvas is as it was before it is
    // forgotten; a new step forgets the steps that could have been redone. A replacement that
    // only a comparison of every pixel can judge is left unjudged (see above).
    void CloseStep(const TBitmap &canvas, int width, int height);

    // Judges the step left unjudged, if any: for idle time. Every other call but the "so far"
    // ones does it first by itself.
    void JudgeStep();
    bool HasUnjudgedStep() const { return unjudged_.has_value(); }

    bool CanUndo();
    // CanUndo without judging the unjudged step: true whenever the exact answer may be true,
    // so that a menu offers every command that can be wanted. Undo judges the step first, so
    // Undo offered this way with nothing to take back does nothing, as a greyed one would.
    bool MayUndoSoFar() const;
    // A step is left unjudged only while there is nothing to redo, which judging it cannot
    // change, so this answer never waits for a judgement.
    bool CanRedo() const { return !redo_.empty(); }
    // Closes the open step, then takes the canvas one step back or forward: the pixels, and
    // after a replacement the bitmap itself and the control size (`width`, `height`).
    THistoryChange Undo(TBitmap &canvas, int &width, int &height);
    THistoryChange Redo(TBitmap &canvas, int &width, int &height);

    void Clear();

    // Work a press would otherwise do: judges the unjudged step, and makes the memory the next
    // steps will be copied into ready, so that recording them takes no page faults. For idle
    // time; it makes no memory while the history is off or when the memory is ready already.
    void PrepareWhileIdle();

    // Names the canvas as the history last saw it settle: two equal answers mean the same
    // pixels, so a window can tell that undoing and redoing led back to a canvas it saved. A
    // step that closes changed gives a new name, undo and redo give back the names around the
    // step they move over, and a change the history cannot take back (while it is turned off,
    // or after it lost a step) gives a name never given before. While a step holding something
    // is open the canvas has no name yet, and the answer is 0, which names no canvas.
    uint64_t State();
    // The canvas's name without judging the unjudged step: the name it takes should the step be
    // kept. IsState counts it as the name of the earlier canvas should the step be forgotten.
    uint64_t StateSoFar() const;
    // Whether `name`, from State or StateSoFar, names the canvas as it stands; never for 0.
    bool IsState(uint64_t name);

    // The memory the history holds, in bytes: what its steps keep, which the budget limits.
    size_t Bytes()
    {
        JudgeStep();
        return bytes_;
    }
    // The memory its store has taken from the system for kept pixels, in bytes: what the steps
    // keep, the unused end of the newest chunk, and a few empty chunks held for reuse.
    size_t StoreFootprint() const { return store_.Footprint(); }
    size_t UndoCount()
    {
        JudgeStep();
        return undo_.size() + (open_ && !open_->Empty() ? 1 : 0);
    }
    size_t RedoCount() const { return redo_.size(); }

private:
    struct Piece {
        TRect area;
        TPixelStore::Block pixels;
    };
    struct Step {
        // Written out rather than defaulted: a defaulted constructor of a class nested in the one
        // that holds it as std::optional is not yet usable where clang checks it, because the
        // members' initialisers are only read once the outer class is complete.
        Step() {}
        Step(Step &&) = default;
        Step &operator=(Step &&) = default;
        Step(const Step &) = delete;

        // A stroke: the pieces in the order they were kept.
        std::vector<Piece> pieces;
        // The last area drawn in full, all of which the step has kept.
        TRect lastArea;
        // A replacement, or a stroke that came to hold more than the whole canvas: the other
        // canvas, and for a replacement its control size.
        std::optional<TBitmap> canvas;
        bool sized = false;
        int width = 0, height = 0;
        // The canvas size the pieces belong to, checked before they are swapped back.
        int canvasWidth = 0, canvasHeight = 0;
        size_t bytes = 0;
        // The names of the canvas before and after the step (see State).
        uint64_t before = 0, after = 0;
        bool Empty() const { return pieces.empty() && !canvas; }
    };

    // A closed step waiting for its judgement, with the canvas as the step left it (sharing its
    // pixels, so keeping it copies nothing) and the name that canvas takes should the step stay.
    struct Unjudged {
        Step step;
        TBitmap canvas;
        int width = 0, height = 0;
        uint64_t name = 0;
    };

    Step &Open(const TBitmap &canvas);
    void Record(Step step, uint64_t name);
    uint64_t Canonical(uint64_t name) const;
    void LoseStep();
    void Keep(Step &step, const TBitmap &canvas, const TRect &area);
    void Collapse(Step &step, const TBitmap &canvas);
    static bool NeedsEveryPixelCompared(const Step &step, const TBitmap &canvas, int width, int height);
    bool ChangedNothing(const Step &step, const TBitmap &canvas, int width, int height) const;
    THistoryChange Swap(Step &step, TBitmap &canvas, int &width, int &height, bool backwards);
    void Trim();
    void DropRedo();
    void Forget(const Step &step);
    static size_t CanvasBytes(const TBitmap &canvas);
    void NewState() { state_ = ++lastState_; }

    // Declared before the steps, so that it outlives the blocks they hold.
    TPixelStore store_;
    bool enabled_ = true;
    // The open step lost pixels it needed, so it records nothing until it closes.
    bool lost_ = false;
    size_t budget_;
    size_t bytes_ = 0;
    uint64_t state_ = 1, lastState_ = 1;
    std::optional<Step> open_;
    std::optional<Unjudged> unjudged_;
    // Names handed out by StateSoFar for steps then forgotten, each with the name of the canvas
    // it stood for; the newest few, since a window keeps one name at a time.
    std::vector<std::pair<uint64_t, uint64_t>> aliases_;
    // Oldest first.
    std::deque<Step> undo_;
    // The next step to redo last.
    std::vector<Step> redo_;
};
