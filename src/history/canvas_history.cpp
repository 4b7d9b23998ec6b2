#include "history/canvas_history.h"

#include <algorithm>
#include <cstring>
#include <new>


#include "platform/errors.h"
#include "platform/memory.h"

namespace {

bool IsEmpty(const TRect &r) { return r.Right <= r.Left || r.Bottom <= r.Top; }

TRect Clipped(const TRect &r, int width, int height)
{
    const TRect c{std::max(r.Left, 0), std::max(r.Top, 0), std::min(r.Right, width),
                  std::min(r.Bottom, height)};
    return IsEmpty(c) ? TRect{} : c;
}

// `r` without the part it shares with `p`: at most a band above, a band below, and the parts
// left and right of `p` between them.
void Subtract(const TRect &r, const TRect &p, std::vector<TRect> &out)
{
    const TRect i{std::max(r.Left, p.Left), std::max(r.Top, p.Top), std::min(r.Right, p.Right),
                  std::min(r.Bottom, p.Bottom)};
    if (IsEmpty(i)) {
        out.push_back(r);
        return;
    }
    if (r.Top < i.Top)
        out.push_back({r.Left, r.Top, r.Right, i.Top});
    if (i.Bottom < r.Bottom)
        out.push_back({r.Left, i.Bottom, r.Right, r.Bottom});
    if (r.Left < i.Left)
        out.push_back({r.Left, i.Top, i.Left, i.Bottom});
    if (i.Right < r.Right)
        out.push_back({i.Right, i.Top, r.Right, i.Bottom});
}

size_t Pixels(const TRect &r) { return size_t(r.Width()) * size_t(r.Height()); }

// What a kept piece costs beyond its pixels: its record and the allocator's header.
constexpr size_t kPieceOverhead = 64;

} // namespace

size_t TCanvasHistory::DefaultBudget()
{
    constexpr size_t gib = size_t(1) << 30;
    const size_t physical = PhysicalMemoryBytes();
    return physical == 0 ? gib : std::min(gib, physical / 4);
}

TCanvasHistory::TCanvasHistory(size_t budget) : budget_(budget) {}

TCanvasHistory::~TCanvasHistory() = default;

void TCanvasHistory::SetEnabled(bool enabled)
{
    Clear();
    enabled_ = enabled;
}

void TCanvasHistory::SetBudget(size_t bytes)
{
    JudgeStep();
    budget_ = bytes;
    Trim();
}

size_t TCanvasHistory::CanvasBytes(const TBitmap &canvas)
{
    return size_t(canvas.Width()) * size_t(canvas.Height()) * 4 + sizeof(TBitmap);
}

TCanvasHistory::Step &TCanvasHistory::Open(const TBitmap &canvas)
{
    if (!open_) {
        open_.emplace();
        open_->canvasWidth = canvas.Width();
        open_->canvasHeight = canvas.Height();
        open_->bytes = sizeof(Step);
        open_->before = state_;
        bytes_ += open_->bytes;
    }
    return *open_;
}

void TCanvasHistory::OpenStep(const TBitmap &canvas, int width, int height)
{
    CloseStep(canvas, width, height);
    if (enabled_)
        Open(canvas);
}

void TCanvasHistory::BeforeDraw(const TBitmap &canvas, const TRect &area)
{
    JudgeStep();
    if (!enabled_ || lost_) {
        NewState();
        return;
    }
    try {
        Keep(Open(canvas), canvas, area);
    } catch (const std::bad_alloc &) {
        LoseStep();
    } catch (const EOutOfResources &) {
        LoseStep();
    }
    Trim();
}

void TCanvasHistory::BeforeReplace(const TBitmap &canvas, int width, int height)
{
    JudgeStep();
    if (!enabled_ || lost_) {
        NewState();
        return;
    }
    try {
        Step &step = Open(canvas);
        // A stroke in the same step is folded into the earlier canvas first.
        if (!step.canvas)
            Collapse(step, canvas);
        if (!step.sized) {
            step.sized = true;
            step.width = width;
            step.height = height;
        }
    } catch (const std::bad_alloc &) {
        LoseStep();
    } catch (const EOutOfResources &) {
        LoseStep();
    }
    Trim();
}

// Painting matters more than being able to take it back: when the memory for keeping pixels
// cannot be had, the history is given up and the drawing goes on. The rest of the step cannot
// be undone without what was lost, so it records nothing more.
void TCanvasHistory::LoseStep()
{
    Clear();
    lost_ = true;
    NewState();
}

