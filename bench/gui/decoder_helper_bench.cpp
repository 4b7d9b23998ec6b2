// What a stamp that misses the decoded-picture cache costs in loading when the plug-ins run in
// the decoder helper, against the same load with the plug-ins in the program's own process,
// alternating within each iteration; and a stamp that finds its picture kept, which never
// reaches the helper, both ways. Wall-clock time, since a load through the helper is shared
// between two processes.
//
// Run from the program's folder, where the plug-ins and ketto-decoder are.
#include <benchmark/benchmark.h>

#include <QCoreApplication>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <time.h>

#include "bench_pictures.h"
#include "gui_bench.h"
#include "image_loading/picture_cache.h"
#include "image_loading/spi_loader.h"

namespace {

std::string pictures;
std::string programFolder;

double Now()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

bool Load(TSpiload &loader, const std::string &path)
{
    return loader.SetFile(path.c_str()) && loader.LoadBitmap();
}

// Processor time of this thread, and of the helper process as the kernel counts it, in
// seconds: on a busy machine the wall-clock time of a load through the helper is mostly the
// wait for each process to be scheduled again, which the processor time leaves out.
double ThreadSeconds()
{
    timespec t;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

double ProcessSeconds(int pid)
{
    std::ifstream stat("/proc/" + std::to_string(pid) + "/schedstat");
    double nanoseconds = 0;
    stat >> nanoseconds;
    return nanoseconds * 1e-9;
}

// A stamp's load with nothing kept: which module takes the file, its information, its picture.
void Missed(benchmark::State &state, std::string path)
{
    TSpiload inProcess, isolated;
    inProcess.LoadPlugins(programFolder.c_str());
    isolated.LoadPlugins(programFolder.c_str(), programFolder + "/ketto-decoder");
    if (!isolated.Decoder()) {
        state.SkipWithError("the decoder helper did not start");
        return;
    }
    // The first load of each pays for what only a first load pays.
    if (!Load(inProcess, path) || !Load(isolated, path)) {
        state.SkipWithError("the picture does not load");
        return;
    }
    double base = 0, ours = 0, baseCpu = 0, oursCpu = 0;
    for (auto _ : state) {
        const double c0 = ThreadSeconds(), t0 = Now();
        const bool local = Load(inProcess, path);
        const double t1 = Now(), c1 = ThreadSeconds();
        const int helper = isolated.Decoder()->HelperPid();
        const double h0 = ProcessSeconds(helper), c2 = ThreadSeconds(), t2 = Now();
        const bool remote = Load(isolated, path);
        const double t3 = Now(), c3 = ThreadSeconds(), h1 = ProcessSeconds(helper);
        if (!local || !remote || isolated.Decoder()->HelperPid() != helper) {
            state.SkipWithError("a load failed");
            return;
        }
        base += t1 - t0;
        ours += t3 - t2;
        baseCpu += c1 - c0;
        oursCpu += (c3 - c2) + (h1 - h0);
        state.SetIterationTime(t3 - t2);
    }
    state.counters["baseline_ms"] = base * 1e3 / double(state.iterations());
    state.counters["ours_ms"] = ours * 1e3 / double(state.iterations());
    state.counters["ratio"] = base > 0 ? ours / base : 0;
    state.counters["cpu_ratio"] = baseCpu > 0 ? oursCpu / baseCpu : 0;
}

// A stamp whose picture is kept: the cache answers for either loader without a plug-in call.
void Kept(benchmark::State &state, std::string path)
{
    TSpiload inProcess, isolated;
    inProcess.LoadPlugins(programFolder.c_str());
    isolated.LoadPlugins(programFolder.c_str(), programFolder + "/ketto-decoder");
    TPictureCache local, remote;
    for (auto [cache, loader] : {std::pair{&local, &inProcess}, std::pair{&remote, &isolated}}) {
        TPictureCache::TTicket ticket;
        if (cache->Recall(*loader, path, ticket) || !Load(*loader, path)) {
            state.SkipWithError("the picture does not load");
            return;
        }
        cache->Keep(*loader, path, ticket);
    }
    const int starts = isolated.Decoder() ? isolated.Decoder()->Starts() : -1;
    double base = 0, ours = 0;
    for (auto _ : state) {
        TPictureCache::TTicket ticket;
        const double t0 = Now();
        const bool localHit = local.Recall(inProcess, path, ticket);
        const double t1 = Now();
        const bool remoteHit = remote.Recall(isolated, path, ticket);
        const double t2 = Now();
        if (!localHit || !remoteHit) {
            state.SkipWithError("a stamp missed the cache");
            return;
        }
        base += t1 - t0;
        ours += t2 - t1;
        state.SetIterationTime(t2 - t1);
    }
    if (isolated.Decoder() && isolated.Decoder()->Starts() != starts)
        state.SkipWithError("a kept stamp reached the helper");
    state.counters["ratio"] = base > 0 ? ours / base : 0;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication application(argc, argv);
    programFolder = std::filesystem::read_symlink("/proc/self/exe").parent_path().string();
    char pattern[] = "/tmp/ketto-decoder-bench-XXXXXX";
    pictures = mkdtemp(pattern);
    for (int size : {64, 256})
        bench_pictures::WriteSamples(pictures + "/stamp" + std::to_string(size), size, {"gif", "jpg", "png"});
    // Pictures are kept only once their files have settled.
    std::this_thread::sleep_for(TPictureCache::DefaultSettleTime + std::chrono::milliseconds(100));

    const char *const kinds[] = {"gif", "jpg", "png"};
    for (int size : {64, 256})
        for (const char *kind : kinds) {
            const std::string path = pictures + "/stamp" + std::to_string(size) + "." + kind;
            const std::string suffix = std::string(kind) + "/" + std::to_string(size);
            benchmark::RegisterBenchmark(("missed/" + suffix).c_str(), Missed, path)->UseManualTime();
            benchmark::RegisterBenchmark(("kept/" + suffix).c_str(), Kept, path)->UseManualTime();
        }

    benchmark::Initialize(&argc, argv);
    gui_bench::KeepingReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);

    std::printf("\nstamp missing the cache, load through the helper / load in the program, "
                "processor time of both processes\n");
    for (int size : {64, 256})
        for (const char *kind : kinds) {
            const std::string suffix = std::string(kind) + "/" + std::to_string(size);
            gui_bench::Verdict(suffix, reporter.Counter("missed/" + suffix, "cpu_ratio"), size == 64 ? 1.5 : 1.2);
        }
    std::printf("\nthe same, wall-clock time (waits for the scheduler included)\n");
    for (int size : {64, 256})
        for (const char *kind : kinds) {
            const std::string suffix = std::string(kind) + "/" + std::to_string(size);
            gui_bench::Verdict(suffix, reporter.Counter("missed/" + suffix, "ratio"), size == 64 ? 1.5 : 1.2);
        }
    std::printf("\nkept stamp, loader beside the helper / loader with the plug-ins in the program\n");
    for (int size : {64, 256})
        for (const char *kind : kinds) {
            const std::string suffix = std::string(kind) + "/" + std::to_string(size);
            gui_bench::Verdict(suffix, reporter.Counter("kept/" + suffix, "ratio"), 1.1);
        }
    benchmark::Shutdown();
    std::filesystem::remove_all(pictures);
    return 0;
}
