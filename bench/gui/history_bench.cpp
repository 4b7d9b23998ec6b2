// What undo costs. Three questions, each answered in the same run against its own baseline:
//
// - Recording: a click stamping 256 x 256 pixels on a canvas window with the history on, against
//   the same click on a second canvas window with the history off, and a memcpy of the stamp's
//   pixels (the one copy the history must make). The extra time of recording, per memcpy, should
//   stay at 1.2 or less, on a 400 x 400 canvas as on an 8000 x 8000 one. While the history
//   grows into memory it has not used before, at most 2; and after the first clicks, a click
//   with the history on takes no more page faults than one with it off. Between clicks the
//   event loop runs, untimed, as it does between a user's presses.
// - Undoing a drag of 1,000 stamps of 64 x 64, against repainting those 1,000 rectangles (what
//   the drag itself repainted): at most 1.5 times as long.
// - Memory: what the history holds for a drag of 1,000 stamps of 64 x 64 (at most 1.5 times their
//   pixels, 1,000 x 64 x 64 x 4 bytes), and for 1,000 single clicks on 400 x 400 and on 8000 x 8000
//   (the same on both: it follows the stamps, not the canvas).
//
// Run with QT_QPA_PLATFORM=offscreen.
#include <benchmark/benchmark.h>

#include <QCheckBox>
#include <QListWidget>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <numeric>
#include <string>
#include <vector>

#include <malloc.h>
#include <sys/resource.h>

#include "baseline.h"
#include "gui_bench.h"
#include "keeping_reporter.h"
#include "canvas_window/canvas_window.h"
#include "widgets/application.h"
#include "stamp_list_window/stamp_list_window.h"

namespace {

using baseline::Clock;
using baseline::Seconds;

std::string folder;
TForm1 *withoutHistory = nullptr;

// Two pictures of each size, so that every click changes pixels (a click that changes nothing
// is not recorded, and would flatter the history).
std::string Picture(int size, int which)
{
    return folder + "/stamp" + std::to_string(size) + "-" + std::to_string(which) + ".bmp";
}

void MakePictures()
{
    char pattern[] = "/tmp/ketto-history-bench-XXXXXX";
    folder = mkdtemp(pattern);
    for (int size : {64, 256})
        for (int which : {0, 1}) {
            TBitmap b(size, size);
            for (int y = 0; y < size; ++y)
                for (int x = 0; x < size; ++x)
                    b.ScanLine(y)[x] = 0xFF000000u | uint32_t((x * 7 + which * 91) & 0xFF) << 16 |
                                       uint32_t((y * 5) & 0xFF) << 8 | uint32_t((x ^ y) & 0xFF);
            b.SaveToFile(Picture(size, which));
        }
}

// The stamp list holds the two pictures in list order, so clicks alternate between them.
void UseStamps(int size)
{
    Form2->ListBox1->clear();
    Form2->AddEntries({Picture(size, 0), Picture(size, 1)});
    Form2->CheckBox5->setChecked(true);
}

void FreshCanvas(TForm1 *form, int side)
{
    form->History.Clear();
    form->Image1->RemovePicture();
    form->Image1->SetWidth(side);
    form->Image1->SetHeight(side);
    PatBlt(form->Image1->Canvas(), 0, 0, side, side, BLACKNESS);
    form->StampIndex = 0;
}

void Click(TForm1 *form, int x, int y)
{
    form->Image1MouseDown(form->Image1, Qt::LeftButton, {}, x, y);
    form->Image1MouseUp(form->Image1, Qt::LeftButton, {}, x, y);
}

long MinorFaults()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_minflt;
}

