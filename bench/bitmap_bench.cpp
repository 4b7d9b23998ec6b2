// A new canvas against the plainest way to get the same memory filled, measured in the same run
// and interleaved iteration by iteration, so the ratio holds on any machine.
//
// New: the black 8000 x 8000 canvas that the New command makes, against malloc and memset of
// the same number of bytes, not zero so that no zero pages stand in for it (and free, as the canvas is freed too).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>

#include "baseline.h"
#include "raster/bitmap.h"

namespace {

using namespace baseline;

void BM_NewCanvas8000VersusMallocMemset(benchmark::State &state)
{
    constexpr int side = 8000;
    constexpr size_t bytes = size_t(side) * side * 4;
    Compare(
        state,
        [&] {
            void *p = std::malloc(bytes);
            benchmark::DoNotOptimize(p);
            std::memset(p, 0x5A, bytes);
            benchmark::DoNotOptimize(p);
            std::free(p);
        },
        [&] {
            TBitmap canvas(side, side, clBlack);
            benchmark::DoNotOptimize(canvas.Bits());
        });
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes));
}
BENCHMARK(BM_NewCanvas8000VersusMallocMemset)->UseManualTime()->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
