// Adding 1,000 pictures of 256 x 256 pixels to the stamp list, and what the window does while
// their thumbnails are made: the longest the event loop is held up, from the add until every
// thumbnail in view is shown (measured as the largest gap between the ticks of a 1 ms timer,
// the add itself included), and how long until every row in view shows its thumbnail.
//
// Run with QT_QPA_PLATFORM=offscreen from the program's folder, where the plug-ins and the
// decoder helper are.
#include <QCheckBox>
#include <QEventLoop>
#include <QImage>
#include <QListWidget>
#include <QMetaEnum>
#include <QPushButton>
#include <QTimer>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <stdlib.h>
#include <sys/resource.h>

#include "gui_bench.h"
#include "canvas_window/canvas_window.h"
#include "stamp_list_window/stamp_list_window.h"
#include "stamp_list_window/thumbnails.h"
#include "widgets/application.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kFiles = 1000;
constexpr int kSide = 256;
constexpr double kStallTargetMs = 20;
constexpr double kShownTargetMs = 1000;
constexpr auto kGiveUp = std::chrono::seconds(10);

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// What the calling thread has done so far: its processor time in milliseconds, and how often it
// gave up its processor to wait for something and how often it was made to. A stall the thread
// did not run through was spent waiting: for a lock or a reply when it gave way, for a processor
// of the shared machine when it was made to.
struct TThreadUse {
    double Ms;
    long Waited, Preempted;
};
TThreadUse ThreadUse()
{
    rusage usage;
    getrusage(RUSAGE_THREAD, &usage);
    const auto ms = [](const timeval &t) { return double(t.tv_sec) * 1e3 + double(t.tv_usec) * 1e-3; };
    return {ms(usage.ru_utime) + ms(usage.ru_stime), usage.ru_nvcsw, usage.ru_nivcsw};
}

// Pictures that differ from each other and have texture, so that neither the encoder nor the
// decoder gets an unrealistically easy input.
bool MakePictures(const std::string &folder)
{
    QImage image(kSide, kSide, QImage::Format_RGB32);
    for (int i = 0; i < kFiles; ++i) {
        for (int y = 0; y < kSide; ++y) {
            QRgb *line = reinterpret_cast<QRgb *>(image.scanLine(y));
            for (int x = 0; x < kSide; ++x)
                line[x] = qRgb((x + i) & 255, (y * 3 + i) & 255, int(127 + 120 * std::sin((x + 2 * y + i) * 0.2)));
        }
        char name[32];
        std::snprintf(name, sizeof name, "/pic_%04d.png", i);
        if (!image.save(QString::fromStdString(folder + name), "PNG")) {
            std::fprintf(stderr, "could not write %s%s\n", folder.c_str(), name);
            return false;
        }
    }
    return true;
}

// The rows the list shows now, whole or cut by its edge.
std::vector<std::string> VisiblePaths(QListWidget *list)
{
    std::vector<std::string> paths;
    const QRect view = list->viewport()->rect();
    for (int row = 0; row < list->count(); ++row) {
        const QRect at = list->visualRect(list->model()->index(row, 0));
        if (at.top() >= view.bottom())
            break;
        if (at.intersects(view)) {
            const QByteArray path = list->item(row)->data(TForm2::EntryBytesRole).toByteArray();
            paths.emplace_back(path.constData(), size_t(path.size()));
        }
    }
    return paths;
}

// Watches the list's paints: a paint that finds every row in view with its thumbnail made shows
// them all, since nothing else runs on this thread between the check and the paint.
class TShownWatch : public QObject {
public:
    explicit TShownWatch(QListWidget *list) : list_(list) {}
    bool Armed = false;
    bool Shown = false;
    bool Broken = false;
    Clock::time_point At;

protected:
    bool eventFilter(QObject *, QEvent *event) override
    {
        if (event->type() != QEvent::Paint || !Armed || Shown)
            return false;
        const std::vector<std::string> paths = VisiblePaths(list_);
        if (paths.empty())
            return false;
        for (const std::string &path : paths) {
            const QPixmap thumbnail = Form2->Thumbnails->Find(path);
            if (thumbnail.isNull())
                return false;
            if (thumbnail.cacheKey() == Form2->Thumbnails->BrokenMark().cacheKey())
                Broken = true;
        }
        Shown = true;
        At = Clock::now();
        return false;
    }

private:
    QListWidget *list_;
};