// Per iteration: a memcpy of the stamp's pixels, a click without the history, a click with it.
// Medians, since the machine is shared and a stray pause in one part would skew a mean.
//
// With a budget already reached (`warm` clicks beforehand), the history reuses the memory of
// the steps it drops: the steady state of a long session. With the default budget and no
// warm-up it grows, and each new chunk of its store costs the system's making of fresh pages.
void Record(benchmark::State &state, int side, size_t budget, int warm)
{
    constexpr int kStamp = 256;
    UseStamps(kStamp);
    FreshCanvas(Form1, side);
    FreshCanvas(withoutHistory, side);
    Form1->History.SetBudget(budget);
    auto where = [](int i) { return std::pair{40 + (i * 37) % 100, 40 + (i * 53) % 100}; };
    for (int i = 0; i < warm; ++i)
        Click(Form1, where(i).first, where(i).second);
    std::vector<uint32_t> from(kStamp * kStamp, 0x12345678u), to(kStamp * kStamp);
    QCoreApplication::processEvents();
    std::vector<double> copy, off, on;
    // Page faults of the clicks after the first few, which may still meet pages of the
    // canvases and of the program's own first use.
    long faultsOff = 0, faultsOn = 0, counted = 0;
    int i = warm;
    for (auto _ : state) {
        // Clicks wander over the canvas's top-left area, as a user's would.
        const auto [x, y] = where(i++);
        const auto t0 = Clock::now();
        std::memcpy(to.data(), from.data(), to.size() * 4);
        benchmark::DoNotOptimize(to.data());
        const auto t1 = Clock::now();
        const long f0 = MinorFaults();
        Click(withoutHistory, x, y);
        const long f1 = MinorFaults();
        const auto t2 = Clock::now();
        Click(Form1, x, y);
        const auto t3 = Clock::now();
        const long f2 = MinorFaults();
        copy.push_back(Seconds(t1 - t0));
        off.push_back(Seconds(t2 - t1));
        on.push_back(Seconds(t3 - t2));
        state.SetIterationTime(Seconds(t3 - t2));
        if (i - warm > 20) {
            faultsOff += f1 - f0;
            faultsOn += f2 - f1;
            ++counted;
        }
        QCoreApplication::processEvents();
        // The window prepares the history's memory a frame's time after a stamp, which has
        // always passed before a user's next press; here it is asked for at once, so that
        // hundreds of clicks need not wait for it.
        Form1->History.PrepareWhileIdle();
    }
    state.counters["faults_per_click_off"] = counted ? double(faultsOff) / double(counted) : 0;
    state.counters["faults_per_click_on"] = counted ? double(faultsOn) / double(counted) : 0;
    const double extra = gui_bench::Median(on) - gui_bench::Median(off);
    state.counters["memcpy_us"] = gui_bench::Median(copy) * 1e6;
    state.counters["off_us"] = gui_bench::Median(off) * 1e6;
    state.counters["on_us"] = gui_bench::Median(on) * 1e6;
    state.counters["mean_extra_us"] = (std::accumulate(on.begin(), on.end(), 0.0) -
                                       std::accumulate(off.begin(), off.end(), 0.0)) / double(on.size()) * 1e6;
    state.counters["extra_per_memcpy"] = extra / gui_bench::Median(copy);
    state.counters["history_MiB"] = double(Form1->History.Bytes()) / (1 << 20);
    state.counters["store_MiB"] = double(Form1->History.StoreFootprint()) / (1 << 20);
    Form1->History.SetBudget(TCanvasHistory::DefaultBudget());
    FreshCanvas(Form1, 400);
    FreshCanvas(withoutHistory, 400);
}

// The drag's stamp positions: rows of 100 stamps 3 pixels apart, each row 30 pixels below the
// one before, all inside the part of the canvas the window shows.
std::vector<std::pair<int, int>> DragPath()
{
    std::vector<std::pair<int, int>> path;
    for (int i = 0; i < 1000; ++i)
        path.push_back({10 + 3 * (i % 100), 10 + 30 * (i / 100)});
    return path;
}

void Drag(TForm1 *form, const std::vector<std::pair<int, int>> &path)
{
    form->Image1MouseDown(form->Image1, Qt::LeftButton, {}, path[0].first, path[0].second);
    for (size_t i = 1; i < path.size(); ++i)
        form->Image1MouseMove(form->Image1, Qt::LeftButton, path[i].first, path[i].second);
    form->Image1MouseUp(form->Image1, Qt::LeftButton, {}, path.back().first, path.back().second);
}

