// The BMP reader and writer against the plainest way to move the same bytes, measured in the
// same run and interleaved iteration by iteration, so the ratio holds on any machine.
//
// Reader: LoadBitmapFile on a 1000 x 1000 24-bit file, against reading the same file into
// memory and copying its bytes once more (memcpy). Writer: SaveBitmapFile of the same picture,
// against writing its file image with write and fsync. Open: LoadBitmapFile of a 4000 x 4000
// 24-bit file against a plain read of it, with the peak memory the reader held against the
// picture's own bytes. A lying header: a sparse 1.2 GB file whose header claims 100000 x 100000
// pixels, refused, against opening a file and reading its 54 header bytes.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "allocation_peak.h"
#include "baseline.h"
#include "platform/errors.h"
#include "raster/bmp.h"

namespace fs = std::filesystem;

namespace {

using namespace baseline;

struct Fixture {
    fs::path folder;
    fs::path file;
    TBitmap picture;
    std::vector<uint8_t> image; // the file's bytes

    Fixture()
    {
        folder = fs::temp_directory_path() / ("ketto-bmp-bench-" + std::to_string(::getpid()));
        fs::create_directories(folder);
        file = folder / "picture.bmp";
        picture = TBitmap(1000, 1000);
        for (int y = 0; y < 1000; ++y)
            for (int x = 0; x < 1000; ++x)
                picture.ScanLine(y)[x] = 0xFF000000u | uint32_t(x * 2654435761u + y * 40503u);
        image = EncodeBitmapFile(picture);
        SaveBitmapFile(picture, file.string());
    }
    ~Fixture() { fs::remove_all(folder); }
};

Fixture &Shared()
{
    static Fixture fixture;
    return fixture;
}

void BM_ReadBmp24VersusReadAndMemcpy(benchmark::State &state)
{
    Fixture &f = Shared();
    std::vector<uint8_t> copy(f.image.size());
    TBitmap loaded;
    Compare(
        state,
        [&] {
            const std::vector<uint8_t> bytes = ReadPlain(f.file);
            std::memcpy(copy.data(), bytes.data(), bytes.size());
            benchmark::DoNotOptimize(copy.data());
        },
        [&] {
            LoadBitmapFile(loaded, f.file.string());
            benchmark::DoNotOptimize(loaded.Bits());
        });
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(f.image.size()));
}
BENCHMARK(BM_ReadBmp24VersusReadAndMemcpy)->UseManualTime()->Unit(benchmark::kMillisecond);

// Decoding alone, from memory, against one memcpy of the file's bytes.
void BM_DecodeBmp24VersusMemcpy(benchmark::State &state)
{
    Fixture &f = Shared();
    std::vector<uint8_t> copy(f.image.size());
    TBitmap loaded;
    Compare(
        state,
        [&] {
            std::memcpy(copy.data(), f.image.data(), f.image.size());
            benchmark::DoNotOptimize(copy.data());
        },
        [&] {
            LoadBitmapBytes(loaded, f.image);
            benchmark::DoNotOptimize(loaded.Bits());
        });
}
BENCHMARK(BM_DecodeBmp24VersusMemcpy)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_SaveBmp24VersusWriteAndFsync(benchmark::State &state)
{
    Fixture &f = Shared();
    const fs::path plain = f.folder / "plain.bmp", saved = f.folder / "saved.bmp";
    Compare(
        state, [&] { WritePlain(plain, f.image); },
        [&] { SaveBitmapFile(f.picture, saved.string()); });
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(f.image.size()));
}
BENCHMARK(BM_SaveBmp24VersusWriteAndFsync)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_Open4000BmpVersusRead(benchmark::State &state)
{
    Fixture &f = Shared();
    const fs::path file = f.folder / "big.bmp";
    if (!fs::exists(file)) {
        TBitmap big(4000, 4000);
        for (int y = 0; y < 4000; ++y)
            for (int x = 0; x < 4000; ++x)
                big.ScanLine(y)[x] = 0xFF000000u | uint32_t(x * 2654435761u + y * 40503u);
        SaveBitmapFile(big, file.string());
    }
    size_t worst = 0;
    Compare(
        state,
        [&] {
            const std::vector<uint8_t> bytes = ReadPlain(file);
            benchmark::DoNotOptimize(bytes.data());
        },
        [&] {
            const size_t before = allocation_peak::Reset();
            {
                TBitmap loaded;
                LoadBitmapFile(loaded, file.string());
                benchmark::DoNotOptimize(loaded.Bits());
            }
            worst = std::max(worst, allocation_peak::peak.load() - before);
        });
    state.counters["peak_over_bitmap"] = double(worst) / (4000.0 * 4000.0 * 4.0);
}
BENCHMARK(BM_Open4000BmpVersusRead)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_RefuseLyingHugeBmpVersusReadHeader(benchmark::State &state)
{
    Fixture &f = Shared();
    const fs::path file = f.folder / "lying.bmp";
    if (!fs::exists(file)) {
        // 100000 x 100000 at 24 bits, padded with a hole to 1.2 GB so it costs no disk.
        uint8_t head[54] = {'B', 'M'};
        auto put = [&](int at, uint32_t v) {
            for (int i = 0; i < 4; ++i)
                head[at + i] = uint8_t(v >> (8 * i));
        };
        put(10, 54), put(14, 40), put(18, 100000), put(22, 100000);
        head[26] = 1, head[28] = 24;
        const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (::write(fd, head, sizeof head) != sizeof head || ::ftruncate(fd, 1200000000) != 0)
            state.SkipWithError("cannot make the lying file");
        ::close(fd);
    }
    Compare(
        state,
        [&] {
            uint8_t head[54];
            const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
            benchmark::DoNotOptimize(::read(fd, head, sizeof head));
            ::close(fd);
        },
        [&] {
            TBitmap loaded;
            try {
                LoadBitmapFile(loaded, file.string());
                state.SkipWithError("the lying file was read");
            } catch (const EOutOfResources &) {
            }
        });
}
BENCHMARK(BM_RefuseLyingHugeBmpVersusReadHeader)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(50);

} // namespace

BENCHMARK_MAIN();
