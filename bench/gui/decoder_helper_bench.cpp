// What a stamp that misses the decoded-picture cache costs in loading when the plug-ins run in
// the decoder helper, against the same load with the plug-ins in the program's own process,
// alternating within each iteration; and a stamp that finds its picture kept, which never
// reaches the helper, both ways. Wall-clock time, since a load through the helper is shared
// between two processes.
//
// Then a stamp that misses the cache through the helper against the least any isolated load
// could cost: each library's own decode of the file from memory plus one empty round trip to
// the helper, for every kind the plug-ins read, as medians of interleaved runs.
//
// Run from the program's folder, where the plug-ins and ketto-decoder are.
#include <benchmark/benchmark.h>

#include <gif_lib.h>
#include <jpeglib.h>
#include <png.h>
#include <tiffio.h>
#include <webp/decode.h>

#include <QCoreApplication>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <time.h>

#include "bench_pictures.h"
#include "gui_bench.h"
#include "keeping_reporter.h"
#include "image_loading/picture_cache.h"
#include "image_loading/picture_writer.h"
#include "image_loading/spi_loader.h"
#include "platform/memory.h"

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

// Processor time of a process as the kernel counts it, in seconds. A load through the helper
// costs this of the helper and the processor time of this thread: on a busy machine its
// wall-clock time is mostly the wait for each process to be scheduled again, which the
// processor time leaves out.
double ProcessSeconds(int pid)
{
    std::ifstream stat("/proc/" + std::to_string(pid) + "/schedstat");
    double nanoseconds = 0;
    stat >> nanoseconds;
    return nanoseconds * 1e-9;
}

// A stamp's load with nothing kept: which module takes the file, its information, its picture.
// The two loads take turns at going first, and the figures are medians of the iterations, so
// that a stall of the machine in a few of them, or caches one load left warm for the other,
// do not move the ratios from one run to the next.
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
    std::vector<double> baseWall, oursWall, baseCpu, oursCpu;
    for (auto _ : state) {
        const int helper = isolated.Decoder()->HelperPid();
        const bool localFirst = baseWall.size() % 2 == 0;
        bool ok = true;
        for (int turn = 0; turn < 2; ++turn) {
            const bool local = (turn == 0) == localFirst;
            const double h0 = local ? 0 : ProcessSeconds(helper), c0 = gui_bench::ThreadSeconds(), t0 = Now();
            ok = ok && Load(local ? inProcess : isolated, path);
            const double t1 = Now(), c1 = gui_bench::ThreadSeconds(), h1 = local ? 0 : ProcessSeconds(helper);
            (local ? baseWall : oursWall).push_back(t1 - t0);
            (local ? baseCpu : oursCpu).push_back((c1 - c0) + (h1 - h0));
            if (!local)
                state.SetIterationTime(t1 - t0);
        }
        if (!ok || isolated.Decoder()->HelperPid() != helper) {
            state.SkipWithError("a load failed");
            return;
        }
    }
    const double base = gui_bench::Median(baseWall), ours = gui_bench::Median(oursWall);
    state.counters["baseline_ms"] = base * 1e3;
    state.counters["ours_ms"] = ours * 1e3;
    state.counters["ratio"] = base > 0 ? ours / base : 0;
    const double baseCpuMedian = gui_bench::Median(baseCpu);
    state.counters["cpu_ratio"] = baseCpuMedian > 0 ? gui_bench::Median(oursCpu) / baseCpuMedian : 0;
}