// Per iteration: repainting the drag's 1,000 rectangles one by one as the drag did, then the
// undo of the drag (pixels swapped back and repainted); a redo, not timed, sets up the next.
void UndoDrag(benchmark::State &state, int side)
{
    UseStamps(64);
    FreshCanvas(Form1, side);
    const auto path = DragPath();
    Drag(Form1, path);
    std::vector<double> repaint, undo;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        for (const auto &[x, y] : path)
            Form1->Image1->RepaintRect(x, y, 64, 64);
        const auto t1 = Clock::now();
        Form1->Undo1Click(nullptr);
        const auto t2 = Clock::now();
        Form1->Redo1Click(nullptr);
        repaint.push_back(Seconds(t1 - t0));
        undo.push_back(Seconds(t2 - t1));
        state.SetIterationTime(Seconds(t2 - t1));
    }
    state.counters["repaint_ms"] = gui_bench::Median(repaint) * 1e3;
    state.counters["undo_ms"] = gui_bench::Median(undo) * 1e3;
    state.counters["ratio"] = gui_bench::Median(undo) / gui_bench::Median(repaint);
    FreshCanvas(Form1, 400);
}

struct Memory {
    double historyBytes;
    double realBytes;
};

// The history's own count of its bytes, and what the process really holds for it: the heap's
// growth (the steps' records) plus all the memory of the history's store (the kept pixels, the
// free end of its newest chunk, and the empty chunks it keeps for reuse).
template <typename Paint>
Memory Measure(int side, Paint paint)
{
    FreshCanvas(Form1, side);
    malloc_trim(0);
    const double heapBefore = double(mallinfo2().uordblks);
    paint();
    const double heapAfter = double(mallinfo2().uordblks);
    const Memory m{double(Form1->History.Bytes()),
                   heapAfter - heapBefore + double(Form1->History.StoreFootprint())};
    FreshCanvas(Form1, 400);
    return m;
}

void MemoryOfDrags(benchmark::State &state)
{
    constexpr double stamps = 1000.0 * 64 * 64 * 4;
    UseStamps(64);
    Memory overlapping{}, apart{};
    for (auto _ : state) {
        overlapping = Measure(8000, [] { Drag(Form1, DragPath()); });
        // The worst case: stamps that never overlap, each with its frame.
        Form2->CheckBox2->setChecked(true);
        apart = Measure(8000, [] {
            std::vector<std::pair<int, int>> path;
            for (int i = 0; i < 1000; ++i)
                path.push_back({10 + 70 * (i % 100), 10 + 70 * (i / 100)});
            Drag(Form1, path);
        });
        Form2->CheckBox2->setChecked(false);
    }
    state.counters["overlapping_per_pixels"] = overlapping.historyBytes / stamps;
    state.counters["overlapping_real_per_pixels"] = overlapping.realBytes / stamps;
    state.counters["apart_per_pixels"] = apart.historyBytes / stamps;
    state.counters["apart_real_per_pixels"] = apart.realBytes / stamps;
}

void MemoryOfClicks(benchmark::State &state)
{
    constexpr double stamp = 64.0 * 64 * 4;
    UseStamps(64);
    Memory small{}, large{};
    auto clicks = [] {
        for (int i = 0; i < 1000; ++i)
            Click(Form1, 10 + (i * 37) % 300, 10 + (i * 53) % 300);
    };
    for (auto _ : state) {
        small = Measure(400, clicks);
        large = Measure(8000, clicks);
    }
    state.counters["per_click_400_per_stamp"] = small.historyBytes / 1000 / stamp;
    state.counters["per_click_8000_per_stamp"] = large.historyBytes / 1000 / stamp;
    state.counters["real_per_click_400_per_stamp"] = small.realBytes / 1000 / stamp;
    state.counters["real_per_click_8000_per_stamp"] = large.realBytes / 1000 / stamp;
}

} // namespace

