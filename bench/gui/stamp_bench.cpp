// The cost of one whole stamp (PutImage: load, decode, draw, repaint) against its unavoidable
// parts measured in the same run: reading and decoding the same file directly with the
// underlying reader, plus one repaint of a rectangle of the stamp's size on the same canvas
// control. Also the same stamp on a small and a very large canvas.
//
// Run with QT_QPA_PLATFORM=offscreen from the program's folder, where the plug-ins are.
#include <benchmark/benchmark.h>

#include <QCheckBox>
#include <QListWidget>

#include <gif_lib.h>
#include <jpeglib.h>
#include <png.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_pictures.h"
#include "gui_bench.h"
#include "keeping_reporter.h"
#include "canvas_window/canvas_window.h"
#include "image_loading/picture_cache.h"
#include "raster/bmp.h"
#include "widgets/application.h"
#include "stamp_list_window/stamp_list_window.h"

namespace {


const char *const kKinds[] = {"bmp", "gif", "jpg", "png"};
std::string folder;

std::string ImagePath(const std::string &kind, int size)
{
    return folder + "/stamp" + std::to_string(size) + "." + kind;
}

void MakeImages()
{
    char pattern[] = "/tmp/ketto-stamp-bench-XXXXXX";
    folder = mkdtemp(pattern);
    for (int size : {64, 256})
        bench_pictures::WriteSamples(folder + "/stamp" + std::to_string(size), size, {"bmp", "gif", "jpg", "png"});
}

// Direct decoding into 32-bit pixels with each kind's own reader.
void DecodeBmp(const std::string &path, std::vector<uint32_t> &)
{
    TBitmap bitmap;
    LoadBitmapFile(bitmap, path);
    benchmark::DoNotOptimize(bitmap.Bits());
}

void DecodeGif(const std::string &path, std::vector<uint32_t> &pixels)
{
    int error = 0;
    GifFileType *gif = DGifOpenFileName(path.c_str(), &error);
    DGifSlurp(gif);
    const SavedImage &image = gif->SavedImages[0];
    const ColorMapObject *map = image.ImageDesc.ColorMap ? image.ImageDesc.ColorMap : gif->SColorMap;
    const size_t n = size_t(image.ImageDesc.Width) * image.ImageDesc.Height;
    pixels.resize(n);
    for (size_t i = 0; i < n; ++i) {
        const GifColorType &c = map->Colors[image.RasterBits[i]];
        pixels[i] = 0xFF000000u | (c.Red << 16) | (c.Green << 8) | c.Blue;
    }
    DGifCloseFile(gif, &error);
}

void DecodeJpeg(const std::string &path, std::vector<uint32_t> &pixels)
{
    FILE *file = std::fopen(path.c_str(), "rb");
    jpeg_decompress_struct info;
    jpeg_error_mgr errors;
    info.err = jpeg_std_error(&errors);
    jpeg_create_decompress(&info);
    jpeg_stdio_src(&info, file);
    jpeg_read_header(&info, TRUE);
    info.out_color_space = JCS_EXT_BGRX;
    jpeg_start_decompress(&info);
    pixels.resize(size_t(info.output_width) * info.output_height);
    while (info.output_scanline < info.output_height) {
        JSAMPROW row = reinterpret_cast<JSAMPROW>(&pixels[size_t(info.output_scanline) * info.output_width]);
        jpeg_read_scanlines(&info, &row, 1);
    }
    jpeg_finish_decompress(&info);
    jpeg_destroy_decompress(&info);
    std::fclose(file);
}

void DecodePng(const std::string &path, std::vector<uint32_t> &pixels)
{
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    png_image_begin_read_from_file(&image, path.c_str());
    image.format = PNG_FORMAT_BGRA;
    pixels.resize(size_t(image.width) * image.height);
    png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr);
}

using Decoder = void (*)(const std::string &, std::vector<uint32_t> &);
Decoder DecoderFor(const std::string &kind)
{
    if (kind == "bmp")
        return DecodeBmp;
    if (kind == "gif")
        return DecodeGif;
    if (kind == "jpg")
        return DecodeJpeg;
    return DecodePng;
}

// Gives the canvas a fresh black bitmap of this size.
void SetCanvas(int size)
{
    TImage *canvas = Form1->Image1;
    if (canvas->Width() == size && canvas->Height() == size && canvas->HasPicture())
        return;
    canvas->RemovePicture();
    canvas->SetWidth(size);
    canvas->SetHeight(size);
    PatBlt(canvas->Canvas(), 0, 0, size, size, BLACKNESS);
}

void UseStamp(const std::string &path)
{
    Form2->ListBox1->clear();
    Form2->AddEntries({path});
}

// The stamp lands at the same place every time, well inside the canvas.
constexpr int kAt = 40;

void Stamp(benchmark::State &state, std::string kind, int size, int canvas)
{
    SetCanvas(canvas);
    UseStamp(ImagePath(kind, size));
    for (auto _ : state)
        Form1->PutImage(kAt, kAt);
}

void Unavoidable(benchmark::State &state, std::string kind, int size)
{
    SetCanvas(400);
    const std::string path = ImagePath(kind, size);
    const Decoder decode = DecoderFor(kind);
    for (auto _ : state) {
        // Each decode makes a new picture, as every stamp must.
        std::vector<uint32_t> pixels;
        decode(path, pixels);
        benchmark::DoNotOptimize(pixels.data());
        Form1->Image1->RepaintRect(kAt, kAt, size, size);
    }
}

} // namespace

int main(int argc, char **argv)
{
    gui_bench::DefaultToOffscreen();
    TApplication application(argc, argv);
    gui_bench::CreateWindows(application);
    if (!gui_bench::ShowExposed({Form1}))
        return 1;
    MakeImages();
    // Every stamp here decodes its file, as a stamp does when its picture is not kept; the
    // cache's own gains are measured in stamp_cache_bench.
    PictureCache.SetBudget(0);
    // The undo history's own copy of each stamp is measured in history_bench.
    Form1->History.SetEnabled(false);

    for (const char *kind : kKinds)
        for (int size : {64, 256}) {
            const std::string suffix = std::string(kind) + "/" + std::to_string(size);
            benchmark::RegisterBenchmark(("stamp/" + suffix).c_str(), Stamp, kind, size, 400);
            benchmark::RegisterBenchmark(("unavoidable/" + suffix).c_str(), Unavoidable, kind, size);
        }
    for (int canvas : {400, 8000})
        benchmark::RegisterBenchmark(("canvas/" + std::to_string(canvas)).c_str(), Stamp, "bmp", 256, canvas);

    benchmark::Initialize(&argc, argv);
    bench_report::KeepingReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);

    std::printf("\nwhole stamp / (direct decode + repaint of the same rectangle)\n");
    for (const char *kind : kKinds)
        for (int size : {64, 256}) {
            const std::string suffix = std::string(kind) + "/" + std::to_string(size);
            // Processor time, not wall time: the machine is shared, and everything measured here
            // (reading, decoding, drawing and the synchronous repaint) runs on this thread.
            gui_bench::Verdict(suffix, gui_bench::Ratio(reporter.CpuTime("stamp/" + suffix),
                                                        reporter.CpuTime("unavoidable/" + suffix)),
                               size == 256 ? 1.25 : 1.5);
        }
    gui_bench::Verdict("8000x8000 canvas / 400x400 canvas",
                       gui_bench::Ratio(reporter.CpuTime("canvas/8000"), reporter.CpuTime("canvas/400")), 1.1);
    benchmark::Shutdown();
    std::filesystem::remove_all(folder);
    return 0;
}