// Notes when each event's delivery begins, so that the event the longest stall began in can be
// named: the last delivery to begin before a gap in the ticks is where the loop was held up.
class TEventLog : public QObject {
public:
    struct TEntry {
        Clock::time_point At;
        const char *Receiver;
        const char *Parent;
        QEvent::Type Type;
    };
    std::vector<TEntry> Entries;

protected:
    bool eventFilter(QObject *receiver, QEvent *event) override
    {
        QObject *parent = receiver->parent();
        Entries.push_back({Clock::now(), receiver->metaObject()->className(),
                           parent ? parent->metaObject()->className() : "nothing", event->type()});
        return false;
    }
};

} // namespace

int main(int argc, char **argv)
{
    gui_bench::DefaultToOffscreen();
    TApplication application(argc, argv);
    gui_bench::CreateWindows(application);

    char pattern[] = "/tmp/ketto-thumbnail-bench-XXXXXX";
    const std::string folder = mkdtemp(pattern);
    // The pictures go however the benchmark ends.
    const std::unique_ptr<const std::string, void (*)(const std::string *)> removal(
        &folder, [](const std::string *path) { std::filesystem::remove_all(*path); });
    if (!MakePictures(folder) || !gui_bench::ShowExposed({Form1, Form2}))
        return 1;
    Form2->ListBox1->clear();
    Form2->FileListBox1->SetDirectory(folder);
    Form2->SelectAll1Click(Form2->SelectAll1);
    QApplication::processEvents();

    TShownWatch watch(Form2->ListBox1);
    Form2->ListBox1->viewport()->installEventFilter(&watch);

    // The ticks run for a while before the add, so that the gap across the add is measured
    // from a tick the loop was free to take.
    std::vector<Clock::time_point> ticks;
    std::vector<TThreadUse> ran;
    ticks.reserve(100000);
    ran.reserve(100000);
    QTimer ticker;
    ticker.setTimerType(Qt::PreciseTimer);
    ticker.setInterval(1);
    QObject::connect(&ticker, &QTimer::timeout, [&] {
        ticks.push_back(Clock::now());
        ran.push_back(ThreadUse());
    });

    TEventLog log;
    log.Entries.reserve(1000000);
    qApp->installEventFilter(&log);

    QEventLoop loop;
    Clock::time_point added;
    Clock::duration adding{};
    size_t ticksBeforeAdd = 0;
    QTimer::singleShot(50, [&] {
        ticksBeforeAdd = ticks.size();
        added = Clock::now();
        watch.Armed = true;
        Form2->Button1Click(Form2->Button1);
        adding = Clock::now() - added;
    });
    QTimer stopper;
    stopper.setInterval(1);
    QObject::connect(&stopper, &QTimer::timeout, [&] {
        if (watch.Shown || (watch.Armed && Clock::now() - added > kGiveUp))
            loop.quit();
    });
    ticker.start();
    stopper.start();
    loop.exec();
    ticker.stop();
    stopper.stop();
    qApp->removeEventFilter(&log);
    Form2->ListBox1->viewport()->removeEventFilter(&watch);

    if (Form2->ListBox1->count() != kFiles) {
        std::fprintf(stderr, "%d of %d files were added\n", Form2->ListBox1->count(), kFiles);
        return 1;
    }
    if (!watch.Shown) {
        std::fprintf(stderr, "the thumbnails in view were not all shown within %lld s\n",
                     (long long)std::chrono::duration_cast<std::chrono::seconds>(kGiveUp).count());
        return 1;
    }
    if (watch.Broken) {
        std::fprintf(stderr, "some thumbnails show the broken-picture mark: are the plug-ins beside the benchmark?\n");
        return 1;
    }

    // From the last tick before the add to the first after the thumbnails in view were shown.
    const Clock::time_point from = ticksBeforeAdd ? ticks[ticksBeforeAdd - 1] : added;
    double stall = 0;
    TThreadUse stallUse{};
    Clock::time_point previous = from, stallEnd = from;
    for (size_t i = ticksBeforeAdd; i < ticks.size(); ++i) {
        if (Ms(ticks[i] - previous) > stall) {
            stall = Ms(ticks[i] - previous);
            stallEnd = ticks[i];
            if (i > 0)
                stallUse = {ran[i].Ms - ran[i - 1].Ms, ran[i].Waited - ran[i - 1].Waited,
                            ran[i].Preempted - ran[i - 1].Preempted};
        }
        previous = ticks[i];
        if (ticks[i] > watch.At)
            break;
    }
    const double shown = Ms(watch.At - added);
    std::printf("%d files of %d x %d added, %zu rows in view, %zu ticks\n", kFiles, kSide, kSide,
                VisiblePaths(Form2->ListBox1).size(), ticks.size() - ticksBeforeAdd);
    // Where the longest stall fell tells whether the add itself or the thumbnails' arrival held
    // the loop up.
    std::printf("the add itself took %.1f ms; the longest stall ended %.1f ms after the add began; the\n"
                "window's thread ran %.1f ms of it, gave way %ld times and was preempted %ld times\n",
                Ms(adding), Ms(stallEnd - added), stallUse.Ms, stallUse.Waited, stallUse.Preempted);
    // The event whose delivery began the longest quiet stretch within the stall, and how many
    // deliveries began in it: many short ones mean the loop was busy with them rather than held.
    const Clock::time_point stallBegan = stallEnd - std::chrono::microseconds(int64_t(stall * 1000));
    const TEventLog::TEntry *longest = nullptr;
    Clock::duration quiet{};
    std::map<std::string, int> delivered;
    for (size_t i = 0; i < log.Entries.size(); ++i) {
        const TEventLog::TEntry &entry = log.Entries[i];
        if (entry.At < stallBegan || entry.At >= stallEnd)
            continue;
        ++delivered[std::string(QMetaEnum::fromType<QEvent::Type>().valueToKey(entry.Type)) + " to a " +
                    entry.Receiver];
        const Clock::time_point next = i + 1 < log.Entries.size() ? std::min(log.Entries[i + 1].At, stallEnd) : stallEnd;
        if (next - entry.At > quiet) {
            quiet = next - entry.At;
            longest = &entry;
        }
    }
    if (longest)
        std::printf("within it, %.1f ms passed in the delivery of a %s event to a %s in a %s\n", Ms(quiet),
                    QMetaEnum::fromType<QEvent::Type>().valueToKey(longest->Type), longest->Receiver,
                    longest->Parent);
    for (const auto &[what, count] : delivered)
        if (count > 10)
            std::printf("  and %d deliveries of %s began within it\n", count, what.c_str());
    // The first paint after an add lays the whole list out; how long a layout takes on its own
    // tells how much of that paint it is.
    const auto layout0 = Clock::now();
    Form2->ListBox1->doItemsLayout();
    std::printf("laying the %d entries out again takes %.1f ms\n", Form2->ListBox1->count(), Ms(Clock::now() - layout0));
    std::printf("\n");
    gui_bench::Verdict("longest stall of the event loop (ms)", stall, kStallTargetMs);
    gui_bench::Verdict("every thumbnail in view shown after (ms)", shown, kShownTargetMs);
    return stall <= kStallTargetMs && shown <= kShownTargetMs ? 0 : 1;
}
