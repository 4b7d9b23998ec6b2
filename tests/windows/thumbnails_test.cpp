// The stamp list's thumbnails: how a picture is fitted, what an entry shows, the cache's bound,
// and entries that come and go while thumbnails are being made.
#include <QApplication>
#include <QElapsedTimer>
#include <QAction>
#include <QListWidget>
#include <QPushButton>
#include <QStyle>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/text.h"
#include "windows_fixture.h"

namespace {

// Runs the event loop until done() holds, for at most a few seconds.
bool WaitUntil(const std::function<bool()> &done)
{
    QElapsedTimer timer;
    timer.start();
    while (!done()) {
        if (timer.elapsed() > 5000)
            return false;
        QApplication::processEvents(QEventLoop::AllEvents, 20);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

QImage Filled(int width, int height, QRgb colour, QImage::Format format = QImage::Format_ARGB32)
{
    QImage image(width, height, format);
    image.fill(colour);
    return image;
}

TEST(FitThumbnail, KeepsTheProportionsAndAveragesWhatEachPixelCovers)
{
    // One-pixel black and white stripes: averaged they are grey, sampled they stay black or white.
    QImage stripes(240, 120, QImage::Format_RGB32);
    for (int y = 0; y < stripes.height(); ++y)
        for (int x = 0; x < stripes.width(); ++x)
            stripes.setPixel(x, y, x % 2 ? qRgb(255, 255, 255) : qRgb(0, 0, 0));
    const QImage fitted = FitThumbnail(stripes, 12);
    ASSERT_EQ(fitted.size(), QSize(12, 6));
    for (int x = 0; x < 12; ++x)
        EXPECT_NEAR(qGray(fitted.pixel(x, 3)), 128, 12) << "column " << x;

    EXPECT_EQ(FitThumbnail(Filled(30, 300, qRgb(1, 2, 3)), 12).size(), QSize(1, 12));
    // A long thin picture still shows a line.
    EXPECT_EQ(FitThumbnail(Filled(5000, 2, qRgb(1, 2, 3)), 12).size(), QSize(12, 1));
    // A picture that fits is not enlarged, and the thumbnail owns its pixels.
    const QImage small = Filled(5, 3, qRgb(9, 8, 7));
    const QImage kept = FitThumbnail(small, 12);
    EXPECT_EQ(kept.size(), QSize(5, 3));
    EXPECT_NE(kept.constBits(), small.constBits());
    EXPECT_TRUE(FitThumbnail(QImage(), 12).isNull());
}

TEST(FitThumbnail, TransparentPixelsLendNoColour)
{
    // Opaque red beside fully transparent green: the average is half-transparent pure red.
    QImage picture(48, 48, QImage::Format_ARGB32);
    for (int y = 0; y < 48; ++y)
        for (int x = 0; x < 48; ++x)
            picture.setPixel(x, y, x % 2 ? qRgba(255, 0, 0, 255) : qRgba(0, 255, 0, 0));
    const QImage fitted = FitThumbnail(picture, 12).convertToFormat(QImage::Format_ARGB32);
    const QRgb middle = fitted.pixel(6, 6);
    EXPECT_NEAR(qAlpha(middle), 128, 8);
    EXPECT_GE(qRed(middle), 250);
    EXPECT_LE(qGreen(middle), 4);
}

// A source that makes a one-colour thumbnail named by the path ("red", "green", ...; "broken"
// fails), and can be held at a gate to keep a thumbnail in flight.
struct FakeSource : TThumbnailSource {
    struct Shared {
        std::mutex lock;
        std::condition_variable opened;
        bool gateOpen = true;
        std::atomic<int> made = 0;
        std::atomic<int> waiting = 0;
    };
    explicit FakeSource(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}

    TThumbnail Make(const std::string &path, int side) override
    {
        {
            std::unique_lock guard(shared_->lock);
            ++shared_->waiting;
            shared_->opened.wait(guard, [this] { return shared_->gateOpen; });
            --shared_->waiting;
        }
        ++shared_->made;
        const std::string name = path.substr(path.rfind('/') + 1);
        if (name == "broken")
            return {TThumbnail::TKind::Failed, {}};
        return {TThumbnail::TKind::Picture, Filled(side, side, QColor(QString::fromStdString(name)).rgb())};
    }

    std::shared_ptr<Shared> shared_;
};

class ThumbnailsTest : public WindowsTest {
protected:
    void SetUp() override
    {
        WindowsTest::SetUp();
        Form2->Thumbnails->SetSourceMaker([shared = shared] { return std::make_unique<FakeSource>(shared); });
    }
    void TearDown() override
    {
        SetGate(true);
        WindowsTest::TearDown();
    }

    void SetGate(bool open)
    {
        {
            const std::lock_guard guard(shared->lock);
            shared->gateOpen = open;
        }
        shared->opened.notify_all();
    }

    // The colour in the middle of the thumbnail's place in a row, as the list paints it now.
    static QRgb ThumbnailPixel(int row)
    {
        QListWidget *list = Form2->ListBox1;
        const QRect rect = list->visualItemRect(list->item(row));
        const int middle = (TForm2::ThumbnailSide - 1) / 2;
        return list->viewport()->grab().toImage().pixel(rect.topLeft() + QPoint(1 + middle, middle));
    }

    std::shared_ptr<FakeSource::Shared> shared = std::make_shared<FakeSource::Shared>();
    const QColor olive{128, 128, 0};
};

TEST_F(ThumbnailsTest, EntriesInViewShowTheirThumbnailOrTheMarkOfAFileThatDoesNotLoad)
{
    SetEntries({"/p/red", "/p/broken", "/p/blue"});
    for (int row = 0; row < 3; ++row)
        EXPECT_EQ(ThumbnailPixel(row), olive.rgb()) << "nothing shows before the thumbnails are made";
    ASSERT_TRUE(WaitUntil([this] {
        Form2->ListBox1->viewport()->repaint();
        return shared->made == 3 && Form2->Thumbnails->Count() == 3;
    }));
    EXPECT_EQ(ThumbnailPixel(0), qRgb(255, 0, 0));
    EXPECT_EQ(ThumbnailPixel(2), qRgb(0, 0, 255));
    const QImage mark = Form2->Thumbnails->BrokenMark().toImage();
    EXPECT_EQ(ThumbnailPixel(1), mark.pixel((mark.width() - 1) / 2, (mark.height() - 1) / 2));
    EXPECT_NE(ThumbnailPixel(1), olive.rgb());

    // Made once: painting again asks for nothing.
    Form2->ListBox1->viewport()->repaint();
    EXPECT_EQ(Form2->Thumbnails->Pending(), 0u);
    EXPECT_EQ(shared->made, 3);
}

TEST_F(ThumbnailsTest, OnlyRowsInViewAreMadeAndTheCacheStaysBounded)
{
    // 20 rows of 12 pixels are in view in the 249-pixel list.
    Form2->Thumbnails->SetCapacity(0);
    EXPECT_EQ(Form2->Thumbnails->Capacity(), TThumbnails::MinimumCapacity);
    std::vector<std::string> entries;
    for (int i = 0; i < 3000; ++i)
        entries.push_back("/p/" + std::to_string(i) + "/green");
    SetEntries(entries);
    ASSERT_TRUE(WaitUntil([this] {
        Form2->ListBox1->viewport()->repaint();
        return shared->made >= 20 && Form2->Thumbnails->Pending() == 0;
    }));
    EXPECT_LE(shared->made, 25);

    // Scrolled through the whole list, every row in view is made, and no more are kept than
    // the cache's places.
    QListWidget *list = Form2->ListBox1;
    for (int top = 0; top < 1500; top += 20) {
        list->scrollToItem(list->item(top), QAbstractItemView::PositionAtTop);
        list->viewport()->repaint();
        ASSERT_TRUE(WaitUntil([this] { return Form2->Thumbnails->Pending() == 0 && shared->waiting == 0; }));
        QApplication::processEvents();
        ASSERT_LE(Form2->Thumbnails->Count(), TThumbnails::MinimumCapacity);
    }
    EXPECT_GT(shared->made, 1400);
    list->scrollToTop();
    ASSERT_TRUE(WaitUntil([this] {
        Form2->ListBox1->viewport()->repaint();
        return Form2->Thumbnails->Pending() == 0 && shared->waiting == 0 && ThumbnailPixel(0) == qRgb(0, 128, 0);
    })) << "the rows in view show their thumbnails again";
}

TEST_F(ThumbnailsTest, EntriesRemovedAndAddedWhileAThumbnailIsMadeGetTheirOwn)
{
    SetGate(false);
    SetEntries({"/p/red", "/p/green", "/p/blue"});
    Form2->ListBox1->viewport()->repaint();
    ASSERT_TRUE(WaitUntil([this] { return shared->waiting == 1; }));
    // The first entry's thumbnail is in flight; the list changes under it.
    Form2->ListBox1->item(0)->setSelected(true);
    Form2->Button2->click();
    Form2->AddEntries({"/p/yellow", "/p/red"});
    SetGate(true);
    ASSERT_TRUE(WaitUntil([this] {
        Form2->ListBox1->viewport()->repaint();
        return Form2->Thumbnails->Pending() == 0 && shared->waiting == 0 && Form2->Thumbnails->Count() == 4;
    }));
    const QRgb want[] = {qRgb(0, 128, 0), qRgb(0, 0, 255), qRgb(255, 255, 0), qRgb(255, 0, 0)};
    for (int row = 0; row < 4; ++row)
        EXPECT_EQ(ThumbnailPixel(row), want[row]) << "row " << row;

    // Clearing the list while thumbnails wait drops them; nothing lands on later entries.
    SetGate(false);
    SetEntries({"/q/red", "/q/green", "/q/blue"});
    Form2->ListBox1->viewport()->repaint();
    ASSERT_TRUE(WaitUntil([this] { return shared->waiting == 1; }));
    Form2->Clear1->trigger();
    EXPECT_EQ(Form2->Thumbnails->Pending(), 0u);
    Form2->AddEntries({"/q/blue"});
    SetGate(true);
    ASSERT_TRUE(WaitUntil([this] {
        Form2->ListBox1->viewport()->repaint();
        return Form2->Thumbnails->Pending() == 0 && shared->waiting == 0 && ThumbnailPixel(0) == qRgb(0, 0, 255);
    }));
}

// The program's own source: bitmaps natively, other kinds through a decoder helper of the
// worker's own, and a file that does not load gets the mark.
TEST_F(ThumbnailsTest, TheProgramsSourceReadsFilesAsStampingDoes)
{
    TempDir dir;
    TBitmap red(40, 20);
    for (int y = 0; y < 20; ++y)
        for (int x = 0; x < 40; ++x)
            red.ScanLine(y)[x] = 0xFFFF0000u;
    red.SaveToFile(dir.file("red.bmp"));
    const std::string broken = dir.Write("broken.bmp", {'B', 'M', 1, 2, 3});
    const std::string gif = dir.Write("blue.gif", PaintedGif(30, 30, [](int, int) { return TColor(0x00FF0000); }));
    const std::string folder = ExtractFilePath(Application->ExeName());
    std::unique_ptr<TThumbnailSource> source;
    std::thread([&] { source = LoaderThumbnailSource(folder, folder + "/ketto-decoder"); }).join();

    const TThumbnail fromBmp = source->Make(dir.file("red.bmp"), 12);
    ASSERT_EQ(fromBmp.Kind, TThumbnail::TKind::Picture);
    EXPECT_EQ(fromBmp.Image.size(), QSize(12, 6));
    EXPECT_EQ(fromBmp.Image.pixel(6, 3), qRgb(255, 0, 0));
    for (const std::string &bad : {broken, dir.file("missing.png")})
        EXPECT_EQ(source->Make(bad, 12).Kind, TThumbnail::TKind::Failed) << bad;
    const TThumbnail fromGif = source->Make(gif, 12);
    ASSERT_EQ(fromGif.Kind, TThumbnail::TKind::Picture) << "the gif module beside the tests reads it";
    EXPECT_EQ(fromGif.Image.pixel(6, 6), qRgb(0, 0, 255));
    std::thread([&] { source.reset(); }).join();
}

} // namespace