// A stamp whose picture is kept: the cache answers for either loader without a plug-in call.
void Kept(benchmark::State &state, std::string path)
{
    TSpiload inProcess, isolated;
    inProcess.LoadPlugins(programFolder.c_str());
    isolated.LoadPlugins(programFolder.c_str(), programFolder + "/ketto-decoder");
    TPictureCache local, remote;
    for (auto [cache, loader] : {std::pair{&local, &inProcess}, std::pair{&remote, &isolated}}) {
        if (!LoadPicture(*loader, cache, path).Picture || !KeptPicture(*loader, *cache, path)) {
            state.SkipWithError("the picture does not load or is not kept");
            return;
        }
    }
    const int starts = isolated.Decoder() ? isolated.Decoder()->Starts() : -1;
    // Medians, the two taking turns at going first, as for a missed stamp.
    std::vector<double> base, ours;
    for (auto _ : state) {
        const bool localFirst = base.size() % 2 == 0;
        bool hit = true;
        for (int turn = 0; turn < 2; ++turn) {
            const bool inLocal = (turn == 0) == localFirst;
            const double t0 = Now();
            hit = hit && (inLocal ? KeptPicture(inProcess, local, path) : KeptPicture(isolated, remote, path));
            const double t1 = Now();
            (inLocal ? base : ours).push_back(t1 - t0);
            if (!inLocal)
                state.SetIterationTime(t1 - t0);
        }
        if (!hit) {
            state.SkipWithError("a stamp missed the cache");
            return;
        }
    }
    if (isolated.Decoder() && isolated.Decoder()->Starts() != starts)
        state.SkipWithError("a kept stamp reached the helper");
    const double baseMedian = gui_bench::Median(base);
    state.counters["ratio"] = baseMedian > 0 ? gui_bench::Median(ours) / baseMedian : 0;
}

std::vector<uint8_t> ReadWhole(const std::string &path)
{
    std::ifstream file(path, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
}

// Each library's own decode of a whole file already in memory into 32-bit pixels, the least
// any loader of that kind has to do.
struct TMemorySource {
    const uint8_t *Next;
    size_t Left;
};

int GifRead(GifFileType *gif, GifByteType *dest, int size)
{
    auto *source = static_cast<TMemorySource *>(gif->UserData);
    const size_t n = std::min(source->Left, size_t(std::max(size, 0)));
    std::memcpy(dest, source->Next, n);
    source->Next += n;
    source->Left -= n;
    return int(n);
}

bool GifFromMemory(const std::vector<uint8_t> &bytes, std::vector<uint32_t> &pixels)
{
    TMemorySource source{bytes.data(), bytes.size()};
    int error = 0;
    GifFileType *gif = DGifOpen(&source, GifRead, &error);
    if (!gif)
        return false;
    bool ok = DGifSlurp(gif) == GIF_OK && gif->ImageCount > 0;
    if (ok) {
        const SavedImage &image = gif->SavedImages[0];
        const ColorMapObject *map = image.ImageDesc.ColorMap ? image.ImageDesc.ColorMap : gif->SColorMap;
        const size_t n = size_t(image.ImageDesc.Width) * size_t(image.ImageDesc.Height);
        pixels.resize(n);
        for (size_t i = 0; i < n; ++i) {
            const GifColorType &c = map->Colors[image.RasterBits[i]];
            pixels[i] = 0xFF000000u | uint32_t(c.Red) << 16 | uint32_t(c.Green) << 8 | c.Blue;
        }
    }
    DGifCloseFile(gif, &error);
    return ok;
}

// The rows start 8 bytes past a 16-byte boundary. libjpeg-turbo writes a row that starts on
// one with stores that bypass the cache and waits for them, which slows its decode by an amount
// that depends on where the buffer happens to lie; the baseline is the library at its quickest.
bool JpegFromMemory(const std::vector<uint8_t> &bytes, std::vector<uint32_t> &pixels)
{
    jpeg_decompress_struct info;
    jpeg_error_mgr errors;
    info.err = jpeg_std_error(&errors);
    jpeg_create_decompress(&info);
    jpeg_mem_src(&info, bytes.data(), static_cast<unsigned long>(bytes.size()));
    jpeg_read_header(&info, TRUE);
    info.out_color_space = JCS_EXT_BGRX;
    jpeg_start_decompress(&info);
    pixels.resize(size_t(info.output_width) * info.output_height + 4);
    uint8_t *const first = reinterpret_cast<uint8_t *>(pixels.data()) + (24 - reinterpret_cast<uintptr_t>(pixels.data()) % 16);
    while (info.output_scanline < info.output_height) {
        JSAMPROW row = first + size_t(info.output_scanline) * info.output_width * 4;
        jpeg_read_scanlines(&info, &row, 1);
    }
    jpeg_finish_decompress(&info);
    jpeg_destroy_decompress(&info);
    return true;
}

bool PngFromMemory(const std::vector<uint8_t> &bytes, std::vector<uint32_t> &pixels)
{
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_memory(&image, bytes.data(), bytes.size()))
        return false;
    image.format = PNG_FORMAT_BGRA;
    pixels.resize(size_t(image.width) * image.height);
    return png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr) != 0;
}

