// How long the recovery copy of a 4000 x 4000 canvas holds up the user's input. While the copy
// is snapshotted and written, a second thread posts an event to the user-interface thread every
// millisecond, as the window system's input arrives; each event's delay is the time from its
// posting to its handling. The figure is the longest delay seen from the stamp that starts the
// copy until the copy is on disk, held to 16 ms: one frame at 60 Hz. The user-interface thread's
// longest snapshot slice, as the program times it, is shown beside it.
#include <benchmark/benchmark.h>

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

void CopyWhileTyping(benchmark::State &state)
{
    TRecoveryKeeper &keeper = *Form1->RecoveryCopy;
    keeper.SetQuietTime(0);
    double longestDelay = 0;
    for (auto _ : state) {
        DelayMeter meter;
        std::atomic<bool> stop{false};
        std::thread poster([&] {
            while (!stop.load()) {
                QCoreApplication::postEvent(&meter, new TimedEvent(Clock::now()));
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        });
        bool written = false;
        auto connection = QObject::connect(&keeper, &TRecoveryKeeper::Written, [&](bool) { written = true; });
        const auto start = Clock::now();
        // A stamp at a new place each time, so that the canvas has changes to copy.
        const int at = 10 + (stamps++ * 37) % (kSide - 20);
        Form1->Image1MouseDown(Form1->Image1, Qt::LeftButton, {}, at, at);
        Form1->Image1MouseUp(Form1->Image1, Qt::LeftButton, {}, at, at);
        while ((!written || keeper.Busy()) && Clock::now() - start < std::chrono::seconds(60))
            QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
        stop = true;
        poster.join();
        QCoreApplication::processEvents();
        QObject::disconnect(connection);
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
        if (!written) {
            state.SkipWithError("the copy was not written");
            return;
        }
        longestDelay = std::max(longestDelay, std::chrono::duration<double, std::milli>(meter.Longest).count());
    }
    state.counters["longest_delay_ms"] = longestDelay;
    state.counters["longest_slice_ms"] = std::chrono::duration<double, std::milli>(keeper.LongestSlice()).count();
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

    TBitmap stamp(64, 64, clRed);
    SaveBitmapFile(stamp, (folder / "stamp.bmp").string());
    Form2->AddEntries({(folder / "stamp.bmp").string()});
    TBitmap canvas(kSide, kSide);
    for (int y = 0; y < kSide; ++y)
        for (int x = 0; x < kSide; ++x)
            canvas.ScanLine(y)[x] = 0xFF000000u | (uint32_t(x * 2654435761u + y * 40503u) >> 8);
    Form1->Image1->SetWidth(kSide);
    Form1->Image1->SetHeight(kSide);
    Form1->Image1->SetPicture(canvas);

    benchmark::RegisterBenchmark("copy_while_typing/4000", CopyWhileTyping)->UseManualTime()->Iterations(6);
    benchmark::Initialize(&argc, argv);
    gui_bench::KeepingReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);

    std::printf("\n");
    const double delay = reporter.Counter("copy_while_typing/4000", "longest_delay_ms");
    gui_bench::Verdict("longest input delay while a 4000x4000 copy is written, ms", delay, 16);
    const double slice = reporter.Counter("copy_while_typing/4000", "longest_slice_ms");
    if (slice >= 0)
        std::printf("%-52s %7.3f  (the program's own budget is 4)\n", "longest snapshot slice, ms", slice);
    fs::remove_all(folder);
    return delay >= 0 && delay <= 16 ? 0 : 1;
}