void TCanvasHistory::Keep(Step &step, const TBitmap &canvas, const TRect &area)
{
    // A step holding the whole earlier canvas needs nothing more.
    if (step.canvas)
        return;
    const TRect clipped = Clipped(area, canvas.Width(), canvas.Height());
    if (IsEmpty(clipped))
        return;
    // Along a drag each stamp mostly covers the one before it, whose whole area the step has
    // already kept, so only the rest is copied. Overlaps with older stamps of the step are
    // kept again; that costs no more than one copy of each stamp, and a step never holds more
    // than the canvas (below).
    std::vector<TRect> parts;
    Subtract(clipped, step.lastArea, parts);
    for (const TRect &part : parts) {
        const size_t width = size_t(part.Width());
        Piece piece{part, store_.Allocate(Pixels(part))};
        for (int y = part.Top; y < part.Bottom; ++y)
            std::memcpy(&piece.pixels[size_t(y - part.Top) * width], canvas.ScanLine(y) + part.Left,
                        width * 4);
        step.pieces.push_back(std::move(piece));
        const size_t cost = Pixels(part) * 4 + kPieceOverhead;
        step.bytes += cost;
        bytes_ += cost;
    }
    step.lastArea = clipped;
    // A long stroke that has kept more than the canvas itself holds the earlier canvas whole
    // instead, and keeps nothing more however long it goes on.
    if (step.bytes > CanvasBytes(canvas))
        Collapse(step, canvas);
}

void TCanvasHistory::Collapse(Step &step, const TBitmap &canvas)
{
    // The earlier canvas is the present one with the pieces put back, newest first, so that
    // each pixel ends with the value its oldest piece kept.
    TBitmap earlier = canvas;
    for (auto piece = step.pieces.rbegin(); piece != step.pieces.rend(); ++piece) {
        const TRect &a = piece->area;
        const size_t width = size_t(a.Width());
        for (int y = a.Top; y < a.Bottom; ++y)
            std::memcpy(earlier.ScanLine(y) + a.Left, &piece->pixels[size_t(y - a.Top) * width],
                        width * 4);
    }
    // Newest first, so that their room at the end of the store's chunk is free again.
    while (!step.pieces.empty())
        step.pieces.pop_back();
    step.canvas = std::move(earlier);
    bytes_ -= step.bytes;
    step.bytes = sizeof(Step) + CanvasBytes(*step.canvas);
    bytes_ += step.bytes;
}

bool TCanvasHistory::NeedsEveryPixelCompared(const Step &step, const TBitmap &canvas, int width,
                                             int height)
{
    if (!step.canvas)
        return false;
    const TBitmap &earlier = *step.canvas;
    return !(step.sized && (step.width != width || step.height != height)) &&
           earlier.Width() == canvas.Width() && earlier.Height() == canvas.Height() &&
           !earlier.Empty() && !earlier.SharesPixelsWith(canvas);
}

bool TCanvasHistory::ChangedNothing(const Step &step, const TBitmap &canvas, int width,
                                    int height) const
{
    if (step.canvas) {
        const TBitmap &earlier = *step.canvas;
        if (step.sized && (step.width != width || step.height != height))
            return false;
        if (earlier.Width() != canvas.Width() || earlier.Height() != canvas.Height())
            return false;
        if (earlier.Empty() || earlier.SharesPixelsWith(canvas))
            return true;
        return std::memcmp(earlier.Bits(), canvas.Bits(), Pixels({0, 0, canvas.Width(), canvas.Height()}) * 4) == 0;
    }
    if (canvas.Width() != step.canvasWidth || canvas.Height() != step.canvasHeight)
        return false;
    // The oldest piece holding a pixel holds its value from before the step, so a pixel that
    // changed always shows as a difference here.
    for (const Piece &piece : step.pieces) {
        const TRect &a = piece.area;
        const size_t w = size_t(a.Width());
        for (int y = a.Top; y < a.Bottom; ++y)
            if (std::memcmp(&piece.pixels[size_t(y - a.Top) * w], canvas.ScanLine(y) + a.Left, w * 4) != 0)
                return false;
    }
    return true;
}

void TCanvasHistory::CloseStep(const TBitmap &canvas, int width, int height)
{
    JudgeStep();
    lost_ = false;
    if (!open_)
        return;
    Step step = std::move(*open_);
    open_.reset();
    // With steps to redo the judgement decides whether they stay, which the Redo command shows
    // at once; that is rare enough after a replacement to judge it here.
    if (redo_.empty() && NeedsEveryPixelCompared(step, canvas, width, height)) {
        step.canvasWidth = canvas.Width();
        step.canvasHeight = canvas.Height();
        // The name is taken now, so that it is never given to another canvas meanwhile.
        unjudged_.emplace(Unjudged{std::move(step), canvas, width, height, ++lastState_});
        return;
    }
    if (step.Empty() || ChangedNothing(step, canvas, width, height)) {
        Forget(step);
        return;
    }
    step.canvasWidth = canvas.Width();
    step.canvasHeight = canvas.Height();
    NewState();
    Record(std::move(step), state_);
}

void TCanvasHistory::Record(Step step, uint64_t name)
{
    state_ = name;
    step.after = name;
    DropRedo();
    undo_.push_back(std::move(step));
    Trim();
}