bool WebpFromMemory(const std::vector<uint8_t> &bytes, std::vector<uint32_t> &pixels)
{
    int width = 0, height = 0;
    if (!WebPGetInfo(bytes.data(), bytes.size(), &width, &height))
        return false;
    pixels.resize(size_t(width) * size_t(height));
    return WebPDecodeBGRAInto(bytes.data(), bytes.size(), reinterpret_cast<uint8_t *>(pixels.data()),
                              pixels.size() * 4, width * 4) != nullptr;
}

struct TTiffMemory {
    const std::vector<uint8_t> *Bytes;
    toff_t At;
};

tsize_t TiffRead(thandle_t handle, tdata_t dest, tsize_t size)
{
    auto *memory = static_cast<TTiffMemory *>(handle);
    const toff_t left = memory->At < memory->Bytes->size() ? memory->Bytes->size() - memory->At : 0;
    const size_t n = std::min<toff_t>(left, toff_t(std::max<tsize_t>(size, 0)));
    std::memcpy(dest, memory->Bytes->data() + memory->At, n);
    memory->At += n;
    return tsize_t(n);
}
tsize_t TiffWrite(thandle_t, tdata_t, tsize_t) { return -1; }
toff_t TiffSeek(thandle_t handle, toff_t offset, int whence)
{
    auto *memory = static_cast<TTiffMemory *>(handle);
    memory->At = whence == SEEK_SET ? offset : whence == SEEK_CUR ? memory->At + offset : memory->Bytes->size() + offset;
    return memory->At;
}
int TiffClose(thandle_t) { return 0; }
toff_t TiffSize(thandle_t handle) { return static_cast<TTiffMemory *>(handle)->Bytes->size(); }

bool TiffFromMemory(const std::vector<uint8_t> &bytes, std::vector<uint32_t> &pixels)
{
    TTiffMemory memory{&bytes, 0};
    TIFF *tif = TIFFClientOpen("memory", "rm", &memory, TiffRead, TiffWrite, TiffSeek, TiffClose, TiffSize,
                               nullptr, nullptr);
    if (!tif)
        return false;
    uint32_t width = 0, height = 0;
    TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &width);
    TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &height);
    pixels.resize(size_t(width) * height);
    const bool ok = TIFFReadRGBAImageOriented(tif, width, height, pixels.data(), ORIENTATION_TOPLEFT, 1) != 0;
    TIFFClose(tif);
    return ok;
}

using TLibraryDecode = bool (*)(const std::vector<uint8_t> &, std::vector<uint32_t> &);

struct TMissFigures {
    double BaseMs = -1, OursMs = -1, Wall = -1, Cpu = -1;
};

// Medians of runs interleaved with the baseline, which goes first in every other run so that
// neither side always meets the caches the other left. Processor time counts this thread and
// the helper process, for the baseline's round trip as for the load.
TMissFigures MissAgainstLibrary(TSpiload &isolated, const std::string &path, TLibraryDecode decode, int runs)
{
    TMissFigures figures;
    TDecoderClient &client = *isolated.Decoder();
    const std::vector<uint8_t> bytes = ReadWhole(path);
    std::vector<uint32_t> pixels;
    if (!decode(bytes, pixels) || !client.RoundTrip() || !Load(isolated, path)) {
        std::printf("%s: the picture does not load\n", path.c_str());
        return figures;
    }
    std::vector<double> baseWall, oursWall, baseCpu, oursCpu;
    for (int run = 0; run < runs; ++run) {
        const int helper = client.HelperPid();
        double wall[2], cpu[2];
        bool ok = true;
        for (int turn = 0; turn < 2; ++turn) {
            const bool baseline = (turn == 0) == (run % 2 == 0);
            const double h0 = ProcessSeconds(helper), c0 = gui_bench::ThreadSeconds(), t0 = Now();
            const bool done = baseline ? decode(bytes, pixels) && client.RoundTrip() : Load(isolated, path);
            const double t1 = Now(), c1 = gui_bench::ThreadSeconds(), h1 = ProcessSeconds(helper);
            ok = ok && done;
            wall[baseline ? 0 : 1] = t1 - t0;
            cpu[baseline ? 0 : 1] = (c1 - c0) + (h1 - h0);
        }
        if (!ok || client.HelperPid() != helper) {
            std::printf("%s: a load failed\n", path.c_str());
            return figures;
        }
        benchmark::DoNotOptimize(pixels.data());
        baseWall.push_back(wall[0]);
        oursWall.push_back(wall[1]);
        baseCpu.push_back(cpu[0]);
        oursCpu.push_back(cpu[1]);
    }
    figures.BaseMs = gui_bench::Median(baseWall) * 1e3;
    figures.OursMs = gui_bench::Median(oursWall) * 1e3;
    figures.Wall = gui_bench::Median(oursWall) / gui_bench::Median(baseWall);
    figures.Cpu = gui_bench::Median(oursCpu) / gui_bench::Median(baseCpu);
    return figures;
}

