// The canvas history: random painting sessions checked against full copies of the canvas, the
// rules for what makes a step, and the memory budget.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <vector>

#include "history/canvas_history.h"
#include "raster_reference.h"
#include "test_support.h"

namespace {

// The canvas as the window holds it: the bitmap and the size of the control showing it.
struct Document {
    TBitmap canvas;
    int width = 0, height = 0;
};

Document BlackDocument(int width, int height)
{
    Document d{TBitmap(width, height), width, height};
    PatBlt(d.canvas.Canvas(), 0, 0, width, height, BLACKNESS);
    return d;
}

bool Same(const Document &a, const Document &b)
{
    return a.width == b.width && a.height == b.height && SamePixels(a.canvas, b.canvas);
}

// A few colours only, so that a stamp's key colour turns up elsewhere in it too.
uint32_t RandomPixel(std::mt19937 &random)
{
    static const TColor colours[] = {clBlack, clWhite, clYellow, clTeal, clMaroon, clOlive};
    return PixelFromColor(colours[random() % 6]);
}

TBitmap RandomPicture(std::mt19937 &random, int width, int height)
{
    TBitmap b(width, height);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            b.ScanLine(y)[x] = RandomPixel(random);
    return b;
}

// One stamp drawn the way the canvas window draws it: clipped at the right and bottom by the
// control's size, the optional frame first, then the stamp opaque or with its top-left colour
// left out. The history is told the area first, as the window tells it.
void Stamp(TCanvasHistory &history, Document &d, const TBitmap &stamp, int X, int Y, bool framed,
           bool transparent)
{
    int w = stamp.Width(), h = stamp.Height();
    if (d.width < X + w - 1)
        w = d.width - X;
    if (d.height < Y + h - 1)
        h = d.height - Y;
    TCanvas &canvas = d.canvas.Canvas();
    if (framed)
        history.BeforeDraw(d.canvas, {X - 1, Y - 1, X + w + 1, Y + h + 1});
    else if (w > 0 && h > 0)
        history.BeforeDraw(d.canvas, {X, Y, X + w, Y + h});
    if (framed) {
        canvas.Pen.Color = clYellow;
        canvas.Rectangle(X - 1, Y - 1, X + w + 1, Y + h + 1);
    }
    if (w <= 0 || h <= 0)
        return;
    if (!transparent) {
        BitBlt(canvas, X, Y, w, h, stamp.Canvas(), 0, 0, SRCCOPY);
        return;
    }
    const TColor key = stamp.Canvas().Pixels(0, 0);
    CopyLeavingOutKeyByDefinition(canvas.Bitmap(), X, Y, w, h, stamp, 0, 0, key);
}

// Every pixel that differs between the two canvases lies in one of the rectangles.
bool Covered(const TBitmap &before, const TBitmap &after, const std::vector<TRect> &rects)
{
    for (int y = 0; y < after.Height(); ++y)
        for (int x = 0; x < after.Width(); ++x) {
            if (before.ScanLine(y)[x] == after.ScanLine(y)[x])
                continue;
            const bool inside = std::any_of(rects.begin(), rects.end(), [&](const TRect &r) {
                return x >= r.Left && x < r.Right && y >= r.Top && y < r.Bottom;
            });
            if (!inside)
                return false;
        }
    return true;
}

// A painting session of random commands. The reference keeps a full copy of the document
// after every recorded step; undo and redo move along it.
class Session {
public:
    Session(unsigned seed, size_t budget) : random(seed), history(budget), budget(budget)
    {
        doc = BlackDocument(40, 30);
        states.push_back(doc);
        names.push_back(history.State());
    }

    void Run(int commands)
    {
        for (int i = 0; i < commands; ++i) {
            const int command = int(random() % 100);
            if (command < 25)
                Click();
            else if (command < 45)
                Drag();
            else if (command < 50)
                Replace(true);
            else if (command < 54)
                Replace(false);
            else if (command < 56)
                Nothing();
            else if (command < 80)
                Undo();
            else
                Redo();
            ASSERT_TRUE(Same(doc, states[position])) << "after command " << i << " (" << command << ")";
            // The history's name for the canvas follows it back and forth, and never names two
            // different canvases.
            ASSERT_EQ(history.State(), names[position]) << "after command " << i;
            const auto [named, fresh] = canvases.try_emplace(history.State(), doc);
            ASSERT_TRUE(fresh || Same(named->second, doc)) << "a name given twice, after command " << i;
            if (unlimited()) {
                ASSERT_EQ(history.CanUndo(), position > 0);
                ASSERT_EQ(history.CanRedo(), position + 1 < states.size());
            } else {
                // Over the budget only the newest step remains, or steps to redo, which are
                // never dropped.
                ASSERT_TRUE(history.Bytes() <= budget || history.UndoCount() == 0 ||
                            history.UndoCount() + history.RedoCount() == 1);
            }
        }
    }

private:
    bool unlimited() const { return budget == size_t(-1); }