void TCanvasHistory::JudgeStep()
{
    if (!unjudged_)
        return;
    Unjudged u = std::move(*unjudged_);
    unjudged_.reset();
    if (!ChangedNothing(u.step, u.canvas, u.width, u.height)) {
        Record(std::move(u.step), u.name);
        return;
    }
    Forget(u.step);
    // The step's name stands for the canvas it left, which is the one before it.
    constexpr size_t kMostAliases = 16;
    if (aliases_.size() == kMostAliases)
        aliases_.erase(aliases_.begin());
    aliases_.emplace_back(u.name, state_);
}

uint64_t TCanvasHistory::Canonical(uint64_t name) const
{
    for (const auto &[alias, canvas] : aliases_)
        if (alias == name)
            return canvas;
    return name;
}

uint64_t TCanvasHistory::State()
{
    JudgeStep();
    return open_ && !open_->Empty() ? 0 : state_;
}

uint64_t TCanvasHistory::StateSoFar() const
{
    if (unjudged_)
        return unjudged_->name;
    return open_ && !open_->Empty() ? 0 : state_;
}

bool TCanvasHistory::IsState(uint64_t name)
{
    const uint64_t now = State();
    return name != 0 && now != 0 && Canonical(name) == now;
}

bool TCanvasHistory::CanUndo()
{
    JudgeStep();
    return !undo_.empty() || (open_ && !open_->Empty());
}

// Kept, the unjudged step is one more to undo; forgotten, it changes nothing.
bool TCanvasHistory::MayUndoSoFar() const
{
    return unjudged_ || !undo_.empty() || (open_ && !open_->Empty());
}

THistoryChange TCanvasHistory::Undo(TBitmap &canvas, int &width, int &height)
{
    CloseStep(canvas, width, height);
    if (undo_.empty())
        return {};
    Step step = std::move(undo_.back());
    undo_.pop_back();
    THistoryChange change = Swap(step, canvas, width, height, true);
    if (change.Done) {
        state_ = step.before;
        redo_.push_back(std::move(step));
        Trim();
    }
    return change;
}

THistoryChange TCanvasHistory::Redo(TBitmap &canvas, int &width, int &height)
{
    CloseStep(canvas, width, height);
    if (redo_.empty())
        return {};
    Step step = std::move(redo_.back());
    redo_.pop_back();
    THistoryChange change = Swap(step, canvas, width, height, false);
    if (change.Done) {
        state_ = step.after;
        undo_.push_back(std::move(step));
        Trim();
    }
    return change;
}

THistoryChange TCanvasHistory::Swap(Step &step, TBitmap &canvas, int &width, int &height, bool backwards)
{
    // Something replaced the canvas behind the history's back: its steps no longer fit, and
    // putting their pixels back could only do harm.
    if (canvas.Width() != step.canvasWidth || canvas.Height() != step.canvasHeight) {
        Forget(step);
        Clear();
        NewState();
        return {};
    }
    THistoryChange change;
    change.Done = true;
    if (step.canvas) {
        TBitmap other = *step.canvas;
        *step.canvas = canvas;
        canvas = other;
        if (step.sized) {
            std::swap(step.width, width);
            std::swap(step.height, height);
        }
        bytes_ -= step.bytes;
        step.bytes = sizeof(Step) + CanvasBytes(*step.canvas);
        bytes_ += step.bytes;
        change.Whole = true;
    } else {
        // Undo puts the pieces back newest first, redo oldest first; each swap leaves in the
        // piece what the other direction needs.
        const size_t count = step.pieces.size();
        change.Rects.reserve(count);
        for (size_t k = 0; k < count; ++k) {
            Piece &piece = step.pieces[backwards ? count - 1 - k : k];
            const TRect &a = piece.area;
            const size_t w = size_t(a.Width());
            for (int y = a.Top; y < a.Bottom; ++y) {
                uint32_t *row = canvas.ScanLine(y) + a.Left;
                std::swap_ranges(row, row + w, &piece.pixels[size_t(y - a.Top) * w]);
            }
            change.Rects.push_back(a);
        }
    }
    step.canvasWidth = canvas.Width();
    step.canvasHeight = canvas.Height();
    return change;
}

void TCanvasHistory::Trim()
{
    // The newest step is the open one while it holds something, else the last one recorded
    // or undone; it always stays. Only steps on the undo side go, oldest first: dropping a
    // step to be redone would strand the ones after it.
    auto steps = [this] { return undo_.size() + redo_.size() + (open_ && !open_->Empty() ? 1 : 0); };
    while (bytes_ > budget_ && !undo_.empty() && steps() > 1) {
        Forget(undo_.front());
        undo_.pop_front();
    }
}

void TCanvasHistory::DropRedo()
{
    for (const Step &step : redo_)
        Forget(step);
    redo_.clear();
}

void TCanvasHistory::Forget(const Step &step) { bytes_ -= step.bytes; }

void TCanvasHistory::Clear()
{
    // Judged first, so that the canvas keeps the name it has.
    JudgeStep();
    undo_.clear();
    redo_.clear();
    open_.reset();
    bytes_ = 0;
}

void TCanvasHistory::PrepareWhileIdle()
{
    JudgeStep();
    if (enabled_)
        (void)store_.PrepareNext();
}
