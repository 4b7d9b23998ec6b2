// The outline of the next stamp under the pointer: that it is the rectangle the next press
// paints, that working it out moves nothing a press relies on, that it never reports an error,
// and that it is painted over the canvas but never into it.
#include <QAction>
#include <QCheckBox>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPushButton>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <ostream>

#include "canvas_window/stamp_outline.h"
#include "canvas_window/stamp_shaper.h"
#include "canvas_window/stamp_plan.h"
#include "image_loading/picture_cache.h"
#include "image_loading/spi_loader.h"
#include "windows_fixture.h"

static bool operator==(const TRect &a, const TRect &b)
{
    return a.Left == b.Left && a.Top == b.Top && a.Right == b.Right && a.Bottom == b.Bottom;
}

static std::ostream &operator<<(std::ostream &out, const TRect &r)
{
    return out << "(" << r.Left << "," << r.Top << ")-(" << r.Right << "," << r.Bottom << ")";
}

namespace {

constexpr TColor clBlue = 0x00FF0000;

class StampOutlineTest : public WindowsTest {
protected:
    void SetUp() override
    {
        WindowsTest::SetUp();
        ResetStampRandom();
        // Three solid blue pictures whose sizes tell them apart.
        entries = {Bmp("a.bmp", 10, 8), Bmp("b.bmp", 20, 6), Bmp("c.bmp", 7, 30)};
        SetEntries(entries);
        Black();
    }

    std::string Bmp(const std::string &name, int width, int height)
    {
        TBitmap bitmap(width, height);
        for (int y = 0; y < height; ++y)
            for (int x = 0; x < width; ++x)
                bitmap.ScanLine(y)[x] = PixelFromColor(clBlue);
        bitmap.SaveToFile(dir.file(name));
        return dir.file(name);
    }
    void Black() { PatBlt(Form1->Image1->Canvas(), 0, 0, 400, 400, BLACKNESS); }

    void Mouse(QEvent::Type type, int x, int y, Qt::MouseButton button, Qt::MouseButtons buttons)
    {
        QMouseEvent event(type, QPointF(x, y), Form1->Image1->mapToGlobal(QPointF(x, y)), button, buttons, {});
        QCoreApplication::sendEvent(Form1->Image1, &event);
    }
    void Hover(int x, int y) { Mouse(QEvent::MouseMove, x, y, Qt::NoButton, Qt::NoButton); }
    // A whole click: press, then release at the same point.
    void Click(int x, int y)
    {
        Mouse(QEvent::MouseButtonPress, x, y, Qt::LeftButton, Qt::LeftButton);
        Mouse(QEvent::MouseButtonRelease, x, y, Qt::LeftButton, Qt::NoButton);
    }
    // The pointer rests: what waited for it is worked out.
    void Rest() { Form1->StampOutline->SettleNow(); }
    TRect Outline() const { return Form1->Image1->Outline(); }
    std::string Label() const { return Form2->Label2->text().toStdString(); }

    // The smallest rectangle holding every pixel that is no longer black.
    TRect Painted()
    {
        TRect box{400, 400, 0, 0};
        for (int y = 0; y < 400; ++y)
            for (int x = 0; x < 400; ++x)
                if (Form1->Image1->Canvas().Pixels(x, y) != clBlack) {
                    box.Left = std::min(box.Left, x);
                    box.Top = std::min(box.Top, y);
                    box.Right = std::max(box.Right, x + 1);
                    box.Bottom = std::max(box.Bottom, y + 1);
                }
        return box.Right > box.Left ? box : TRect{};
    }