    // A stamp anywhere from well left of or above the canvas to just beyond its far edges.
    void RandomStamp(int X, int Y)
    {
        const TBitmap stamp = RandomPicture(random, 1 + int(random() % 16), 1 + int(random() % 12));
        Stamp(history, doc, stamp, X, Y, random() % 2, random() % 2);
    }
    int RandomX() { return int(random() % (doc.width + 40)) - 30; }
    int RandomY() { return int(random() % (doc.height + 40)) - 30; }

    void Click()
    {
        history.OpenStep(doc.canvas, doc.width, doc.height);
        RandomStamp(RandomX(), RandomY());
        Close();
    }

    void Drag()
    {
        history.OpenStep(doc.canvas, doc.width, doc.height);
        int X = RandomX(), Y = RandomY();
        const int stamps = 1 + int(random() % 40);
        for (int i = 0; i < stamps; ++i) {
            RandomStamp(X, Y);
            X += int(random() % 9) - 4;
            Y += int(random() % 9) - 4;
        }
        Close();
    }

    // New (a black canvas, the control sized to it) or Paste (any picture, the control kept).
    void Replace(bool isNew)
    {
        const int w = 1 + int(random() % 50), h = 1 + int(random() % 40);
        history.OpenStep(doc.canvas, doc.width, doc.height);
        history.BeforeReplace(doc.canvas, doc.width, doc.height);
        if (isNew) {
            doc = BlackDocument(w, h);
        } else {
            doc.canvas = RandomPicture(random, w, h);
        }
        Close();
    }

    // A press that draws nothing, as with an empty stamp list.
    void Nothing()
    {
        history.OpenStep(doc.canvas, doc.width, doc.height);
        Close();
    }

    void Close()
    {
        history.CloseStep(doc.canvas, doc.width, doc.height);
        if (Same(doc, states[position]))
            return;
        states.resize(position + 1);
        states.push_back(doc);
        names.resize(position + 1);
        names.push_back(history.State());
        ++position;
    }

    void Undo()
    {
        const TBitmap before = doc.canvas;
        const bool could = history.CanUndo();
        const THistoryChange change = history.Undo(doc.canvas, doc.width, doc.height);
        ASSERT_EQ(change.Done, could);
        if (!change.Done)
            return;
        ASSERT_GT(position, 0u);
        --position;
        if (!change.Whole) {
            ASSERT_TRUE(Covered(before, doc.canvas, change.Rects));
        }
    }

    void Redo()
    {
        const TBitmap before = doc.canvas;
        const bool could = history.CanRedo();
        const THistoryChange change = history.Redo(doc.canvas, doc.width, doc.height);
        ASSERT_EQ(change.Done, could);
        if (!change.Done)
            return;
        ASSERT_LT(position + 1, states.size());
        ++position;
        if (!change.Whole) {
            ASSERT_TRUE(Covered(before, doc.canvas, change.Rects));
        }
    }

