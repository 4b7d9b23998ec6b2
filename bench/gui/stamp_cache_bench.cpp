// What stamping costs when the picture is kept decoded, against the copy of the same block onto
// the canvas plus the repaint of its rectangle, which every stamp must do in any case; what a
// stamp that finds nothing kept costs against the same stamp with the cache switched off; and
// how many moves a drag with a 256 x 256 stamp handles per second, with and without the cache.
//
// Run with QT_QPA_PLATFORM=offscreen from the program's folder, where the plug-ins are.
#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QCheckBox>
#include <QListWidget>
#include <QMouseEvent>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <time.h>

#include "bench_pictures.h"
#include "gui_bench.h"
#include "keeping_reporter.h"
#include "canvas_window/canvas_window.h"
#include "image_loading/picture_cache.h"
#include "widgets/application.h"
#include "stamp_list_window/stamp_list_window.h"

namespace {


const char *const kKinds[] = {"bmp", "gif", "jpg", "png"};
std::string folder;

std::string ImagePath(const std::string &name, int size, const std::string &kind)
{
    return folder + "/" + name + std::to_string(size) + "." + kind;
}

void MakeImages()
{
    char pattern[] = "/tmp/ketto-stamp-cache-bench-XXXXXX";
    folder = mkdtemp(pattern);
    bench_pictures::WriteSamples(folder + "/stamp256", 256, {"bmp", "gif", "jpg", "png", "alpha.png"});
    bench_pictures::WriteSamples(folder + "/stamp1024", 1024, {"png"});
    // A picture is kept only once its file has not changed for the cache's settle time, as the
    // pictures a user stamps with have not.
    std::this_thread::sleep_for(TPictureCache::DefaultSettleTime + std::chrono::milliseconds(100));
}

void SetCanvas(int size)
{
    TImage *canvas = Form1->Image1;
    canvas->RemovePicture();
    canvas->SetWidth(size);
    canvas->SetHeight(size);
    PatBlt(canvas->Canvas(), 0, 0, size, size, BLACKNESS);
}

void UseStamps(std::initializer_list<std::string> paths)
{
    Form2->ListBox1->clear();
    Form2->AddEntries(paths);
    Form1->StampIndex = 0;
}

constexpr int kAt = 40;

// Times the baseline and the code under test one after the other in every iteration, in
// processor time of this thread, on which everything measured here (loading, drawing and the
// synchronous repaint) runs, and compares their medians: on a shared machine a few iterations
// are stretched by interruptions the thread is charged for, and totals would carry them into the
// ratio.
template <typename Baseline, typename Measured, typename Between>
void Compare(benchmark::State &state, Baseline baseline, Measured measured, Between between)
{
    std::vector<double> base, ours;
    for (auto _ : state) {
        between(true);
        const double t0 = gui_bench::ThreadSeconds();
        baseline();
        const double t1 = gui_bench::ThreadSeconds();
        between(false);
        const double t2 = gui_bench::ThreadSeconds();
        measured();
        const double t3 = gui_bench::ThreadSeconds();
        base.push_back(t1 - t0);
        ours.push_back(t3 - t2);
        state.SetIterationTime(t3 - t2);
    }
    const double baseMedian = gui_bench::Median(base), oursMedian = gui_bench::Median(ours);
    state.counters["baseline_ms"] = baseMedian * 1e3;
    state.counters["ours_ms"] = oursMedian * 1e3;
    state.counters["ratio"] = baseMedian > 0 ? oursMedian / baseMedian : 0;
}

// A repeated stamp of a kept picture against copying the same block onto the canvas and
// repainting its rectangle.
void KeptStamp(benchmark::State &state, std::string path, int size, bool transparent)
{
    SetCanvas(size + 2 * kAt);
    UseStamps({path});
    // A ".gif" stamp leaves out its key colour unless the option says otherwise; that copy reads
    // the canvas as well, so it is measured apart from the plain copies.
    Form2->CheckBox4->setChecked(!transparent);
    PictureCache.SetBudget(TPictureCache::DefaultBudget);
    Form1->PutImage(kAt, kAt);
    const TPictureRef stamp = gui_bench::StampPicture(path);
    if (!stamp) {
        state.SkipWithError("the stamp does not load");
        return;
    }
    TBitmap block(stamp->Bitmap);
    // The block owns its pixels, as the canvas's source would.
    block.MutableBits();
    const uint64_t hits = PictureCache.Hits;
    Compare(
        state,
        [&] {
            BitBlt(Form1->Image1->Canvas(), kAt, kAt, size, size, block.Canvas(), 0, 0, SRCCOPY);
            Form1->Image1->RepaintRect(kAt, kAt, size, size);
        },
        [&] { Form1->PutImage(kAt, kAt); }, [](bool) {});
    if (PictureCache.Hits - hits != uint64_t(state.iterations()))
        state.SkipWithError("a stamp missed the cache");
    Form2->CheckBox4->setChecked(false);
}

// A kept stamp with alpha, drawn over the canvas, against the same picture kept without alpha
// and drawn opaque, alternating within each iteration.
void KeptAlphaStamp(benchmark::State &state, std::string withAlpha, std::string opaque)
{
    SetCanvas(256 + 2 * kAt);
    UseStamps({opaque, withAlpha});
    Form2->CheckBox5->setChecked(true);
    PictureCache.SetBudget(TPictureCache::DefaultBudget);
    Form1->PutImage(kAt, kAt);
    Form1->PutImage(kAt, kAt);
    const TPictureRef stamp = gui_bench::StampPicture(withAlpha);
    if (!stamp)
        state.SkipWithError("the stamp does not load");
    else if (!stamp->Bitmap.HasAlpha())
        state.SkipWithError("the stamp with alpha was loaded without it");
    const uint64_t hits = PictureCache.Hits;
    Compare(
        state, [&] { Form1->PutImage(kAt, kAt); }, [&] { Form1->PutImage(kAt, kAt); },
        [](bool baseline) { Form1->StampIndex = baseline ? 0 : 1; });
    if (PictureCache.Hits - hits != 2 * uint64_t(state.iterations()))
        state.SkipWithError("a stamp missed the cache");
    Form2->CheckBox5->setChecked(false);
}

// A stamp that finds nothing kept (the cache was emptied just before it) against the same stamp
// with the cache switched off, alternating within each iteration.
void MissedStamp(benchmark::State &state, std::string path)
{
    SetCanvas(400);
    UseStamps({path});
    // Switching the cache off empties it, so the stamp with the cache on finds nothing kept.
    Compare(
        state, [&] { Form1->PutImage(kAt, kAt); }, [&] { Form1->PutImage(kAt, kAt); },
        [](bool off) { PictureCache.SetBudget(off ? 0 : TPictureCache::DefaultBudget); });
}

// 1,000 moves with the left button held, posted to the canvas as the window system would, then
// handled by the event loop; every one must draw a stamp.
void Drag(benchmark::State &state, std::string path, bool cached)
{
    constexpr int kMoves = 1000;
    SetCanvas(800);
    // The same file 1,001 times in list order: the list-order position then counts the stamps.
    Form2->ListBox1->clear();
    Form2->AddEntries(std::vector<std::string>(kMoves + 1, path));
    Form2->CheckBox5->setChecked(true);
    PictureCache.SetBudget(cached ? TPictureCache::DefaultBudget : 0);
    Form1->PutImage(kAt, kAt);
    TImage *canvas = Form1->Image1;
    double seconds = 0;
    int64_t handled = 0;
    for (auto _ : state) {
        Form1->StampIndex = 0;
        const double t0 = gui_bench::ThreadSeconds();
        for (int i = 0; i < kMoves; ++i) {
            const QPointF at(1 + (i * 7) % 500, 1 + (i * 3) % 500);
            QCoreApplication::postEvent(canvas, new QMouseEvent(QEvent::MouseMove, at, canvas->mapToGlobal(at),
                                                                Qt::NoButton, Qt::LeftButton, Qt::NoModifier));
        }
        QCoreApplication::sendPostedEvents(canvas, QEvent::MouseMove);
        const double t1 = gui_bench::ThreadSeconds();
        seconds += t1 - t0;
        state.SetIterationTime(t1 - t0);
        handled += Form1->StampIndex;
    }
    Form2->CheckBox5->setChecked(false);
    state.counters["moves_handled"] = double(handled) / double(state.iterations());
    state.counters["moves_per_s"] = double(handled) / seconds;
}

} // namespace

