// What the window benchmarks share: the program's two windows, started as the program starts
// them, a picture to fill the canvas with, the processor time of the measuring thread, and the
// verdicts printed after the run, each a ratio against its baseline with the target it is held
// to.
#pragma once

#include <benchmark/benchmark.h>

#include <QApplication>
#include <QByteArray>
#include <QWidget>
#include <QWindow>

#include <algorithm>
#include <initializer_list>

#include <cstdio>
#include <string>
#include <vector>

#include <time.h>

#include "canvas_window/canvas_window.h"
#include "image_loading/picture_cache.h"
#include "image_loading/spi_loader.h"
#include "raster/bitmap.h"
#include "widgets/application.h"
#include "stamp_list_window/stamp_list_window.h"

namespace gui_bench {

// The benchmarks run without a display unless the caller chose a platform, for instance to
// watch them on a real one.
inline void DefaultToOffscreen()
{
    if (qgetenv("QT_QPA_PLATFORM").isEmpty())
        qputenv("QT_QPA_PLATFORM", "offscreen");
}

inline void CreateWindows(TApplication &application)
{
    application.Initialize();
    application.CreateForm(Form1);
    application.CreateForm(Form2);
    Form1->FollowStampList(Form2);
}

// Shows the windows and waits, up to ten seconds, until the platform has exposed them all: a
// window that is not yet exposed paints nothing, which would leave every repaint out of the
// figures. Returns false, having said so, when one never was.
inline bool ShowExposed(std::initializer_list<QWidget *> windows)
{
    auto exposed = [&] {
        for (QWidget *window : windows)
            if (!window->windowHandle() || !window->windowHandle()->isExposed())
                return false;
        return true;
    };
    for (QWidget *window : windows)
        window->show();
    for (int i = 0; i < 1000 && !exposed(); ++i)
        QApplication::processEvents(QEventLoop::AllEvents, 10);
    if (!exposed()) {
        std::fprintf(stderr, "the benchmark's windows were not shown\n");
        return false;
    }
    return true;
}

// An opaque square picture in which neighbouring pixels differ, as a photograph's do.
// The decoded picture a stamp of the file draws from, through the picture cache as a press
// takes it; null when the file does not load.
inline TPictureRef StampPicture(const std::string &path)
{
    return LoadPicture(SpiLoader, &PictureCache, path).Picture;
}

inline TBitmap BusyPicture(int side)
{
    TBitmap picture(side, side);
    for (int y = 0; y < side; ++y)
        for (int x = 0; x < side; ++x)
            picture.ScanLine(y)[x] = 0xFF000000u | (uint32_t(x * 2654435761u + y * 40503u) >> 8);
    return picture;
}

// The processor time of the calling thread, in seconds. The machine is shared: a benchmark
// whose work runs on its own thread measures it without the time other programs took.
inline double ThreadSeconds()
{
    timespec t;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

// The middle of a set of timings, 0 for none. The benchmarks compare medians: on a shared
// machine a few runs are stretched by interruptions, and a total or mean would carry them.
inline double Median(std::vector<double> values)
{
    if (values.empty())
        return 0;
    std::nth_element(values.begin(), values.begin() + values.size() / 2, values.end());
    return values[values.size() / 2];
}

// The quotient of two results, or -1 when either is missing.
inline double Ratio(double cost, double base)
{
    return cost < 0 || base <= 0 ? -1 : cost / base;
}

// One line of the summary; a missing result prints nothing.
inline void Verdict(const std::string &what, double value, double target)
{
    if (value < 0)
        return;
    std::printf("%-52s %7.3f  (target %.2f)%s\n", what.c_str(), value, target,
                value <= target ? "" : "  MISSED");
}

} // namespace gui_bench
