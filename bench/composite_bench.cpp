// Drawing a stamp with straight alpha onto the canvas, against pixman's OVER on the same pixels
// and against the plain copy of the same block, measured in the same run and interleaved
// iteration by iteration, so the ratios hold on any machine.
//
// The stamp is 256 x 256, as stamps usually look: a disc, opaque in the middle, transparent in
// the corners, with a soft rim where the alpha falls from 255 to 0 over a few pixels. A second
// stamp has every pixel partly transparent, which no shortcut helps with, to show the blending
// itself. pixman needs premultiplied alpha, so its copy of the stamp is premultiplied once,
// outside the timing; it rounds differently, so it is the speed to meet, not the result.
//
// Each form of the row loop this processor runs is measured on its own, and the block operation
// as the program calls it.
#include <benchmark/benchmark.h>
#include <pixman.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "baseline.h"
#include "raster/composite.h"

namespace {

using namespace baseline;

constexpr int Side = 256;
constexpr int CanvasWidth = 1024, CanvasHeight = 768;
constexpr int At = 300, AtY = 200;

enum class Stamp { Disc, Soft };

TBitmap MakeStamp(Stamp kind)
{
    TBitmap stamp(Side, Side);
    constexpr double radius = 120, rim = 6;
    for (int y = 0; y < Side; ++y)
        for (int x = 0; x < Side; ++x) {
            const double distance = std::hypot(x + 0.5 - Side / 2.0, y + 0.5 - Side / 2.0);
            const uint32_t alpha =
                kind == Stamp::Disc
                    ? static_cast<uint32_t>(std::lround(255 * std::clamp((radius - distance) / rim, 0.0, 1.0)))
                    : 1 + static_cast<uint32_t>(x * 7 + y * 3) % 254;
            stamp.ScanLine(y)[x] = alpha << 24 | ((uint32_t(x) * 2654435761u + uint32_t(y) * 40503u) & 0xFFFFFF);
        }
    return stamp;
}

TBitmap Premultiplied(const TBitmap &stamp)
{
    TBitmap out = stamp;
    for (int y = 0; y < Side; ++y)
        for (int x = 0; x < Side; ++x) {
            uint32_t &p = out.ScanLine(y)[x];
            const uint32_t a = p >> 24;
            uint32_t q = a << 24;
            for (int shift = 0; shift < 24; shift += 8)
                q |= (((p >> shift) & 0xFF) * a + 127) / 255 << shift;
            p = q;
        }
    return out;
}

TBitmap MakeCanvas()
{
    TBitmap canvas(CanvasWidth, CanvasHeight);
    for (int y = 0; y < CanvasHeight; ++y)
        for (int x = 0; x < CanvasWidth; ++x)
            canvas.ScanLine(y)[x] = 0xFF000000u | ((uint32_t(x) * 40503u + uint32_t(y) * 2654435761u) & 0xFFFFFF);
    return canvas;
}

// pixman works on its own canvas and stamp, so that neither side meets the other's writes in the
// cache; both canvases hold the same pixels.
struct Scene {
    TBitmap stamp, canvas, pixmanStamp, pixmanCanvas;
    pixman_image_t *pixmanSource, *pixmanDest;

    explicit Scene(Stamp kind)
        : stamp(MakeStamp(kind)), canvas(MakeCanvas()), pixmanStamp(Premultiplied(stamp)), pixmanCanvas(MakeCanvas())
    {
        pixmanSource = pixman_image_create_bits(PIXMAN_a8r8g8b8, Side, Side, pixmanStamp.MutableBits(), Side * 4);
        pixmanDest = pixman_image_create_bits(PIXMAN_a8r8g8b8, CanvasWidth, CanvasHeight,
                                              pixmanCanvas.MutableBits(), CanvasWidth * 4);
    }
    ~Scene()
    {
        pixman_image_unref(pixmanSource);
        pixman_image_unref(pixmanDest);
    }

    void PixmanOver()
    {
        pixman_image_composite32(PIXMAN_OP_OVER, pixmanSource, nullptr, pixmanDest, 0, 0, 0, 0, At, AtY, Side, Side);
    }
    void Copy() { BitBlt(canvas.Canvas(), At, AtY, Side, Side, stamp.Canvas(), 0, 0, SRCCOPY); }
};

Scene &Shared(Stamp kind)
{
    static Scene disc(Stamp::Disc), soft(Stamp::Soft);
    return kind == Stamp::Disc ? disc : soft;
}

// One form of the row loop over the stamp's rows, as the block operation runs the best one.
std::function<void()> Ours(Scene &scene, const CompositeRowKernels *form)
{
    if (!form)
        return [&scene] { CompositeOver(scene.canvas.Canvas(), At, AtY, Side, Side, scene.stamp, 0, 0); };
    return [&scene, over = form->over] {
        for (int y = 0; y < Side; ++y)
            over(scene.stamp.ScanLine(y), scene.canvas.ScanLine(AtY + y) + At, Side);
    };
}

void VersusPixmanOver(benchmark::State &state, Stamp kind, const CompositeRowKernels *form)
{
    Scene &scene = Shared(kind);
    Compare(state, [&] { scene.PixmanOver(); }, Ours(scene, form));
    state.SetItemsProcessed(int64_t(state.iterations()) * Side * Side);
}

void VersusCopy(benchmark::State &state, Stamp kind, const CompositeRowKernels *form)
{
    Scene &scene = Shared(kind);
    Compare(state, [&] { scene.Copy(); }, Ours(scene, form));
    state.SetItemsProcessed(int64_t(state.iterations()) * Side * Side);
}

// One pair of benchmarks for each stamp and each form, and for the block operation.
const bool Registered = [] {
    for (const auto &[kind, stampName] : {std::pair{Stamp::Disc, "disc"}, std::pair{Stamp::Soft, "soft"}}) {
        std::vector<std::pair<std::string, const CompositeRowKernels *>> forms;
        for (const CompositeRowKernels &k : AvailableCompositeRowKernels())
            forms.emplace_back(k.name, &k);
        forms.emplace_back("CompositeOver", nullptr);
        for (const auto &[formName, form] : forms) {
            const std::string suffix = std::string("/") + stampName + "/" + formName;
            benchmark::RegisterBenchmark(("BM_StampVersusPixmanOver" + suffix).c_str(), VersusPixmanOver, kind, form)
                ->UseManualTime()
                ->Unit(benchmark::kMicrosecond);
            benchmark::RegisterBenchmark(("BM_StampVersusBitBltCopy" + suffix).c_str(), VersusCopy, kind, form)
                ->UseManualTime()
                ->Unit(benchmark::kMicrosecond);
        }
    }
    return true;
}();

} // namespace

BENCHMARK_MAIN();
