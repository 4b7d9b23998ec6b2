// "Select All" on the file list and "←" into the stamp list on folders of 5,000 and 50,000
// pictures, and "×" on stamp lists of 5,000 and 50,000 entries with every other one selected.
// The cost of each should grow in proportion to the number of files or entries: the ratio of
// the two sizes' times should be about 10.
//
// Run with QT_QPA_PLATFORM=offscreen.
#include <benchmark/benchmark.h>

#include <QItemSelection>
#include <QListWidget>
#include <QPushButton>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "baseline.h"
#include "gui_bench.h"
#include "keeping_reporter.h"
#include "canvas_window/canvas_window.h"
#include "widgets/application.h"
#include "stamp_list_window/stamp_list_window.h"

namespace {

const int kCounts[] = {5000, 50000};
std::string root;

std::string Folder(int count) { return root + "/" + std::to_string(count); }

// Empty files are enough: the lists only read names.
void MakeFolders()
{
    char pattern[] = "/tmp/ketto-stamp-list-bench-XXXXXX";
    root = mkdtemp(pattern);
    for (int count : kCounts) {
        std::filesystem::create_directory(Folder(count));
        for (int i = 0; i < count; ++i) {
            char name[32];
            std::snprintf(name, sizeof name, "/pic_%06d.bmp", i);
            ::close(::open((Folder(count) + name).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
        }
    }
}

// Each iteration starts from the freshly listed folder with nothing selected and an empty stamp
// list; only the command itself is timed.
void SelectAll(benchmark::State &state, int count)
{
    for (auto _ : state) {
        Form2->FileListBox1->SetDirectory(Folder(count));
        const auto t0 = baseline::Clock::now();
        Form2->SelectAll1Click(Form2->SelectAll1);
        state.SetIterationTime(baseline::Seconds(baseline::Clock::now() - t0));
    }
    if (Form2->FileListBox1->selectionModel()->selectedRows().size() != count)
        state.SkipWithError("not every file was selected");
}

void Add(benchmark::State &state, int count)
{
    Form2->FileListBox1->SetDirectory(Folder(count));
    Form2->SelectAll1Click(Form2->SelectAll1);
    for (auto _ : state) {
        Form2->ListBox1->clear();
        const auto t0 = baseline::Clock::now();
        Form2->Button1Click(Form2->Button1);
        state.SetIterationTime(baseline::Seconds(baseline::Clock::now() - t0));
    }
    if (Form2->ListBox1->count() != count)
        state.SkipWithError("not every file was added");
    Form2->ListBox1->clear();
}

// Every other entry selected is the worst case for a selection: one range per selected entry.
// The selection is made in one call from those ranges, since selecting entry by entry would
// itself grow with the square of the list; only "×" is timed.
void Remove(benchmark::State &state, int count)
{
    std::vector<std::string> entries;
    for (int i = 0; i < count; ++i)
        entries.push_back(Folder(count) + "/pic_" + std::to_string(i) + ".bmp");
    for (auto _ : state) {
        Form2->ListBox1->clear();
        Form2->AddEntries(entries);
        QAbstractItemModel *model = Form2->ListBox1->model();
        QItemSelection every_other;
        for (int i = 1; i < count; i += 2)
            every_other.select(model->index(i, 0), model->index(i, 0));
        Form2->ListBox1->selectionModel()->select(every_other, QItemSelectionModel::Select);
        const auto t0 = baseline::Clock::now();
        Form2->Button2Click(Form2->Button2);
        state.SetIterationTime(baseline::Seconds(baseline::Clock::now() - t0));
    }
    if (Form2->ListBox1->count() != count - count / 2 || Form2->EntryPath(1) != entries[2])
        state.SkipWithError("not every selected entry, or not only those, was removed");
    Form2->ListBox1->clear();
}

} // namespace

int main(int argc, char **argv)
{
    gui_bench::DefaultToOffscreen();
    TApplication application(argc, argv);
    gui_bench::CreateWindows(application);
    MakeFolders();

    for (int count : kCounts) {
        benchmark::RegisterBenchmark(("select_all/" + std::to_string(count)).c_str(), SelectAll, count)
            ->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark(("add/" + std::to_string(count)).c_str(), Add, count)
            ->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
        // A few milliseconds for 5,000 entries: more runs, so that one disturbed run moves the
        // ratio less.
        benchmark::RegisterBenchmark(("remove/" + std::to_string(count)).c_str(), Remove, count)
            ->UseManualTime()->Iterations(10)->Unit(benchmark::kMillisecond);
    }
    benchmark::Initialize(&argc, argv);
    bench_report::KeepingReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);

    std::printf("\ntime for %d files / time for %d files (linear: about 10)\n", kCounts[1], kCounts[0]);
    for (const char *what : {"select_all", "add", "remove"}) {
        const double small = reporter.RealTime(std::string(what) + "/" + std::to_string(kCounts[0]));
        const double large = reporter.RealTime(std::string(what) + "/" + std::to_string(kCounts[1]));
        if (small > 0 && large > 0)
            std::printf("%-12s %6.1f  (%.0f ms for %d files)\n", what, large / small, large, kCounts[1]);
    }
    // "×" is held to a target: ten times the entries should cost about ten times the time, and
    // the margin takes up the noise of short measurements, not a cost that grows with the
    // square of the list.
    std::printf("\n");
    gui_bench::Verdict("remove every other entry: 50,000 / 5,000",
                       gui_bench::Ratio(reporter.RealTime("remove/" + std::to_string(kCounts[1])),
                                        reporter.RealTime("remove/" + std::to_string(kCounts[0]))),
                       12.5);
    benchmark::Shutdown();
    std::filesystem::remove_all(root);
    return 0;
}
