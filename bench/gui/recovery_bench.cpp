// How long the recovery copy of a 4000 x 4000 canvas holds up the user's input. While the copy
// is snapshotted and written, a second thread posts an event to the user-interface thread every
// millisecond, as the window system's input arrives; each event's delay is the time from its
// posting to its handling. The figure is the longest delay seen from the stamp that starts the
// copy until the copy is on disk, held to 16 ms: one frame at 60 Hz. The user-interface thread's
// longest snapshot slice, as the program times it, is shown beside it.
#include <QCoreApplication>
#include <QEvent>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include <unistd.h>

#include "canvas_window/recovery_keeper.h"
#include "gui_bench.h"
#include "raster/bmp.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kSide = 4000;

class TimedEvent : public QEvent {
public:
    static const QEvent::Type Kind;
    explicit TimedEvent(Clock::time_point posted) : QEvent(Kind), Posted(posted) {}
    const Clock::time_point Posted;
};
const QEvent::Type TimedEvent::Kind = static_cast<QEvent::Type>(QEvent::registerEventType());

class DelayMeter : public QObject {
public:
    Clock::duration Longest{0};
    bool event(QEvent *event) override
    {
        if (event->type() != TimedEvent::Kind)
            return QObject::event(event);
        Longest = std::max(Longest, Clock::now() - static_cast<TimedEvent *>(event)->Posted);
        return true;
    }
};

fs::path folder;
int stamps = 0;

// Runs the event loop until `done`, while a second thread posts an event every millisecond;
// answers the longest time an event waited, in milliseconds.
template <class Done> double LongestDelay(Done done)
{
    DelayMeter meter;
    std::atomic<bool> stop{false};
    std::thread poster([&] {
        while (!stop.load()) {
            QCoreApplication::postEvent(&meter, new TimedEvent(Clock::now()));
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    const auto start = Clock::now();
    while (!done() && Clock::now() - start < std::chrono::seconds(60))
        QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
    stop = true;
    poster.join();
    QCoreApplication::processEvents();
    return std::chrono::duration<double, std::milli>(meter.Longest).count();
}

struct Figures {
    double LongestDelay = 0;
    double IdleDelay = 0;
    bool Written = true;
};

Figures CopyWhileTyping(int iterations)
{
    TRecoveryKeeper &keeper = *Form1->RecoveryCopy;
    // Long enough for the stamp's own repaint to be over before the copy starts: the figure is
    // the copy's delay, not the stamp's.
    keeper.SetQuietTime(300);
    Figures figures;
    for (int i = 0; i < iterations; ++i) {
        bool written = false;
        auto connection = QObject::connect(&keeper, &TRecoveryKeeper::Written, [&](bool) { written = true; });
        // A stamp at a new place each time, so that the canvas has changes to copy.
        const int at = 10 + (stamps++ * 37) % (kSide - 20);
        Form1->Image1MouseDown(Form1->Image1, Qt::LeftButton, {}, at, at);
        Form1->Image1MouseUp(Form1->Image1, Qt::LeftButton, {}, at, at);
        const auto stamped = Clock::now();
        while (Clock::now() - stamped < std::chrono::milliseconds(150))
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);

        const auto start = Clock::now();
        const double delay = LongestDelay([&] { return written && !keeper.Busy(); });
        const auto took = Clock::now() - start;
        QObject::disconnect(connection);
        figures.Written = figures.Written && written;
        figures.LongestDelay = std::max(figures.LongestDelay, delay);
        // As long again with nothing to do, so that what the machine's other work costs the
        // event loop is seen beside the figure.
        const auto idleStart = Clock::now();
        figures.IdleDelay =
            std::max(figures.IdleDelay, LongestDelay([&] { return Clock::now() - idleStart >= took; }));
        std::printf("copy %d: %.0f ms, longest input delay %.3f ms\n", i + 1,
                    std::chrono::duration<double, std::milli>(took).count(), delay);
    }
    return figures;
}

} // namespace

int main(int argc, char **argv)
{
    gui_bench::DefaultToOffscreen();
    folder = fs::temp_directory_path() / ("ketto-recovery-bench-" + std::to_string(::getpid()));
    fs::create_directories(folder);
    ::setenv("XDG_STATE_HOME", (folder / "state").c_str(), 1);
    TApplication application(argc, argv);
    gui_bench::CreateWindows(application);
    if (!gui_bench::ShowExposed({Form1}))
        return 1;

    TBitmap stamp(64, 64, clYellow);
    SaveBitmapFile(stamp, (folder / "stamp.bmp").string());
    Form2->AddEntries({(folder / "stamp.bmp").string()});
    TBitmap canvas = gui_bench::BusyPicture(kSide);
    Form1->Image1->SetWidth(kSide);
    Form1->Image1->SetHeight(kSide);
    Form1->Image1->SetPicture(canvas);

    const Figures figures = CopyWhileTyping(6);
    std::printf("\n");
    if (!figures.Written)
        std::printf("a copy was not written\n");
    gui_bench::Verdict("longest input delay while a 4000x4000 copy is written, ms", figures.LongestDelay, 16);
    std::printf("%-52s %7.3f  (the program's own budget is 4)\n", "longest snapshot slice, ms",
                std::chrono::duration<double, std::milli>(Form1->RecoveryCopy->LongestSlice()).count());
    std::printf("%-52s %7.3f  (the machine's own share, for comparison)\n",
                "longest input delay with nothing to do, ms", figures.IdleDelay);
    fs::remove_all(folder);
    return figures.Written && figures.LongestDelay <= 16 ? 0 : 1;
}