    TempDir dir;
    std::vector<std::string> entries;
};

// The outline shown before a click is exactly the block that click paints, whatever the options;
// and hovering, resting and hovering again move neither the list-order position nor the generator
// nor Label2, nor what the staging image and the loader hold, so the click takes the entry it
// would have taken without the hover.
TEST_F(StampOutlineTest, IsTheRectangleTheNextPressPaintsAndMovesNothing)
{
    struct Case {
        const char *what;
        bool listOrder, frame, snap, limit;
        int position;
        int x, y;
        // The Stamp menu's shape, placing by the centre, and sizes varied at random.
        TStampShape shape = {};
        bool byCentre = false, vary = false;
    } cases[] = {
        {"list order", true, false, false, false, 1, 50, 60},
        {"with frame", true, true, false, false, 2, 50, 60},
        {"snapped to the grid", true, false, true, false, 1, 57, 45},
        {"cut at the right edge", true, false, false, false, 1, 393, 10},
        {"framed at the bottom edge", true, true, false, false, 2, 30, 385},
        {"random order", false, false, false, false, 0, 120, 130},
        {"random, framed and snapped", false, true, true, false, 0, 121, 133},
        {"within the size limit", true, false, false, true, 0, 200, 200},
        {"halved and turned a quarter, by its centre", true, false, false, false, 1, 150, 150, {50, 90}, true},
        {"doubled, mirrored, snapped to its shaped size", true, true, true, false, 2, 77, 95, {200, 0, true}},
        {"sized at random, framed", false, true, false, false, 0, 210, 90, {}, false, true},
    };
    uint32_t seed = 1;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Black();
        Form2->CheckBox5->setChecked(c.listOrder);
        Form2->CheckBox2->setChecked(c.frame);
        Form2->CheckBox3->setChecked(c.snap);
        Form2->CheckBox1->setChecked(c.limit);
        Form2->Edit1->setText("10");
        Form2->Edit2->setText("8");
        Form1->StampIndex = c.position;
        Form1->Shaper->SetShape(c.shape);
        Form1->Shaper->PlaceByCentre1->setChecked(c.byCentre);
        Form1->Shaper->VaryAtRandom1->setChecked(c.vary);
        // Sizes only, so that the painted block is exactly a rectangle.
        Form1->Shaper->Ranges = {30, 300, 0, false};
        seed = seed * 7 + 3;
        ResetStampRandom(seed);
        const int expectedEntry = c.listOrder ? c.position : NextStampRandom() % 3;
        ResetStampRandom(seed);
        Form2->Label2->setText("before");
        const TBitmap *staged = Form1->Image2->Picture();
        const TBitmap *loaded = SpiLoader.FBitmap.get();
        const std::string loaderFile = SpiLoader.FFileName;

        Hover(c.x + 30, c.y + 5);
        Rest();
        Hover(c.x, c.y);
        Rest();
        const TRect shown = Outline();
        EXPECT_EQ(Label(), "before");
        EXPECT_EQ(Form1->StampIndex, c.position);
        EXPECT_EQ(Form1->Image2->Picture(), staged);
        EXPECT_EQ(SpiLoader.FBitmap.get(), loaded);
        EXPECT_EQ(SpiLoader.FFileName, loaderFile);

        Click(c.x, c.y);
        EXPECT_EQ(Label(), std::to_string(expectedEntry));
        // A frame may stand beyond the canvas's edge, where no pixel shows it.
        const TRect onCanvas{std::max(shown.Left, 0), std::max(shown.Top, 0), std::min(shown.Right, 400),
                             std::min(shown.Bottom, 400)};
        EXPECT_EQ(onCanvas, Painted());
        EXPECT_GT(shown.Width(), 0);
    }
    Form1->Shaper->SetShape({});
    Form1->Shaper->PlaceByCentre1->setChecked(false);
    Form1->Shaper->VaryAtRandom1->setChecked(false);
    EXPECT_TRUE(errors.empty());
}

