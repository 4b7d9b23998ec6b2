// What saving through a module costs against its library alone: a 4000 x 4000 canvas written
// with EncodePicture and then to a file with write and fsync, as the program saves it, against
// the library's own encoding at the same settings straight to a file with fsync, in the same
// iteration. A summary after the run holds each ratio to its target.
//
// The settings benchmarks below them show what the modules' choices cost and save: libpng's
// compression levels and libwebp's lossless presets on the same canvas, each by time and size.
#include <benchmark/benchmark.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <png.h>
#include <tiffio.h>
#include <webp/encode.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "api/ketto_spi.h"
#include "baseline.h"
#include "keeping_reporter.h"

namespace {

constexpr int kSide = 4000;

// The settings the modules write with, repeated here so that the libraries' own runs use the
// same ones; a module that changes its settings must change these too, or its ratio lies.
constexpr int kPngLevel = 3;
constexpr int kWebpPreset = 3;
constexpr uint32_t kTiffStripBytes = 256 * 1024;

std::filesystem::path folder;

// A canvas as stamping leaves it: black, with a few hundred stamps on it, some of flat
// colour as drawings are and some textured as photographs are, overlapping at random.
struct Canvas {
    int width = kSide, height = kSide;
    size_t row_bytes = SpiDibRowBytes(kSide, 24);
    std::vector<uint8_t> bits;     // bottom-up BGR, as the program hands it to a module
    std::vector<uint8_t> top_down; // the same pixels top row first, RGB, for the libraries

    const uint8_t *Row(int y) const { return bits.data() + size_t(height - 1 - y) * row_bytes; }

