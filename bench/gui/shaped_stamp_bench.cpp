// What a shaped stamp costs: a repeated 256 x 256 stamp at 50% and 30 degrees, whose shaped
// picture is kept, against the same stamp unshaped and kept, alternating within each iteration;
// and the first shaping of those pixels against pixman's own transform of the same premultiplied
// pixels with the same filter, which is the floor for resampling them.
//
// Run with QT_QPA_PLATFORM=offscreen from the program's folder, where the plug-ins are.
#include <QCheckBox>
#include <QListWidget>

#include <pixman.h>

#include <algorithm>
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

// Times the baseline and the code under test one after the other in every round, in processor
// time of this thread, on which everything measured here runs, and gives the quotient of their
// medians: on a shared machine a few rounds are stretched by interruptions the thread is
// charged for, and a total would carry them into the ratio.
template <typename Baseline, typename Measured, typename Between>
double Compare(const char *name, int rounds, Baseline baseline, Measured measured, Between between)
{
    std::vector<double> base, ours;
    for (int i = 0; i < rounds; ++i) {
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
    }
    const double baseMedian = gui_bench::Median(base), oursMedian = gui_bench::Median(ours);
    std::printf("%-40s baseline %8.4f ms  ours %8.4f ms (medians)\n", name, baseMedian * 1e3, oursMedian * 1e3);
    return baseMedian > 0 ? oursMedian / baseMedian : -1;
}

// The repeated shaped stamp against the repeated unshaped one, both from the caches.
double KeptShapedStamp(const std::string &path)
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
    const double ratio = Compare(
        ("kept shaped " + path.substr(path.rfind('/') + 1)).c_str(), 3000, [&] { Form1->PutImage(kAt, kAt); },
        [&] { Form1->PutImage(kAt, kAt); }, [&](bool baseline) { shaper.SetShape(baseline ? TStampShape() : kShape); });
    shaper.SetShape({});
    if (shaper.Cache.Misses != misses) {
        std::printf("a shaped stamp missed its cache\n");
        return -1;
    }
    return ratio;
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
double FirstShaping(const std::string &path)
{
    Form2->ListBox1->clear();
    Form2->AddEntries({path});
    Form1->Shaper->SetShape({});
    Form1->PutImage(kAt, kAt);
    const TPictureRef stamp = gui_bench::StampPicture(path);
    if (!stamp) {
        std::printf("the stamp does not load\n");
        return -1;
    }
    const TBitmap picture = stamp->Bitmap;
    PixmanShape pixman(picture);
    TBitmap shaped;
    bool made = true;
    const double ratio = Compare(
        ("first shaping " + path.substr(path.rfind('/') + 1)).c_str(), 500, [&] { pixman.Run(); },
        [&] { made &= ShapePicture(picture, kShape, shaped); }, [](bool) {});
    return made ? ratio : -1;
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

    const double keptOpaque = KeptShapedStamp(ImagePath("png"));
    const double keptAlpha = KeptShapedStamp(ImagePath("alpha.png"));
    const double firstOpaque = FirstShaping(ImagePath("png"));
    const double firstAlpha = FirstShaping(ImagePath("alpha.png"));

    std::printf("\nkept stamp at 50%% and 30 degrees / the same stamp kept unshaped\n");
    gui_bench::Verdict("png 256x256", keptOpaque, 1.5);
    gui_bench::Verdict("png 256x256 with alpha", keptAlpha, 1.5);
    std::printf("\nfirst shaping at 50%% and 30 degrees / pixman's transform of the same pixels\n");
    gui_bench::Verdict("png 256x256", firstOpaque, 1.2);
    gui_bench::Verdict("png 256x256 with alpha", firstAlpha, 1.2);
    std::filesystem::remove_all(folder);
    return keptOpaque < 0 || keptAlpha < 0 || firstOpaque < 0 || firstAlpha < 0 ? 1 : 0;
}
