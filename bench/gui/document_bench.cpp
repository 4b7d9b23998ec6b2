// Save and Open of a 4000 x 4000 canvas through the commands themselves, against moving the
// same number of bytes with plain file I/O, measured in the same run and interleaved iteration
// by iteration, so the ratio holds on any machine.
//
// Save: the Save command with a name already given, against writing the file's size in bytes
// with write and one fsync. Open: the Open command (its dialog answered at once) with the
// picture cache off, so that every Open decodes, against reading the file with read into
// freshly mapped memory given the same huge-page advice as the program's large pictures: at
// most 1.2 times as long. The huge pages the process holds after an Open are reported as well.
//
// A user's Open returns to the event loop before anything else can happen, and the window
// leaves the work that can wait for it (judging whether the history keeps the step) to that
// moment. Each Open is therefore followed by the events it left, untimed for the ratio, and
// their time is reported beside it as idle_after_ms.
#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QFileDialog>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "allocation_peak.h"
#include "gui_bench.h"
#include "keeping_reporter.h"
#include "image_loading/picture_cache.h"
#include "platform/memory.h"
#include "baseline.h"
#include "canvas_window/canvas_window.h"
#include "new_canvas_dialog/new_canvas_dialog.h"
#include "widgets/application.h"
#include "stamp_list_window/stamp_list_window.h"

namespace fs = std::filesystem;

namespace {

using namespace baseline;
constexpr int kSide = 4000;

struct Fixture {
    fs::path folder;
    fs::path saved;   // written by Save
    fs::path plain;   // written by the baseline
    size_t fileSize = 0;
    TBitmap canvas;

    Fixture()
    {
        folder = fs::temp_directory_path() / ("ketto-document-bench-" + std::to_string(::getpid()));
        fs::create_directories(folder);
        saved = folder / "canvas.bmp";
        plain = folder / "plain.bin";
        canvas = gui_bench::BusyPicture(kSide);
        Form1->Image1->SetWidth(kSide);
        Form1->Image1->SetHeight(kSide);
        Form1->Image1->SetPicture(canvas);
        HasFileName = 1;
        Form1->SaveFileName = saved.string();
        Form1->Save1Click(nullptr);
        fileSize = fs::file_size(saved);
    }
    ~Fixture() { fs::remove_all(folder); }
};

Fixture &Shared()
{
    static Fixture fixture;
    return fixture;
}

void BM_SaveCanvasVersusWriteAndFsync(benchmark::State &state)
{
    Fixture &f = Shared();
    const std::vector<uint8_t> bytes(f.fileSize, 0x5A);
    HasFileName = 1;
    Form1->SaveFileName = f.saved.string();
    Compare(state, [&] { WritePlain(f.plain, bytes); }, [&] { Form1->Save1Click(nullptr); });
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(f.fileSize));
}
BENCHMARK(BM_SaveCanvasVersusWriteAndFsync)->UseManualTime()->Unit(benchmark::kMillisecond);

// The file read into memory mapped for it alone, 2 MiB-aligned and advised for huge pages,
// then given back.
void ReadIntoFreshHugePages(const fs::path &path, size_t size)
{
    size_t length = 0;
    auto *bytes = static_cast<uint8_t *>(MapMemory(size, TMapping::HugePages, &length));
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    size_t got = 0;
    while (got < size) {
        const ssize_t n = ::read(fd, bytes + got, size - got);
        if (n <= 0)
            break;
        got += size_t(n);
    }
    ::close(fd);
    benchmark::DoNotOptimize(bytes);
    UnmapMemory(bytes, length);
}

// The process's anonymous memory on huge pages, in MiB, or -1 where the system does not say.
double AnonHugePagesMiB()
{
    std::ifstream rollup("/proc/self/smaps_rollup");
    std::string key;
    double kib;
    while (rollup >> key)
        if (key == "AnonHugePages:" && rollup >> kib)
            return kib / 1024;
    return -1;
}

void BM_OpenCanvasVersusRead(benchmark::State &state)
{
    Fixture &f = Shared();
    const QString file = QString::fromStdString(f.saved.string());
    size_t worst = 0;
    double idle = 0;
    Form1->ExecuteFileDialog = [&file](QFileDialog &dialog) {
        dialog.selectFile(file);
        return true;
    };
    const size_t cacheBudget = PictureCache.Budget();
    PictureCache.SetBudget(0);
    Compare(
        state,
        [&] { ReadIntoFreshHugePages(f.saved, f.fileSize); },
        [&] {
            const size_t before = allocation_peak::Reset();
            Form1->OPen1Click(nullptr);
            benchmark::DoNotOptimize(Form1->Image1->Picture());
            worst = std::max(worst, allocation_peak::peak.load() - before);
        },
        [&] {
            const auto idleStart = Clock::now();
            QCoreApplication::processEvents();
            idle += Seconds(Clock::now() - idleStart);
        });
    // What Open held at its peak beyond what was held before it, against the picture's bytes.
    state.counters["peak_over_bitmap"] = double(worst) / (double(kSide) * kSide * 4);
    state.counters["anon_huge_pages_MiB"] = AnonHugePagesMiB();
    state.counters["idle_after_ms"] = idle * 1e3 / double(state.iterations());
    PictureCache.SetBudget(cacheBudget);
    if (Form1->Image1->Width() != kSide)
        state.SkipWithError("Open did not load the canvas");
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(f.fileSize));
}
BENCHMARK(BM_OpenCanvasVersusRead)->UseManualTime()->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char **argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    TApplication application(argc, argv);
    application.Initialize();
    // A failing command would otherwise wait for a click on its message box.
    application.ErrorSink = [](const QString &, const QString &text) {
        std::fprintf(stderr, "error report: %s\n", text.toLocal8Bit().constData());
        std::exit(1);
    };
    application.CreateForm(Form1);
    application.CreateForm(Form2);
    Form1->FollowStampList(Form2);
    application.CreateForm(Form3);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    bench_report::KeepingReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    std::printf("\n");
    gui_bench::Verdict("open of 4000x4000, cache off / read into huge pages",
                       reporter.Counter("BM_OpenCanvasVersusRead", "ratio"), 1.2);
    if (const double huge = reporter.Counter("BM_OpenCanvasVersusRead", "anon_huge_pages_MiB"); huge >= 0)
        std::printf("%-52s %7.1f\n", "  AnonHugePages after the Opens, MiB", huge);
    benchmark::Shutdown();
    return 0;
}