    SpiBitmapInfoHeader Header() const
    {
        SpiBitmapInfoHeader header{};
        header.biSize = sizeof header;
        header.biWidth = width;
        header.biHeight = height;
        header.biPlanes = 1;
        header.biBitCount = 24;
        header.biSizeImage = uint32_t(bits.size());
        return header;
    }
};

const Canvas &Painted()
{
    static const Canvas canvas = [] {
        Canvas c;
        c.bits.assign(c.row_bytes * size_t(c.height), 0);
        uint32_t state = 12345;
        auto next = [&state] {
            state = state * 1103515245u + 12345u;
            return (state >> 8) & 0xFFFFFF;
        };
        for (int stamp = 0; stamp < 400; stamp++) {
            const int w = 100 + int(next() % 300), h = 100 + int(next() % 300);
            const int x0 = int(next() % uint32_t(c.width - w));
            const int y0 = int(next() % uint32_t(c.height - h));
            const bool flat = next() % 2 == 0;
            const uint32_t colour = next();
            const double phase = double(next() % 100);
            for (int y = y0; y < y0 + h; y++) {
                uint8_t *row = c.bits.data() + size_t(c.height - 1 - y) * c.row_bytes;
                for (int x = x0; x < x0 + w; x++) {
                    uint8_t *p = row + 3 * size_t(x);
                    if (flat) {
                        p[0] = uint8_t(colour);
                        p[1] = uint8_t(colour >> 8);
                        p[2] = uint8_t(colour >> 16);
                    } else {
                        const int n = int(next() % 9) - 4;
                        const int u = x - x0, v = y - y0;
                        auto level = [n](int value) {
                            return uint8_t(std::clamp(value + n, 0, 255));
                        };
                        p[0] = level(int(127 + 100 * std::sin(u * 0.03 + phase)));
                        p[1] = level(int(127 + 100 * std::cos(v * 0.02 + phase)));
                        p[2] = level((u + v) / 3);
                    }
                }
            }
        }
        c.top_down.reserve(size_t(c.width) * c.height * 3);
        for (int y = 0; y < c.height; y++) {
            const uint8_t *row = c.Row(y);
            for (int x = 0; x < c.width; x++) {
                c.top_down.push_back(row[3 * x + 2]);
                c.top_down.push_back(row[3 * x + 1]);
                c.top_down.push_back(row[3 * x]);
            }
        }
        return c;
    }();
    return canvas;
}

SpiEncodePictureProc LoadEncoder(const char *path)
{
    void *module = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (!module) {
        std::fprintf(stderr, "cannot load %s: %s\n", path, dlerror());
        std::abort();
    }
    auto encode = reinterpret_cast<SpiEncodePictureProc>(dlsym(module, "EncodePicture"));
    if (!encode)
        std::abort();
    return encode;
}

// The bytes written where they lie with write and flushed to disk with one fsync, as the
// program writes a module's block.
void WriteAndSync(const std::filesystem::path &path, const uint8_t *bytes, size_t size)
{
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    for (size_t done = 0; fd >= 0 && done < size;) {
        const ssize_t n = ::write(fd, bytes + done, size - done);
        if (n <= 0)
            std::abort();
        done += size_t(n);
    }
    if (fd < 0 || ::fsync(fd) != 0)
        std::abort();
    ::close(fd);
}

// Saving as the program does: the module makes the file in memory, then it goes to disk.
size_t SaveThroughModule(SpiEncodePictureProc encode, const Canvas &canvas,
                         const std::filesystem::path &path)
{
    const SpiBitmapInfoHeader header = canvas.Header();
    SpiHandle file = nullptr;
    if (encode(&header, canvas.bits.data(), canvas.bits.size(), 0, &file) != SPI_OK)
        std::abort();
    const auto *bytes = static_cast<const uint8_t *>(SpiBlockLock(file));
    const size_t size = SpiBlockSize(file);
    WriteAndSync(path, bytes, size);
    SpiBlockFree(file);
    return size;
}

void FlushAndClose(FILE *file)
{
    std::fflush(file);
    ::fsync(fileno(file));
    std::fclose(file);
}

// libpng's own writing straight to a stdio file, rows from the canvas as they lie.
void PngLibrary(const Canvas &canvas, const std::filesystem::path &path, int level)
{
    FILE *file = std::fopen(path.c_str(), "wb");
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    if (!file || !info || setjmp(png_jmpbuf(png)))
        std::abort();
    png_init_io(png, file);
    png_set_compression_level(png, level);
    png_set_IHDR(png, info, uint32_t(canvas.width), uint32_t(canvas.height), 8, PNG_COLOR_TYPE_RGB,
                 PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    png_set_bgr(png);
    for (int y = 0; y < canvas.height; y++)
        png_write_row(png, canvas.Row(y));
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    FlushAndClose(file);
}

// libwebp's own encoding of the picture as it likes it best, packed RGB rows from the top,
// into its memory writer, then to the file.
size_t WebpLibrary(const Canvas &canvas, const std::filesystem::path *path, int preset)
{
    WebPConfig config;
    WebPPicture picture;
    WebPMemoryWriter writer;
    if (!WebPConfigInit(&config) || !WebPConfigLosslessPreset(&config, preset) ||
        !WebPPictureInit(&picture))
        std::abort();
    picture.use_argb = 1;
    picture.width = canvas.width;
    picture.height = canvas.height;
    if (!WebPPictureImportRGB(&picture, canvas.top_down.data(), canvas.width * 3))
        std::abort();
    WebPMemoryWriterInit(&writer);
    picture.writer = WebPMemoryWrite;
    picture.custom_ptr = &writer;
    if (!WebPEncode(&config, &picture))
        std::abort();
    const size_t size = writer.size;
    if (path)
        WriteAndSync(*path, writer.mem, writer.size);
    WebPMemoryWriterClear(&writer);
    WebPPictureFree(&picture);
    return size;
}

// libtiff's own writing straight to a file, rows from packed RGB.
void TiffLibrary(const Canvas &canvas, const std::filesystem::path &path)
{
    TIFF *tif = TIFFOpen(path.c_str(), "w");
    if (!tif)
        std::abort();
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, uint32_t(canvas.width));
    TIFFSetField(tif, TIFFTAG_IMAGELENGTH, uint32_t(canvas.height));
    TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, uint16_t(3));
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, uint16_t(8));
    TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, uint16_t(PHOTOMETRIC_RGB));
    TIFFSetField(tif, TIFFTAG_PLANARCONFIG, uint16_t(PLANARCONFIG_CONTIG));
    TIFFSetField(tif, TIFFTAG_ORIENTATION, uint16_t(ORIENTATION_TOPLEFT));
    TIFFSetField(tif, TIFFTAG_COMPRESSION, uint16_t(COMPRESSION_ADOBE_DEFLATE));
    TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, kTiffStripBytes / uint32_t(canvas.width * 3));
    for (int y = 0; y < canvas.height; y++)
        TIFFWriteScanline(
            tif, const_cast<uint8_t *>(canvas.top_down.data() + size_t(y) * canvas.width * 3),
            uint32_t(y), 0);
    TIFFWriteDirectory(tif);
    ::fsync(TIFFFileno(tif));
    TIFFClose(tif);
}