int main(int argc, char **argv)
{
    gui_bench::DefaultToOffscreen();
    TApplication application(argc, argv);
    gui_bench::CreateWindows(application);
    // The undo history's own copy of each stamp is measured on its own.
    Form1->History.SetEnabled(false);
    if (!gui_bench::ShowExposed({Form1}))
        return 1;
    MakeImages();

    benchmark::RegisterBenchmark("kept/png/1024", KeptStamp, ImagePath("stamp", 1024, "png"), 1024, false)
        ->UseManualTime();
    for (const char *kind : kKinds)
        benchmark::RegisterBenchmark(("kept/" + std::string(kind) + "/256").c_str(), KeptStamp,
                                     ImagePath("stamp", 256, kind), 256, false)
            ->UseManualTime();
    benchmark::RegisterBenchmark("kept/gif/256/transparent", KeptStamp, ImagePath("stamp", 256, "gif"), 256, true)
        ->UseManualTime();
    benchmark::RegisterBenchmark("kept_alpha/png/256", KeptAlphaStamp, ImagePath("stamp", 256, "alpha.png"),
                                 ImagePath("stamp", 256, "png"))
        ->UseManualTime();
    for (const char *kind : kKinds)
        benchmark::RegisterBenchmark(("missed/" + std::string(kind) + "/256").c_str(), MissedStamp,
                                     ImagePath("stamp", 256, kind))
            ->UseManualTime();
    for (bool cached : {false, true})
        benchmark::RegisterBenchmark(cached ? "drag/png/256/cache" : "drag/png/256/no_cache", Drag,
                                     ImagePath("stamp", 256, "png"), cached)
            ->UseManualTime()
            ->Iterations(5);

    benchmark::Initialize(&argc, argv);
    bench_report::KeepingReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);

    auto ratio = [&](const std::string &name, const std::string &what, double target) {
        gui_bench::Verdict(what, reporter.Counter(name, "ratio"), target);
    };
    std::printf("\nkept stamp / (copy of the block + repaint of its rectangle)\n");
    ratio("kept/png/1024", "png 1024x1024", 1.5);
    for (const char *kind : kKinds)
        ratio("kept/" + std::string(kind) + "/256", std::string(kind) + " 256x256", 1.3);
    ratio("kept/gif/256/transparent", "gif 256x256, key colour left out", 1.3);
    std::printf("\nkept stamp with alpha / the same picture kept opaque\n");
    ratio("kept_alpha/png/256", "png 256x256, a disc with a soft rim", 1.3);
    std::printf("\nstamp missing the cache / same stamp with the cache off\n");
    for (const char *kind : kKinds)
        ratio("missed/" + std::string(kind) + "/256", std::string(kind) + " 256x256", 1.05);
    std::printf("\ndrag of 1,000 moves with a 256x256 PNG stamp\n");
    for (const char *name : {"drag/png/256/no_cache", "drag/png/256/cache"}) {
        if (reporter.Find(name))
            std::printf("%-52s %8.0f moves handled of 1000, %8.0f moves/s\n", name,
                        reporter.Counter(name, "moves_handled"), reporter.Counter(name, "moves_per_s"));
    }
    benchmark::Shutdown();
    std::filesystem::remove_all(folder);
    return 0;
}
