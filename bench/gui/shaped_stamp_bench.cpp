// What a shaped stamp costs: a repeated 256 x 256 stamp at 50% and 30 degrees, whose shaped
// picture is kept, against the same stamp unshaped and kept, alternating within each iteration;
// and the first shaping of those pixels against pixman's own transform of the same premultiplied
// pixels with the same filter, which is the floor for resampling them.
//
// Run with QT_QPA_PLATFORM=offscreen from the program's folder, where the plug-ins are.
#include <benchmark/benchmark.h>

#include <QCheckBox>
#include <QListWidget>

#include <pixman.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <numbers>
#include <string>
#include <thread>
#include <vector>

#include <time.h>

#include "bench_pictures.h"
#include "gui_bench.h"
#include "canvas_window/canvas_window.h"
#include "canvas_window/stamp_shaper.h"
#include "image_loading/picture_cache.h"
#include "raster/stamp_shape.h"
#include "stamp_list_window/stamp_list_window.h"
#include "widgets/application.h"

namespace {

std::string folder;
constexpr int kAt = 40;
const TStampShape kShape{50, 30};

std::string ImagePath(const std::string &kind) { return folder + "/stamp256." + kind; }

void MakeImages()
{
    char pattern[] = "/tmp/ketto-shaped-bench-XXXXXX";
    folder = mkdtemp(pattern);
    bench_pictures::WriteSamples(folder + "/stamp256", 256, {"png", "alpha.png"});
    // Kept decoded only once the files have settled, as a user's pictures have.
    std::this_thread::sleep_for(TPictureCache::DefaultSettleTime + std::chrono::milliseconds(100));
}

double ThreadSeconds()
{
    timespec t;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

template <typename Baseline, typename Measured, typename Between>
void Compare(benchmark::State &state, Baseline baseline, Measured measured, Between between)
{
    double base = 0, ours = 0;
    for (auto _ : state) {
        between(true);
        const double t0 = ThreadSeconds();
        baseline();
        const double t1 = ThreadSeconds();
        between(false);
        const double t2 = ThreadSeconds();
        measured();
        const double t3 = ThreadSeconds();
        base += t1 - t0;
        ours += t3 - t2;
        state.SetIterationTime(t3 - t2);
    }
    state.counters["baseline_ms"] = base * 1e3 / double(state.iterations());
    state.counters["ours_ms"] = ours * 1e3 / double(state.iterations());
    state.counters["ratio"] = base > 0 ? ours / base : 0;
}

// The repeated shaped stamp against the repeated unshaped one, both from the caches.
void KeptShapedStamp(benchmark::State &state, std::string path)
{
    TImage *canvas = Form1->Image1;
    canvas->SetWidth(400);
    canvas->SetHeight(400);
    Form2->ListBox1->clear();
    Form2->AddEntries({path});
    TStampShaper &shaper = *Form1->Shaper;
    shaper.SetShape(kShape);
    Form1->PutImage(kAt, kAt);
    shaper.SetShape({});
    Form1->PutImage(kAt, kAt);
    const uint64_t misses = shaper.Cache.Misses;
    Compare(
        state, [&] { Form1->PutImage(kAt, kAt); }, [&] { Form1->PutImage(kAt, kAt); },
        [&](bool baseline) { shaper.SetShape(baseline ? TStampShape() : kShape); });
    if (shaper.Cache.Misses != misses)
        state.SkipWithError("a shaped stamp missed its cache");
    shaper.SetShape({});
}

// pixman's transform of the premultiplied pixels, with the filter and transform the shaping
// uses for 50% and 30 degrees.
struct PixmanShape {
    std::vector<uint32_t> source, out;
    pixman_image_t *from, *to;
    int width, height;
    explicit PixmanShape(const TBitmap &picture)
    {
        const int w = picture.Width(), h = picture.Height();
        source.assign(picture.Bits(), picture.Bits() + size_t(w) * h);
        for (uint32_t &p : source) {
            const uint32_t a = p >> 24;
            const auto c = [a](uint32_t v) { return (v * a + 127) / 255; };
            p = a << 24 | c(p >> 16 & 0xFF) << 16 | c(p >> 8 & 0xFF) << 8 | c(p & 0xFF);
        }
        ShapedSize(kShape, w, h, width, height);
        out.resize(size_t(width) * height);
        from = pixman_image_create_bits(PIXMAN_a8r8g8b8, w, h, source.data(), w * 4);
        to = pixman_image_create_bits(PIXMAN_a8r8g8b8, width, height, out.data(), width * 4);
        const double r = kShape.Angle * std::numbers::pi / 180, c = std::cos(r), s = std::sin(r), k = 2.0;
        pixman_f_transform back{};
        back.m[0][0] = c * k, back.m[0][1] = s * k;
        back.m[0][2] = w / 2.0 - c * k * width / 2.0 - s * k * height / 2.0;
        back.m[1][0] = -s * k, back.m[1][1] = c * k;
        back.m[1][2] = h / 2.0 + s * k * width / 2.0 - c * k * height / 2.0;
        back.m[2][2] = 1;
        pixman_transform_t t;
        pixman_transform_from_pixman_f_transform(&t, &back);
        pixman_image_set_transform(from, &t);
        int n = 0;
        pixman_fixed_t *params = pixman_filter_create_separable_convolution(
            &n, pixman_double_to_fixed(k), pixman_double_to_fixed(k), PIXMAN_KERNEL_BOX, PIXMAN_KERNEL_BOX,
            PIXMAN_KERNEL_BOX, PIXMAN_KERNEL_BOX, 8, 8);
        pixman_image_set_filter(from, PIXMAN_FILTER_SEPARABLE_CONVOLUTION, params, n);
        std::free(params);
        pixman_image_set_repeat(from, PIXMAN_REPEAT_NONE);
    }
    ~PixmanShape()
    {
        pixman_image_unref(from);
        pixman_image_unref(to);
    }
    void Run() { pixman_image_composite32(PIXMAN_OP_SRC, from, nullptr, to, 0, 0, 0, 0, 0, 0, width, height); }
};

// The first shaping of a picture, as a stamp that misses the shaped-picture cache makes it.
void FirstShaping(benchmark::State &state, std::string path)
{
    Form2->ListBox1->clear();
    Form2->AddEntries({path});
    Form1->Shaper->SetShape({});
    Form1->PutImage(kAt, kAt);
    const TBitmap picture = *Form1->Image2->Picture();
    PixmanShape pixman(picture);
    TBitmap shaped;
    Compare(
        state, [&] { pixman.Run(); }, [&] { benchmark::DoNotOptimize(ShapePicture(picture, kShape, shaped)); },
        [](bool) {});
}

} // namespace

int main(int argc, char **argv)
{
    gui_bench::DefaultToOffscreen();
    TApplication application(argc, argv);
    gui_bench::CreateWindows(application);
    Form1->History.SetEnabled(false);
    if (!gui_bench::ShowExposed({Form1}))
        return 1;
    MakeImages();

    for (const char *kind : {"png", "alpha.png"}) {
        benchmark::RegisterBenchmark(("kept_shaped/" + std::string(kind)).c_str(), KeptShapedStamp, ImagePath(kind))
            ->UseManualTime();
        benchmark::RegisterBenchmark(("first_shaping/" + std::string(kind)).c_str(), FirstShaping, ImagePath(kind))
            ->UseManualTime();
    }
    benchmark::Initialize(&argc, argv);
    gui_bench::KeepingReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);

    auto ratio = [&](const std::string &name, const std::string &what, double target) {
        gui_bench::Verdict(what, reporter.Counter(name, "ratio"), target);
    };
    std::printf("\nkept stamp at 50%% and 30 degrees / the same stamp kept unshaped\n");
    ratio("kept_shaped/png", "png 256x256", 1.5);
    ratio("kept_shaped/alpha.png", "png 256x256 with alpha", 1.5);
    std::printf("\nfirst shaping at 50%% and 30 degrees / pixman's transform of the same pixels\n");
    ratio("first_shaping/png", "png 256x256", 1.2);
    ratio("first_shaping/alpha.png", "png 256x256 with alpha", 1.2);
    benchmark::Shutdown();
    std::filesystem::remove_all(folder);
    return 0;
}