int main(int argc, char **argv)
{
    gui_bench::DefaultToOffscreen();
    TApplication application(argc, argv);
    gui_bench::CreateWindows(application);
    withoutHistory = new TForm1();
    withoutHistory->History.SetEnabled(false);
    // Both windows side by side, so that neither covers the other.
    Form1->move(0, 0);
    withoutHistory->move(500, 0);
    if (!gui_bench::ShowExposed({Form1, withoutHistory}))
        return 1;
    MakePictures();

    for (int side : {400, 8000}) {
        const std::string s = std::to_string(side);
        benchmark::RegisterBenchmark(("record/" + s).c_str(), Record, side, size_t(64) << 20, 400)
            ->UseManualTime()->Iterations(600);
        benchmark::RegisterBenchmark(("record_growing/" + s).c_str(), Record, side,
                                     TCanvasHistory::DefaultBudget(), 0)
            ->UseManualTime()->Iterations(400);
        benchmark::RegisterBenchmark(("undo_drag/" + s).c_str(), UndoDrag, side)->UseManualTime()->Iterations(30);
    }
    benchmark::RegisterBenchmark("memory/drag", MemoryOfDrags)->Iterations(1);
    benchmark::RegisterBenchmark("memory/clicks", MemoryOfClicks)->Iterations(1);

    benchmark::Initialize(&argc, argv);
    bench_report::KeepingReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);

    std::printf("\n");
    gui_bench::Verdict("record 256x256, 400x400: extra time / memcpy", reporter.Counter("record/400", "extra_per_memcpy"), 1.2);
    gui_bench::Verdict("record 256x256, 8000x8000: extra time / memcpy", reporter.Counter("record/8000", "extra_per_memcpy"), 1.2);
    for (const char *side : {"400", "8000"}) {
        const std::string growing = std::string("record_growing/") + side;
        // A click with the history on can come out faster than one without, by chance; that is
        // no extra time, and still a result.
        if (reporter.Find(growing))
            gui_bench::Verdict(std::string("record 256x256, ") + side + "x" + side + ", growing: extra / memcpy",
                               std::max(reporter.Counter(growing, "extra_per_memcpy"), 0.0), 2.0);
        const double on = reporter.Counter(growing, "faults_per_click_on");
        const double off = reporter.Counter(growing, "faults_per_click_off");
        if (on >= 0 && off >= 0)
            gui_bench::Verdict(std::string("  page faults per click, history on - off"), std::max(on - off, 0.0), 0.0);
    }
    gui_bench::Verdict("undo of a 1,000-stamp drag / repaint, 400x400", reporter.Counter("undo_drag/400", "ratio"), 1.5);
    gui_bench::Verdict("undo of a 1,000-stamp drag / repaint, 8000x8000", reporter.Counter("undo_drag/8000", "ratio"), 1.5);
    gui_bench::Verdict("drag of 1,000 64x64, overlapping: bytes / pixels", reporter.Counter("memory/drag", "overlapping_per_pixels"), 1.5);
    gui_bench::Verdict("drag of 1,000 64x64, apart, framed: bytes / pixels", reporter.Counter("memory/drag", "apart_per_pixels"), 1.5);
    gui_bench::Verdict("  the same, as the process holds it", reporter.Counter("memory/drag", "apart_real_per_pixels"), 1.5);
    const double small = reporter.Counter("memory/clicks", "per_click_400_per_stamp");
    const double large = reporter.Counter("memory/clicks", "per_click_8000_per_stamp");
    gui_bench::Verdict("1,000 clicks, 8000x8000: bytes per click / stamp", large, 1.5);
    gui_bench::Verdict("  the same, as the process holds it", reporter.Counter("memory/clicks", "real_per_click_8000_per_stamp"), 1.5);
    if (small > 0)
        gui_bench::Verdict("1,000 clicks: bytes on 8000x8000 / on 400x400", large / small, 1.05);

    benchmark::Shutdown();
    delete withoutHistory;
    std::filesystem::remove_all(folder);
    return 0;
}