void BM_SavePng(benchmark::State &state)
{
    static const SpiEncodePictureProc encode = LoadEncoder(PNG_SPI_PATH);
    const Canvas &canvas = Painted();
    size_t size = 0;
    baseline::Compare(state, [&] { PngLibrary(canvas, folder / "library.png", kPngLevel); },
                      [&] { size = SaveThroughModule(encode, canvas, folder / "module.png"); });
    state.counters["bytes"] = double(size);
}
BENCHMARK(BM_SavePng)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_SaveWebp(benchmark::State &state)
{
    static const SpiEncodePictureProc encode = LoadEncoder(WEBP_SPI_PATH);
    const Canvas &canvas = Painted();
    const std::filesystem::path library = folder / "library.webp";
    size_t size = 0;
    baseline::Compare(state, [&] { WebpLibrary(canvas, &library, kWebpPreset); },
                      [&] { size = SaveThroughModule(encode, canvas, folder / "module.webp"); });
    state.counters["bytes"] = double(size);
}
BENCHMARK(BM_SaveWebp)->Iterations(2)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_SaveTiff(benchmark::State &state)
{
    static const SpiEncodePictureProc encode = LoadEncoder(TIFF_SPI_PATH);
    const Canvas &canvas = Painted();
    size_t size = 0;
    baseline::Compare(state, [&] { TiffLibrary(canvas, folder / "library.tif"); },
                      [&] { size = SaveThroughModule(encode, canvas, folder / "module.tif"); });
    state.counters["bytes"] = double(size);
}
BENCHMARK(BM_SaveTiff)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

// The settings themselves, by time and size on the same canvas.
void BM_PngLevel(benchmark::State &state)
{
    const Canvas &canvas = Painted();
    const std::filesystem::path path = folder / "level.png";
    for (auto _ : state)
        PngLibrary(canvas, path, int(state.range(0)));
    state.counters["bytes"] = double(std::filesystem::file_size(path));
}
BENCHMARK(BM_PngLevel)
    ->ArgName("level")
    ->Arg(1)
    ->Arg(3)
    ->Arg(6)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

void BM_WebpPreset(benchmark::State &state)
{
    const Canvas &canvas = Painted();
    size_t size = 0;
    for (auto _ : state)
        size = WebpLibrary(canvas, nullptr, int(state.range(0)));
    state.counters["bytes"] = double(size);
}
BENCHMARK(BM_WebpPreset)
    ->ArgName("preset")
    ->Arg(0)
    ->Arg(1)
    ->Arg(3)
    ->Arg(6)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

// One line of the summary: a ratio held to its target, or, without a target, only reported.
void Verdict(const std::string &what, double value, double target)
{
    if (value < 0)
        return;
    if (target <= 0) {
        std::printf("%-52s %7.3f\n", what.c_str(), value);
        return;
    }
    std::printf("%-52s %7.3f  (target %.2f)%s\n", what.c_str(), value, target,
                value <= target ? "" : "  MISSED");
}

} // namespace

int main(int argc, char **argv)
{
    char pattern[] = "/tmp/ketto-encode-bench-XXXXXX";
    if (!mkdtemp(pattern))
        return 1;
    folder = pattern;
    TIFFSetWarningHandler(nullptr);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    bench_report::KeepingReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    std::filesystem::remove_all(folder);

    std::printf("\nSaving a %d x %d canvas, module and disk against the library's own writing\n",
                kSide, kSide);
    Verdict("PNG save / libpng to file", reporter.Counter("BM_SavePng", "ratio"), 1.2);
    Verdict("WebP save / libwebp to file", reporter.Counter("BM_SaveWebp", "ratio"), 0);
    Verdict("TIFF save / libtiff to file", reporter.Counter("BM_SaveTiff", "ratio"), 0);
    return 0;
}
