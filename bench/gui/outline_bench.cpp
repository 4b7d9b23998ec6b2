// What a hover over the canvas costs while the next stamp's outline follows the pointer: a mouse
// move with no button held, the stamp's picture already known, handled and painted, against a
// plain Qt widget of the canvas's size that, for the same move, asks for its old and new
// rectangle of the outline's size to be painted again. The two alternate move by move and the
// medians are compared, so that a disturbance of the shared machine falls on both alike. The
// outline repaints only its edges while the plain widget repaints whole rectangles, so the ratio
// depends on the stamp's size: it is given for small to large stamps, each held to the target.
//
// Run with QT_QPA_PLATFORM=offscreen.
#include <QCheckBox>
#include <QMouseEvent>
#include <QPaintEvent>
#include <QPainter>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <stdlib.h>

#include "gui_bench.h"
#include "canvas_window/canvas_window.h"
#include "canvas_window/stamp_outline.h"
#include "raster/bitmap.h"
#include "stamp_list_window/stamp_list_window.h"
#include "widgets/application.h"
#include "widgets/image_control.h"

namespace {

using Clock = std::chrono::steady_clock;

const int kStamps[] = {16, 48, 128, 256};
constexpr int kMoves = 3000;
constexpr double kTarget = 2.0;

// The baseline: nothing but a widget that marks a rectangle where the pointer is, repainting the
// rectangle it leaves and the one it enters. It fills what it is asked to paint, as the least any
// widget that shows something does.
class TPlainWidget : public QWidget {
public:
    int Stamp = 0;
    TPlainWidget()
    {
        setMouseTracking(true);
        setAttribute(Qt::WA_OpaquePaintEvent);
    }
    int Paints = 0;

protected:
    void mouseMoveEvent(QMouseEvent *event) override
    {
        const QRect next(event->position().toPoint(), QSize(Stamp, Stamp));
        update(at_);
        update(next);
        at_ = next;
    }
    void paintEvent(QPaintEvent *event) override
    {
        ++Paints;
        QPainter painter(this);
        for (const QRect &rect : event->region())
            painter.fillRect(rect, Qt::darkCyan);
        painter.setPen(Qt::black);
        painter.drawRect(at_.adjusted(0, 0, -1, -1));
    }

private:
    QRect at_;
};

// Counts the canvas's paints, and how many pixels they covered, to show that a move was painted
// and that only the outline's edges were.
class TPaintCounter : public QObject {
public:
    int Paints = 0;
    long long Pixels = 0;

protected:
    bool eventFilter(QObject *, QEvent *event) override
    {
        if (event->type() == QEvent::Paint) {
            ++Paints;
            for (const QRect &rect : static_cast<QPaintEvent *>(event)->region())
                Pixels += (long long)rect.width() * rect.height();
        }
        return false;
    }
};

void Move(QWidget *widget, int x, int y)
{
    QMouseEvent event(QEvent::MouseMove, QPointF(x, y), widget->mapToGlobal(QPointF(x, y)), Qt::NoButton,
                      Qt::NoButton, {});
    QCoreApplication::sendEvent(widget, &event);
}

// One move and its repaint, in seconds: the update the move asked for is painted by the event
// loop, as it would be before the next move arrives.
double TimedMove(QWidget *widget, int x, int y)
{
    const auto t0 = Clock::now();
    Move(widget, x, y);
    QApplication::processEvents();
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

// Medians of the hover moves and of the plain widget's moves for one stamp size, in seconds, and
// the canvas pixels a hover move repainted on average; or false, having said why, when the moves
// were not painted.
bool Measure(TPlainWidget &plain, const std::string &folder, int stamp, double &ours, double &base, double &painted)
{
    const std::string file = folder + "/stamp" + std::to_string(stamp) + ".bmp";
    {
        TBitmap bitmap(stamp, stamp);
        for (int y = 0; y < stamp; ++y)
            for (int x = 0; x < stamp; ++x)
                bitmap.ScanLine(y)[x] = PixelFromColor(TColor(((x * 5) & 255) | ((y * 5) & 255) << 8));
        bitmap.SaveToFile(file);
    }
    Form2->ListBox1->clear();
    Form2->AddEntries({file});
    plain.Stamp = stamp;

    // The pointer rests once, so that the outline knows the stamp's picture from then on, as it
    // does for every move after the first over a stamp already used.
    TImage *canvas = Form1->Image1;
    Move(canvas, 3, 3);
    Form1->StampOutline->SettleNow();
    QApplication::processEvents();
    if (canvas->Outline().Right - canvas->Outline().Left != stamp) {
        std::fprintf(stderr, "the outline of the %d-pixel stamp did not appear\n", stamp);
        return false;
    }

    const int width = canvas->Width(), height = canvas->Height();
    TPaintCounter counter;
    canvas->installEventFilter(&counter);
    plain.Paints = 0;
    std::vector<double> oursTimes, baseTimes;
    oursTimes.reserve(kMoves);
    baseTimes.reserve(kMoves);
    for (int i = 0; i < kMoves; ++i) {
        // A path that changes the outline's place at every move and keeps it over the canvas.
        const int x = 2 + (i * 7) % (width - stamp - 4);
        const int y = 2 + (i * 3) % (height - stamp - 4);
        if (i % 2) {
            baseTimes.push_back(TimedMove(&plain, x, y));
            oursTimes.push_back(TimedMove(canvas, x, y));
        } else {
            oursTimes.push_back(TimedMove(canvas, x, y));
            baseTimes.push_back(TimedMove(&plain, x, y));
        }
    }
    canvas->removeEventFilter(&counter);
    if (counter.Paints < kMoves * 9 / 10 || plain.Paints < kMoves * 9 / 10) {
        std::fprintf(stderr, "moves were not painted (canvas %d, plain widget %d paints for %d moves)\n",
                     counter.Paints, plain.Paints, kMoves);
        return false;
    }
    painted = double(counter.Pixels) / kMoves;
    ours = gui_bench::Median(oursTimes);
    base = gui_bench::Median(baseTimes);
    std::printf("%3d x %-3d  outline %7.2f us (%6.0f pixels painted)  plain %7.2f us (%6d pixels)\n", stamp,
                stamp, ours * 1e6, double(counter.Pixels) / kMoves, base * 1e6, 2 * stamp * stamp);
    return true;
}

} // namespace

int main(int argc, char **argv)
{
    gui_bench::DefaultToOffscreen();
    TApplication application(argc, argv);
    gui_bench::CreateWindows(application);
    Form2->CheckBox5->setChecked(true);

    TPlainWidget plain;
    plain.resize(Form1->Image1->size());
    if (!gui_bench::ShowExposed({Form1, Form2, &plain}))
        return 1;
    const int width = Form1->Image1->Width(), height = Form1->Image1->Height();
    if (width < kStamps[std::size(kStamps) - 1] + 64 || height < kStamps[std::size(kStamps) - 1] + 64) {
        std::fprintf(stderr, "the canvas (%d x %d) is too small for the benchmark\n", width, height);
        return 1;
    }

    char pattern[] = "/tmp/ketto-outline-bench-XXXXXX";
    const std::string folder = mkdtemp(pattern);
    std::printf("canvas %d x %d, medians of %d moves each\n", width, height, kMoves);
    std::vector<double> ratios, shares;
    for (int stamp : kStamps) {
        double ours = 0, base = 0, painted = 0;
        if (!Measure(plain, folder, stamp, ours, base, painted)) {
            std::filesystem::remove_all(folder);
            return 1;
        }
        ratios.push_back(gui_bench::Ratio(ours, base));
        shares.push_back(painted / (2.0 * stamp * stamp));
    }
    std::filesystem::remove_all(folder);

    std::printf("\nhover move / plain widget updating two rectangles\n");
    bool met = true;
    for (size_t i = 0; i < ratios.size(); ++i) {
        gui_bench::Verdict("  stamp " + std::to_string(kStamps[i]) + " x " + std::to_string(kStamps[i]), ratios[i],
                           kTarget);
        met = met && ratios[i] >= 0 && ratios[i] <= kTarget;
    }
    // A move repaints the old and the new outline and nothing else: never more than their two
    // rectangles, and for any stamp larger than a few pixels much less, only their edges.
    std::printf("\npixels repainted per move / pixels of the old and new rectangle\n");
    for (size_t i = 0; i < shares.size(); ++i) {
        gui_bench::Verdict("  stamp " + std::to_string(kStamps[i]) + " x " + std::to_string(kStamps[i]), shares[i], 1.0);
        met = met && shares[i] <= 1.0;
    }
    return met ? 0 : 1;
}
