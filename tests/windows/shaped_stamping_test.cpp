// Shaped stamps in the canvas window: the Stamp menu and its keys, the shape shown in the menu
// bar, shaped stamps on the canvas (size, turns, key colour, placing by the centre, snapping),
// the cache of shaped pictures, pictures too large once shaped, and the random variation.
#include <QApplication>
#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QMouseEvent>
#include <QTest>

#include <array>
#include <chrono>
#include <vector>

#include "canvas_window/stamp_shaper.h"
#include "canvas_window/stamp_plan.h"
#include "image_loading/picture_cache.h"
#include "windows_fixture.h"

namespace {

constexpr TColor clRed = 0x000000FF;
constexpr TColor clBlue = 0x00FF0000;
constexpr TColor clGreen = 0x00008000;
constexpr TColor clMagenta = 0x00FF00FF;

using Box = std::array<int, 4>;

class ShapedStampingTest : public WindowsTest {
protected:
    void SetUp() override
    {
        WindowsTest::SetUp();
        ResetStampRandom();
        // The pictures count as settled, as a user's are, so the decoded-picture cache keeps
        // them and a repeated stamp shares the decoded pixels.
        const auto ahead = TPictureCache::DefaultSettleTime + std::chrono::milliseconds(1);
        PictureCache.SetClock([ahead] { return FileClockNow() + ahead.count(); });
        Form2->CheckBox5->setChecked(true);
    }

    std::string Bmp(const std::string &name, int width, int height, const Painter &paint)
    {
        PaintedBitmap(width, height, paint).SaveToFile(dir.file(name));
        return dir.file(name);
    }
    TStampShaper &Shaper() { return *Form1->Shaper; }
    TColor Pixel(int x, int y) { return Form1->Image1->Canvas().Pixels(x, y); }
    // The bounding box of the canvas pixels that are not black: left, top, right, bottom.
    Box Painted()
    {
        Box box{400, 400, -1, -1};
        for (int y = 0; y < 400; ++y)
            for (int x = 0; x < 400; ++x)
                if (Pixel(x, y) != clBlack)
                    box = {std::min(box[0], x), std::min(box[1], y), std::max(box[2], x + 1), std::max(box[3], y + 1)};
        return box;
    }
    std::vector<TColor> Canvas()
    {
        std::vector<TColor> pixels;
        for (int y = 0; y < 400; ++y)
            for (int x = 0; x < 400; ++x)
                pixels.push_back(Pixel(x, y));
        return pixels;
    }
    void Key(int key, Qt::KeyboardModifiers modifiers = {})
    {
        if (!Form1->isActiveWindow()) {
            Form1->show();
            Form1->activateWindow();
            QApplication::setActiveWindow(Form1);
            QApplication::processEvents();
        }
        QTest::keyClick(Form1, Qt::Key(key), modifiers);
    }
    void Restart()
    {
        delete Form1;
        Form1 = new TForm1();
        Form1->FollowStampList(Form2);
        ResetStampRandom();
    }