void WriteThroughWriter(TSpiload &loader, const std::string &path, int size)
{
    TBitmap bitmap(size, size);
    for (int y = 0; y < size; ++y)
        for (int x = 0; x < size; ++x)
            bitmap.ScanLine(y)[x] = bench_pictures::Sample(x, y, size) | 0xFF000000u;
    SavePictureFile(loader, bitmap, path);
}

void CompareWithLibraries()
{
    struct TKind {
        const char *Extension;
        TLibraryDecode Decode;
    };
    const TKind kinds[] = {{"gif", GifFromMemory}, {"jpg", JpegFromMemory}, {"png", PngFromMemory},
                           {"webp", WebpFromMemory}, {"tif", TiffFromMemory}};
    TSpiload writer, isolated;
    writer.LoadPlugins(programFolder.c_str());
    isolated.LoadPlugins(programFolder.c_str(), programFolder + "/ketto-decoder");
    if (!isolated.Decoder()) {
        std::printf("the decoder helper did not start\n");
        return;
    }
    int runs64 = 1000, runs1024 = 100;
    if (const char *runs = std::getenv("KETTO_BENCH_MISS_RUNS"); runs && std::atoi(runs) > 0)
        runs64 = runs1024 = std::atoi(runs);
    std::printf("\nstamp missing the cache through the helper / the library's own decode from memory "
                "plus one empty round trip to the helper (medians of %d runs at 64, %d at 1024)\n",
                runs64, runs1024);
    std::printf("%-14s %10s %10s %8s %8s\n", "", "base ms", "ours ms", "wall", "cpu");
    std::vector<std::pair<std::string, TMissFigures>> results;
    for (int size : {64, 1024})
        for (const TKind &kind : kinds) {
            // One kind or one size alone, for a profile of where its time goes.
            if (const char *only = std::getenv("KETTO_BENCH_MISS_KIND"); only && std::string(only) != kind.Extension)
                continue;
            if (const char *only = std::getenv("KETTO_BENCH_MISS_SIZE"); only && std::atoi(only) != size)
                continue;
            const std::string path = pictures + "/miss" + std::to_string(size) + "." + kind.Extension;
            if (std::string(kind.Extension) == "webp" || std::string(kind.Extension) == "tif")
                WriteThroughWriter(writer, path, size);
            else
                bench_pictures::WriteSamples(pictures + "/miss" + std::to_string(size), size, {kind.Extension});
            const TMissFigures figures =
                MissAgainstLibrary(isolated, path, kind.Decode, size == 64 ? runs64 : runs1024);
            const std::string name = std::string(kind.Extension) + "/" + std::to_string(size);
            std::printf("%-14s %10.3f %10.3f %8.3f %8.3f\n", name.c_str(), figures.BaseMs, figures.OursMs,
                        figures.Wall, figures.Cpu);
            results.emplace_back(name, figures);
        }
    std::printf("\nheld to their targets, wall-clock time\n");
    for (const auto &[name, figures] : results)
        gui_bench::Verdict("library_miss/" + name, figures.Wall, name.ends_with("/64") ? 1.5 : 1.3);
    std::printf("\nthe same, processor time of both processes\n");
    for (const auto &[name, figures] : results)
        gui_bench::Verdict("library_miss_cpu/" + name, figures.Cpu, name.ends_with("/64") ? 1.5 : 1.3);
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication application(argc, argv);
    // As the program does at its start: without it every picture of a few hundred kilobytes
    // would be mapped afresh and fault in, on both sides of each comparison, by an amount that
    // depends on the order of the loads before it.
    KeepFreedMemoryForReuse();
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
    bench_report::KeepingReporter reporter;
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
    CompareWithLibraries();
    benchmark::Shutdown();
    std::filesystem::remove_all(pictures);
    return 0;
}