    std::mt19937 random;
    TCanvasHistory history;
    size_t budget;
    Document doc;
    std::vector<Document> states;
    std::vector<uint64_t> names;
    std::map<uint64_t, Document> canvases;
    size_t position = 0;
};

TEST(CanvasHistory, RandomSessionsMatchFullCopies)
{
    // Unlimited, then budgets that keep a few strokes, and one that keeps only the newest step.
    for (size_t budget : {size_t(-1), size_t(20000), size_t(3000), size_t(1)})
        for (unsigned seed = 1; seed <= 4; ++seed) {
            SCOPED_TRACE(::testing::Message() << "budget " << budget << ", seed " << seed);
            Session session(seed, budget);
            session.Run(600);
            if (::testing::Test::HasFatalFailure())
                return;
        }
}

// A stamp of one colour, drawn opaque at (x, y) as one press.
void Click(TCanvasHistory &history, Document &d, int x, int y, int size, TColor colour)
{
    TBitmap stamp(size, size);
    stamp.Canvas().Brush.Color = colour;
    stamp.Canvas().Pen.Color = colour;
    stamp.Canvas().Rectangle(0, 0, size, size);
    history.OpenStep(d.canvas, d.width, d.height);
    Stamp(history, d, stamp, x, y, false, false);
    history.CloseStep(d.canvas, d.width, d.height);
}

TEST(CanvasHistory, StepsThatChangeNoPixelAreNotRecorded)
{
    struct Case {
        const char *what;
        void (*act)(TCanvasHistory &, Document &);
    };
    const Case cases[] = {
        {"a press that draws nothing",
         [](TCanvasHistory &h, Document &d) {
             h.OpenStep(d.canvas, d.width, d.height);
             h.CloseStep(d.canvas, d.width, d.height);
         }},
        {"a black stamp on black", [](TCanvasHistory &h, Document &d) { Click(h, d, 3, 3, 5, clBlack); }},
        {"a stamp wholly outside the canvas",
         [](TCanvasHistory &h, Document &d) { Click(h, d, 50, 3, 5, clWhite); }},
        {"New of the same size on a black canvas",
         [](TCanvasHistory &h, Document &d) {
             h.OpenStep(d.canvas, d.width, d.height);
             h.BeforeReplace(d.canvas, d.width, d.height);
             d = BlackDocument(20, 10);
             h.CloseStep(d.canvas, d.width, d.height);
         }},
        {"Paste of the canvas itself",
         [](TCanvasHistory &h, Document &d) {
             h.OpenStep(d.canvas, d.width, d.height);
             h.BeforeReplace(d.canvas, d.width, d.height);
             d.canvas = TBitmap(d.canvas);
             h.CloseStep(d.canvas, d.width, d.height);
         }},
    };
    for (const Case &c : cases) {
        TCanvasHistory history;
        Document d = BlackDocument(20, 10);
        c.act(history, d);
        EXPECT_FALSE(history.CanUndo()) << c.what;
        EXPECT_EQ(history.Bytes(), 0u) << c.what;
    }
}

// A replacement by a canvas of the same size is judged later; until then and after, the
// history answers as if it had judged the step at once, and the name it handed out meanwhile
// stands for the canvas the judgement found.
TEST(CanvasHistory, AReplacementJudgedLaterAnswersAsOneJudgedAtOnce)
{
    struct Case {
        const char *what;
        bool changes;
        bool judgedByIdle;
    };
    const Case cases[] = {
        {"the same pixels, judged at idle", false, true},
        {"the same pixels, judged by the next question", false, false},
        {"other pixels, judged at idle", true, true},
        {"other pixels, judged by the next question", true, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        TCanvasHistory history;
        Document d = BlackDocument(20, 10);
        Click(history, d, 2, 2, 3, clWhite);
        const Document stamped = d;
        const uint64_t before = history.State();

        history.OpenStep(d.canvas, d.width, d.height);
        history.BeforeReplace(d.canvas, d.width, d.height);
        // Pixels of their own, as a decoded picture has.
        Document replaced = stamped;
        replaced.canvas.MutableBits();
        if (c.changes)
            replaced.canvas.ScanLine(9)[19] = PixelFromColor(clYellow);
        ASSERT_FALSE(replaced.canvas.SharesPixelsWith(stamped.canvas));
        d = replaced;
        history.CloseStep(d.canvas, d.width, d.height);
        ASSERT_TRUE(history.HasUnjudgedStep());
        const uint64_t soFar = history.StateSoFar();
        EXPECT_NE(soFar, 0u);
        EXPECT_NE(soFar, before);
        EXPECT_TRUE(history.MayUndoSoFar());

        if (c.judgedByIdle)
            history.PrepareWhileIdle();
        EXPECT_EQ(history.UndoCount(), c.changes ? 2u : 1u);
        EXPECT_FALSE(history.HasUnjudgedStep());
        EXPECT_EQ(history.State(), c.changes ? soFar : before);
        EXPECT_TRUE(history.IsState(soFar));

        // The first undo takes back the replacement only if it changed something.
        history.Undo(d.canvas, d.width, d.height);
        EXPECT_EQ(Same(d, stamped), c.changes);
        EXPECT_FALSE(history.IsState(soFar));
        history.Redo(d.canvas, d.width, d.height);
        EXPECT_TRUE(Same(d, c.changes ? replaced : stamped));
        EXPECT_TRUE(history.IsState(soFar));
    }
}

// With steps to redo, whether they stay shows in the Redo command at once, so the replacement
// is judged as it closes.
TEST(CanvasHistory, AReplacementWithStepsToRedoIsJudgedAtOnce)
{
    TCanvasHistory history;
    Document d = BlackDocument(20, 10);
    Click(history, d, 2, 2, 3, clWhite);
    history.Undo(d.canvas, d.width, d.height);
    history.OpenStep(d.canvas, d.width, d.height);
    history.BeforeReplace(d.canvas, d.width, d.height);
    d = BlackDocument(20, 10);
    history.CloseStep(d.canvas, d.width, d.height);
    EXPECT_FALSE(history.HasUnjudgedStep());
    EXPECT_TRUE(history.CanRedo());
}

TEST(CanvasHistory, ANewStepDropsTheStepsToRedo)
{
    TCanvasHistory history;
    Document d = BlackDocument(20, 10);
    Click(history, d, 0, 0, 4, clWhite);
    Click(history, d, 5, 0, 4, clWhite);
    history.Undo(d.canvas, d.width, d.height);
    ASSERT_TRUE(history.CanRedo());
    // A step that changes nothing keeps them.
    Click(history, d, 0, 0, 4, clWhite);
    EXPECT_TRUE(history.CanRedo());
    Click(history, d, 10, 0, 4, clWhite);
    EXPECT_FALSE(history.CanRedo());
    EXPECT_EQ(history.UndoCount(), 2u);
}

TEST(CanvasHistory, UndoInTheMiddleOfAStrokeTakesBackWhatItDrewSoFar)
{
    TCanvasHistory history;
    Document d = BlackDocument(20, 10);
    const Document start = d;
    TBitmap stamp(3, 3);
    history.OpenStep(d.canvas, d.width, d.height);
    Stamp(history, d, stamp, 2, 2, false, false);
    EXPECT_TRUE(history.CanUndo());
    history.Undo(d.canvas, d.width, d.height);
    EXPECT_TRUE(Same(d, start));
    // The stroke goes on as a step of its own.
    Stamp(history, d, stamp, 8, 2, true, false);
    const Document drawn = d;
    history.CloseStep(d.canvas, d.width, d.height);
    history.Undo(d.canvas, d.width, d.height);
    EXPECT_TRUE(Same(d, start));
    history.Redo(d.canvas, d.width, d.height);
    EXPECT_TRUE(Same(d, drawn));
}

TEST(CanvasHistory, KeepsWhatADragCoversOnceAndNeverMoreThanTheCanvas)
{
    // A drag of 100 stamps of 16 by 16, two pixels apart, keeps about the area it swept.
    TCanvasHistory history;
    Document d = BlackDocument(400, 300);
    TBitmap stamp(16, 16);
    history.OpenStep(d.canvas, d.width, d.height);
    for (int i = 0; i < 100; ++i)
        Stamp(history, d, stamp, 10 + 2 * i, 10 + i, false, false);
    history.CloseStep(d.canvas, d.width, d.height);
    const size_t swept = (16 + 2 * 99) * (16 + 99) * 4;
    EXPECT_LT(history.Bytes(), swept);
    EXPECT_GT(history.Bytes(), swept / 4);

    // Going back and forth over a small canvas ends up keeping the canvas once.
    history.Clear();
    Document small = BlackDocument(30, 20);
    std::mt19937 random(1);
    history.OpenStep(small.canvas, small.width, small.height);
    for (int i = 0; i < 200; ++i)
        Stamp(history, small, RandomPicture(random, 8, 8), (i * 7) % 30, (i * 5) % 20, true, false);
    EXPECT_LT(history.Bytes(), 30 * 20 * 4 + 1024u);
}

TEST(CanvasHistory, BudgetDropsTheOldestStepsFirst)
{
    Document d = BlackDocument(100, 10);
    TCanvasHistory probe;
    Click(probe, d, 0, 0, 10, clWhite);
    const size_t oneClick = probe.Bytes();

    d = BlackDocument(100, 10);
    TCanvasHistory history(3 * oneClick);
    std::vector<Document> states{d};
    for (int i = 1; i < 10; ++i) {
        Click(history, d, 10 * i, 0, 10, clWhite);
        states.push_back(d);
        EXPECT_LE(history.Bytes(), 3 * oneClick);
    }
    EXPECT_EQ(history.UndoCount(), 3u);
    for (int i = 8; i >= 6; --i) {
        history.Undo(d.canvas, d.width, d.height);
        EXPECT_TRUE(Same(d, states[i]));
    }
    EXPECT_FALSE(history.CanUndo());
    EXPECT_EQ(history.RedoCount(), 3u);

    // A smaller budget keeps the newest step only, and dropping to it is immediate.
    history.SetBudget(1);
    EXPECT_EQ(history.UndoCount() + history.RedoCount(), 3u) << "steps to redo are never dropped";
}

TEST(CanvasHistory, AStepLargerThanTheBudgetIsUndoableOnceThenDroppedFirst)
{
    TCanvasHistory history(1000);
    Document d = BlackDocument(100, 100);
    Click(history, d, 0, 0, 4, clWhite);
    const Document big = d;
    history.OpenStep(d.canvas, d.width, d.height);
    history.BeforeReplace(d.canvas, d.width, d.height);
    d = BlackDocument(3, 2);
    history.CloseStep(d.canvas, d.width, d.height);
    EXPECT_GT(history.Bytes(), 1000u);
    EXPECT_EQ(history.UndoCount(), 1u) << "the click before it is dropped, the new step kept";

    const THistoryChange change = history.Undo(d.canvas, d.width, d.height);
    EXPECT_TRUE(change.Whole);
    EXPECT_TRUE(Same(d, big));
    history.Redo(d.canvas, d.width, d.height);
    EXPECT_EQ(d.canvas.Width(), 3);
    EXPECT_EQ(d.width, 3);

    Click(history, d, 0, 0, 1, clWhite);
    EXPECT_EQ(history.UndoCount(), 1u);
    EXPECT_LE(history.Bytes(), 1000u);
}

TEST(CanvasHistory, TurnedOffItKeepsNothing)
{
    TCanvasHistory history;
    Document d = BlackDocument(20, 10);
    Click(history, d, 0, 0, 4, clWhite);
    history.SetEnabled(false);
    EXPECT_FALSE(history.CanUndo());
    Click(history, d, 5, 0, 4, clWhite);
    EXPECT_FALSE(history.CanUndo());
    EXPECT_EQ(history.Bytes(), 0u);
    history.SetEnabled(true);
    Click(history, d, 10, 0, 4, clWhite);
    EXPECT_TRUE(history.CanUndo());
}

TEST(CanvasHistory, ACanvasReplacedBehindItsBackEndsTheHistorySafely)
{
    TCanvasHistory history;
    Document d = BlackDocument(20, 10);
    Click(history, d, 15, 5, 4, clWhite);
    d = BlackDocument(5, 5);
    const THistoryChange change = history.Undo(d.canvas, d.width, d.height);
    EXPECT_FALSE(change.Done);
    EXPECT_FALSE(history.CanUndo());
    EXPECT_EQ(history.Bytes(), 0u);
}

} // namespace

namespace {

// Changes the history cannot take back, and a step still open, never leave the canvas with the
// name of one it had before.
TEST(CanvasHistory, ItNamesNoCanvasItCannotTellApart)
{
    TCanvasHistory history;
    Document d = BlackDocument(20, 10);
    const uint64_t start = history.State();
    EXPECT_NE(start, 0u);

    history.OpenStep(d.canvas, d.width, d.height);
    history.BeforeDraw(d.canvas, TRect{2, 2, 5, 5});
    d.canvas.ScanLine(2)[2] = PixelFromColor(clWhite);
    EXPECT_EQ(history.State(), 0u) << "a step still open names no canvas";
    history.CloseStep(d.canvas, d.width, d.height);
    const uint64_t stamped = history.State();
    EXPECT_NE(stamped, start);

    history.SetEnabled(false);
    EXPECT_EQ(history.State(), stamped) << "turning it off changes no pixel";
    Click(history, d, 8, 2, 3, clWhite);
    const uint64_t unrecorded = history.State();
    EXPECT_NE(unrecorded, stamped);
    EXPECT_NE(unrecorded, start);
    Click(history, d, 12, 2, 3, clYellow);
    EXPECT_NE(history.State(), unrecorded);

    // A canvas replaced behind the history's back gets a new name as the steps are dropped.
    history.SetEnabled(true);
    Click(history, d, 2, 6, 3, clWhite);
    const uint64_t recorded = history.State();
    d = BlackDocument(30, 10);
    int width = d.width, height = d.height;
    EXPECT_FALSE(history.Undo(d.canvas, width, height).Done);
    EXPECT_NE(history.State(), recorded);
}

} // namespace