    TempDir dir;
};

TEST_F(ShapedStampingTest, TheStampMenuKeysSetTheShapeShownInTheMenuBar)
{
    const QList<QAction *> menus = Form1->MainMenu1->actions();
    EXPECT_EQ(Shaper().ShapeLabel->text(), QString::fromUtf8("100%  0°"));

    struct Case {
        int key;
        Qt::KeyboardModifiers modifiers;
        TStampShape shape;
        const char *label;
    } cases[] = {
        {Qt::Key_BracketLeft, {}, {75, 0}, "75%  0°"},
        {Qt::Key_BracketLeft, {}, {67, 0}, "67%  0°"},
        {Qt::Key_BracketRight, {}, {75, 0}, "75%  0°"},
        {Qt::Key_BraceRight, Qt::ShiftModifier, {75, 15}, "75%  15°"},
        {Qt::Key_BraceLeft, Qt::ShiftModifier, {75, 0}, "75%  0°"},
        {Qt::Key_BraceLeft, Qt::ShiftModifier, {75, 345}, "75%  345°"},
        {Qt::Key_H, {}, {75, 345, true, false}, "75%  345°  ↔"},
        {Qt::Key_V, {}, {75, 345, true, true}, "75%  345°  ↔  ↕"},
        {Qt::Key_1, {}, {100, 345, true, true}, "100%  345°  ↔  ↕"},
        {Qt::Key_0, {}, {100, 0, false, false}, "100%  0°"},
    };
    for (const Case &c : cases) {
        Key(c.key, c.modifiers);
        EXPECT_EQ(Shaper().Shape, c.shape) << c.label;
        EXPECT_EQ(Shaper().ShapeLabel->text(), QString::fromUtf8(c.label));
        EXPECT_EQ(Shaper().Mirror1->isChecked(), c.shape.Mirror);
    }
    EXPECT_FALSE(Shaper().PlacesByCentre());
    EXPECT_FALSE(Shaper().Varies());
    // The label adds no height to the menu bar, so the client area stays as designed.
    EXPECT_LE(Shaper().ShapeLabel->sizeHint().height(), Form1->MainMenu1->actionGeometry(menus[0]).height());
}

TEST_F(ShapedStampingTest, AShapedStampLandsAtThePointerOrByItsCentreAndSnapsToItsShapedSize)
{
    const std::string file = Bmp("a.bmp", 64, 48, [](int x, int) { return x < 32 ? clRed : clBlue; });
    SetEntries({file});
    Shaper().SetShape({50, 0});
    Form1->PutImage(100, 100);
    EXPECT_EQ(Painted(), (Box{100, 100, 132, 124}));
    EXPECT_EQ(Pixel(115, 110), clRed);
    EXPECT_EQ(Pixel(116, 110), clBlue);

    struct Case {
        TStampShape shape;
        bool byCentre, snap;
        int x, y;
        Box painted;
        TColor leftColour;
    } cases[] = {
        {{50, 0}, true, false, 100, 100, {84, 88, 116, 112}, clRed},
        {{50, 0, true}, false, false, 100, 100, {100, 100, 132, 124}, clBlue},
        {{100, 90}, false, false, 10, 10, {10, 10, 58, 74}, clRed},
        {{100, 90}, true, false, 10, 10, {0, 0, 34, 42}, clRed},
        {{50, 0}, true, true, 70, 50, {64, 48, 96, 72}, clRed},
    };
    for (const Case &c : cases) {
        PatBlt(Form1->Image1->Canvas(), 0, 0, 400, 400, BLACKNESS);
        Shaper().SetShape(c.shape);
        Shaper().PlaceByCentre1->setChecked(c.byCentre);
        Form2->CheckBox3->setChecked(c.snap);
        Form1->PutImage(c.x, c.y);
        EXPECT_EQ(Painted(), c.painted) << c.shape.Percent << "% " << c.shape.Angle << " centre " << c.byCentre;
        // A quarter turn clockwise puts the picture's left half at the top.
        EXPECT_EQ(Pixel(c.painted[0], c.painted[1]), c.leftColour);
    }
    EXPECT_TRUE(errors.empty());
}

TEST_F(ShapedStampingTest, TurnedCornersAndTheKeyColourShowTheCanvasWhateverTheTransparencyOption)
{
    SetEntries({dir.Write("k.gif", PaintedGif(20, 20, [](int x, int y) {
                    return x >= 5 && x < 15 && y >= 5 && y < 15 ? clGreen : clMagenta;
                }))});
    for (const bool noTransparency : {false, true}) {
        PatBlt(Form1->Image1->Canvas(), 0, 0, 400, 400, BLACKNESS);
        Form2->CheckBox4->setChecked(noTransparency);
        Shaper().SetShape({200, 45});
        Form1->PutImage(100, 100);
        const Box box = Painted();
        EXPECT_GT(box[2], box[0]);
        // The turned picture's corners are the canvas's black.
        EXPECT_EQ(Pixel(100, 100), clBlack) << noTransparency;
        bool magenta = false;
        for (int y = box[1]; y < box[3]; ++y)
            for (int x = box[0]; x < box[2]; ++x)
                magenta |= ((Pixel(x, y) & 0xFF) > 16 && (Pixel(x, y) >> 16 & 0xFF) > 16);
        // With transparency the key colour is left out with no fringe of it; without, it is
        // stamped as the picture looks.
        EXPECT_EQ(magenta, noTransparency);
    }
    EXPECT_TRUE(errors.empty());
}

TEST_F(ShapedStampingTest, ARepeatedShapedStampIsTakenFromTheCacheAndATooLargeOneDrawsNothing)
{
    const std::string small = Bmp("s.bmp", 40, 40, [](int x, int y) { return (x + y) % 2 ? clRed : clBlue; });
    const std::string big = Bmp("b.bmp", 2049, 2049, [](int, int) { return clGreen; });
    SetEntries({small, small, big, small});
    Shaper().SetShape({50, 30});
    Form1->PutImage(10, 10);
    const auto misses = Shaper().Cache.Misses;
    Form1->PutImage(100, 10);
    EXPECT_EQ(Shaper().Cache.Hits, 1u);
    EXPECT_EQ(Shaper().Cache.Misses, misses);
    EXPECT_NE(Pixel(120, 30), clBlack);

    // 800% of the big picture is more than the program holds: that stamp draws nothing and
    // says nothing, and the next one draws.
    PatBlt(Form1->Image1->Canvas(), 0, 0, 400, 400, BLACKNESS);
    Shaper().SetShape({800, 0});
    Form1->PutImage(0, 0);
    EXPECT_EQ(Painted()[2], -1);
    EXPECT_TRUE(errors.empty());
    Form1->PutImage(0, 0);
    EXPECT_EQ(Painted(), (Box{0, 0, 320, 320}));
}

TEST_F(ShapedStampingTest, TheSizeLimitTestsThePictureAsItsFileHasIt)
{
    SetEntries({Bmp("big.bmp", 64, 48, [](int, int) { return clRed; }),
                Bmp("small.bmp", 30, 30, [](int, int) { return clBlue; })});
    Form2->CheckBox1->setChecked(true);
    Form2->Edit1->setText("40");
    Form2->Edit2->setText("40");
    // At 50% the big picture would fit the limit, and at 200% the small one would not.
    Shaper().SetShape({50, 0});
    Form1->PutImage(0, 0);
    EXPECT_EQ(Painted()[2], -1);
    Shaper().SetShape({200, 0});
    Form1->PutImage(100, 100);
    EXPECT_EQ(Painted(), (Box{100, 100, 160, 160}));
    EXPECT_TRUE(errors.empty());
}

// The entries a session of random stamps chooses, with the labels the stamp list shows.
std::vector<std::string> RandomLabels(bool vary, TStampShaper &shaper, int stamps)
{
    shaper.VaryAtRandom1->setChecked(vary);
    std::vector<std::string> labels;
    for (int i = 0; i < stamps; ++i) {
        Form1->PutImage(20 * (i % 15), 20 * (i / 15));
        labels.push_back(Form2->Label2->text().toStdString());
    }
    return labels;
}

TEST_F(ShapedStampingTest, RandomVariationReplaysFromAFreshStartAndChoosesTodaysEntries)
{
    std::vector<std::string> entries;
    for (int i = 0; i < 10; ++i)
        entries.push_back(Bmp("e" + std::to_string(i) + ".bmp", 16 + i, 12, [i](int x, int y) {
            return (x * 7 + y * 3 + i) % 5 ? clRed + TColor(i * 20) : clBlue;
        }));
    SetEntries(entries);
    Form2->CheckBox5->setChecked(false);
    Shaper().Ranges = {25, 300, 90, true};

    const std::vector<std::string> plain = RandomLabels(false, Shaper(), 60);
    // The first entries of the generator's sequence, as they have always been for ten entries.
    EXPECT_EQ(std::vector<std::string>(plain.begin(), plain.begin() + 6),
              (std::vector<std::string>{"6", "0", "2", "0", "6", "7"}));
    const std::vector<TColor> unvaried = Canvas();

    std::vector<TColor> first;
    for (int run = 0; run < 2; ++run) {
        Restart();
        Shaper().Ranges = {25, 300, 90, true};
        EXPECT_EQ(RandomLabels(true, Shaper(), 60), plain) << "run " << run;
        if (run == 0) {
            first = Canvas();
            EXPECT_NE(first, unvaried);
        } else {
            EXPECT_EQ(Canvas(), first);
        }
    }
    // The shape the outline would show is the one the next stamp takes.
    const TStampShape peeked = Shaper().PeekShape();
    EXPECT_EQ(Shaper().PeekShape(), peeked);
    EXPECT_EQ(Shaper().NextShape(), peeked);
    EXPECT_TRUE(errors.empty());
}

TEST_F(ShapedStampingTest, TheRangesDialogChangesTheRangesOnlyWhenConfirmed)
{
    const TShapeVariation before = Shaper().Ranges;
    for (const bool confirm : {false, true}) {
        Shaper().AskRanges = [confirm](QWidget *, TShapeVariation &ranges) {
            ranges = {10, 20, 5, false};
            return confirm;
        };
        Shaper().RandomRanges1->trigger();
        const TShapeVariation confirmed{10, 20, 5, false};
        EXPECT_EQ(Shaper().Ranges, confirm ? confirmed : before);
    }
}

} // namespace