// Whatever keeps a press from stamping, or makes it report an error, leaves the outline out
// quietly: no error box, and nothing moved.
TEST_F(StampOutlineTest, ShowsNothingAndSaysNothingWhenThePressWouldNotStamp)
{
    struct Case {
        const char *what;
        std::function<void()> arrange;
    } cases[] = {
        {"a limit text that is no number", [] { Form2->CheckBox1->setChecked(true); Form2->Edit1->setText("abc"); }},
        {"a picture beyond the size limit", [] { Form2->CheckBox1->setChecked(true); Form2->Edit1->setText("9"); }},
        {"an empty list", [] { SetEntries({}); }},
        {"a position beyond the list", [] { Form1->StampIndex = 3; }},
        {"a file that is gone", [this] { SetEntries({dir.file("gone.bmp")}); }},
        {"a file that is no picture", [this] { SetEntries({dir.Write("junk.bmp", {'B', 'M', 1, 2, 3})}); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        SetEntries(entries);
        Form2->CheckBox5->setChecked(true);
        Form2->CheckBox1->setChecked(false);
        Form2->Edit1->setText("400");
        Form1->StampIndex = 0;
        c.arrange();
        const int32_t position = Form1->StampIndex;
        Form2->Label2->setText("before");

        Hover(100, 100);
        Rest();
        EXPECT_EQ(Outline(), TRect{});
        // A file that failed is not tried again at every rest, only for the next choice.
        Hover(101, 101);
        EXPECT_FALSE(Form1->StampOutline->Waiting());
        EXPECT_EQ(Outline(), TRect{});
        EXPECT_EQ(Label(), "before");
        EXPECT_EQ(Form1->StampIndex, position);
    }
    EXPECT_TRUE(errors.empty()) << errors.front().text.toStdString();
}

// A picture the cache does not hold is loaded only once the pointer rests, so moving never
// waits for a decoder; a kept one shows at once, and a change of option or position shows in
// the outline without the pointer moving.
TEST_F(StampOutlineTest, LoadsOnlyAtRestUnlessCachedAndFollowsOptionChanges)
{
    Form2->CheckBox5->setChecked(true);
    Hover(40, 40);
    EXPECT_TRUE(Form1->StampOutline->Waiting());
    EXPECT_EQ(Outline(), TRect{});
    Rest();
    EXPECT_EQ(Outline(), (TRect{40, 40, 50, 48}));

    // Files old enough for the cache: the first press keeps a.bmp, the outline then finds it.
    PictureCache.SetSettleTime(std::chrono::nanoseconds(0));
    Click(40, 40);
    Click(60, 60);
    Click(80, 80);
    EXPECT_EQ(Form1->StampIndex, 0);
    const TBitmap *loaded = SpiLoader.FBitmap.get();
    Hover(100, 100);
    EXPECT_FALSE(Form1->StampOutline->Waiting());
    EXPECT_EQ(Outline(), (TRect{100, 100, 110, 108}));
    // Neither the presses nor the outline go through the loader's current file.
    EXPECT_EQ(SpiLoader.FBitmap.get(), loaded);
    EXPECT_TRUE(SpiLoader.FFileName.empty());

    Form2->CheckBox2->setChecked(true);
    EXPECT_EQ(Outline(), (TRect{99, 99, 111, 109}));
    Press(Form1, Qt::Key_Down);
    EXPECT_EQ(Outline(), (TRect{99, 99, 121, 107}));
    Form2->Button3->click(); // "リセット"
    EXPECT_EQ(Outline(), (TRect{99, 99, 111, 109}));
    SetEntries({});
    QCoreApplication::processEvents();
    EXPECT_EQ(Outline(), TRect{});
    EXPECT_TRUE(errors.empty());
}

// The outline is on the screen only: the canvas's pixels never hold it. It goes with the
// pointer, with a press, and with the View menu's switch, and a release shows the next stamp.
TEST_F(StampOutlineTest, IsPaintedOverTheCanvasOnlyAndCanBeSwitchedOff)
{
    Form2->CheckBox5->setChecked(true);
    Form1->show();
    const TBitmap before = Form1->Image1->Canvas().Bitmap();
    Hover(40, 40);
    Rest();
    ASSERT_EQ(Outline(), (TRect{40, 40, 50, 48}));

    const QImage screen = Form1->Image1->grab().toImage();
    int differing = 0;
    for (int y = 30; y < 60; ++y)
        for (int x = 30; x < 60; ++x) {
            const bool edge = x >= 40 && x < 50 && y >= 40 && y < 48 && (x == 40 || x == 49 || y == 40 || y == 47);
            const bool dark = screen.pixel(x, y) == qRgb(0, 0, 0);
            if (!edge) {
                EXPECT_TRUE(dark) << "(" << x << "," << y << ") is outside the outline";
            }
            differing += edge && !dark;
        }
    EXPECT_GE(differing, 8);
    const TBitmap &canvas = Form1->Image1->Canvas().Bitmap();
    for (int y = 0; y < 400; ++y)
        ASSERT_EQ(std::memcmp(canvas.ScanLine(y), before.ScanLine(y), 400 * 4), 0) << "row " << y;

    Mouse(QEvent::MouseButtonPress, 40, 40, Qt::LeftButton, Qt::LeftButton);
    EXPECT_EQ(Outline(), TRect{});
    Mouse(QEvent::MouseMove, 70, 70, Qt::NoButton, Qt::LeftButton);
    EXPECT_EQ(Outline(), TRect{});
    Mouse(QEvent::MouseButtonRelease, 70, 70, Qt::LeftButton, Qt::NoButton);
    Rest();
    EXPECT_EQ(Outline(), (TRect{70, 70, 77, 100})) << "the release shows the stamp after the drag's";

    QEvent leave(QEvent::Leave);
    QCoreApplication::sendEvent(Form1->Image1, &leave);
    EXPECT_EQ(Outline(), TRect{});

    ASSERT_TRUE(Form1->StampOutline1->isChecked());
    Form1->StampOutline1->trigger();
    Hover(40, 40);
    Rest();
    EXPECT_EQ(Outline(), TRect{});
    Form1->StampOutline1->trigger();
    Rest();
    EXPECT_EQ(Outline(), (TRect{40, 40, 47, 70}));
}

} // namespace
