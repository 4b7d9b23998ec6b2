// What a module adds to its library: GetPicture from a file, against reading the same file
// plainly and decoding it with the library's own call into a buffer, in the same iteration.
// The pictures are smooth with some texture, at 256 x 256 and 1024 x 1024 pixels.
#include <benchmark/benchmark.h>

#include <dlfcn.h>
#include <stdlib.h>
#include <tiffio.h>
#include <unistd.h>
#include <webp/decode.h>
#include <webp/encode.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "api/ketto_spi.h"
#include "baseline.h"

namespace {

// Set once in main before any benchmark runs; every picture file is written into it, and main
// removes it with all its files afterwards.
std::filesystem::path folder;

// Builds side × side interleaved pixels, channels bytes each, row by row: red rises with x, green
// with y, and blue follows a sine of x + 2y for texture. With 4 channels the fourth byte is (x ^
// y) & 0xFF. For side 256 and x = 128, red is 128 * 255 / 256 = 127.
std::vector<uint8_t> Picture(int side, int channels)
{
    std::vector<uint8_t> pixels;
    for (int y = 0; y < side; y++)
        for (int x = 0; x < side; x++) {
            pixels.push_back(uint8_t(x * 255 / side));
            pixels.push_back(uint8_t(y * 255 / side));
            pixels.push_back(uint8_t(127 + 120 * std::sin((x + 2 * y) * 0.2)));
            if (channels == 4)
                pixels.push_back(uint8_t((x ^ y) & 0xFF));
        }
    return pixels;
}

// Encodes one picture and writes it to a file whose name carries its side, l or q for lossless or
// lossy, and a for alpha: side 1024, lossless, with alpha gives p1024la.webp. Lossy files use
// quality 85.
std::string WebpFile(int side, bool lossless, bool alpha)
{
    char name[64];
    std::snprintf(name, sizeof name, "p%d%s%s.webp", side, lossless ? "l" : "q", alpha ? "a" : "");
    const std::string path = (folder / name).string();
    const std::vector<uint8_t> pixels = Picture(side, alpha ? 4 : 3);
    uint8_t *data = nullptr;
    const int stride = side * (alpha ? 4 : 3);
    // The encoder allocates data itself and returns its length; the bytes are copied into a vector
    // for writing and then released with WebPFree.
    size_t size = alpha ? (lossless ? WebPEncodeLosslessRGBA(pixels.data(), side, side, stride, &data)
                                    : WebPEncodeRGBA(pixels.data(), side, side, stride, 85, &data))
                        : (lossless ? WebPEncodeLosslessRGB(pixels.data(), side, side, stride, &data)
                                    : WebPEncodeRGB(pixels.data(), side, side, stride, 85, &data));
    baseline::WritePlain(path, std::vector<uint8_t>(data, data + size));
    WebPFree(data);
    return path;
}

// Writes an uncompressed-in-memory RGB picture as an 8-bit contiguous TIFF with the given
// compression tag; the name carries the side and the tag's value.
std::string TiffFile(int side, int compression)
{
    char name[64];
    std::snprintf(name, sizeof name, "p%dc%d.tif", side, compression);
    const std::string path = (folder / name).string();
    const std::vector<uint8_t> pixels = Picture(side, 3);
    TIFF *tif = TIFFOpen(path.c_str(), "w");
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, uint32_t(side));
    TIFFSetField(tif, TIFFTAG_IMAGELENGTH, uint32_t(side));
    TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, uint16_t(3));
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, uint16_t(8));
    TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, uint16_t(PHOTOMETRIC_RGB));
    TIFFSetField(tif, TIFFTAG_PLANARCONFIG, uint16_t(PLANARCONFIG_CONTIG));
    TIFFSetField(tif, TIFFTAG_COMPRESSION, uint16_t(compression));
    // Passing 0 lets libtiff pick the rows per strip.
    TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, TIFFDefaultStripSize(tif, 0));
    // Rows go out in order, each side * 3 bytes into the pixel buffer.
    for (int y = 0; y < side; y++)
        TIFFWriteScanline(tif, const_cast<uint8_t *>(pixels.data() + size_t(y) * side * 3),
                          uint32_t(y), 0);
    TIFFClose(tif);
    return path;
}

// A module that cannot be loaded ends the whole run. The library handle stays open for the life of
// the process.
SpiGetPictureProc LoadModule(const char *path)
{
    void *module = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (!module) {
        std::fprintf(stderr, "cannot load %s: %s\n", path, dlerror());
        std::abort();
    }
    return reinterpret_cast<SpiGetPictureProc>(dlsym(module, "GetPicture"));
}

// One decode through the module: file input at offset 0. Anything but SPI_OK aborts, and locking
// bits passes the pixels to DoNotOptimize so the call is kept. Both handles are freed every time.
void Module(SpiGetPictureProc get_picture, const std::string &path)
{
    SpiHandle info = nullptr, bits = nullptr;
    if (get_picture(path.c_str(), 0, SPI_INPUT_FILE, &info, &bits, nullptr, 0) != SPI_OK)
        std::abort();
    benchmark::DoNotOptimize(SpiBlockLock(bits));
    SpiBlockFree(info);
    SpiBlockFree(bits);
}

// libwebp's own decoding into a buffer of the picture's size, after a plain read of the file.
void WebpLibrary(const std::string &path, bool alpha)
{
    const std::vector<uint8_t> bytes = baseline::ReadPlain(path);
    int width = 0, height = 0;
    WebPGetInfo(bytes.data(), bytes.size(), &width, &height);
    // For a 256-pixel side with alpha the stride is 1024 bytes and the buffer 262,144 bytes.
    const int stride = width * (alpha ? 4 : 3);
    std::vector<uint8_t> pixels(size_t(stride) * height);
    const bool ok = alpha ? WebPDecodeBGRAInto(bytes.data(), bytes.size(), pixels.data(),
                                               pixels.size(), stride)
                          : WebPDecodeBGRInto(bytes.data(), bytes.size(), pixels.data(),
                                              pixels.size(), stride);
    if (!ok)
        std::abort();
    benchmark::DoNotOptimize(pixels.data());
}

// libtiff's own decoding of the first page into a buffer of RGBA pixels.
void TiffLibrary(const std::string &path)
{
    TIFF *tif = TIFFOpen(path.c_str(), "r");
    uint32_t width = 0, height = 0;
    TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &width);
    TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &height);
    // One uint32_t per pixel: 1,048,576 of them for a 1024-pixel side.
    std::vector<uint32_t> pixels(size_t(width) * height);
    if (!TIFFReadRGBAImageOriented(tif, width, height, pixels.data(), ORIENTATION_TOPLEFT, 1))
        std::abort();
    benchmark::DoNotOptimize(pixels.data());
    TIFFClose(tif);
}

void BM_Webp(benchmark::State &state)
{
    // Static, so the module is loaded only once, on the first case of BM_Webp, and shared by all
    // its argument sets.
    static const SpiGetPictureProc get_picture = LoadModule(WEBP_SPI_PATH);
    const int side = int(state.range(0));
    const bool lossless = state.range(1) != 0, alpha = state.range(2) != 0;
    // The file is written once per case, before either way of decoding reads it.
    const std::string path = WebpFile(side, lossless, alpha);
    baseline::Compare(state, [&] { WebpLibrary(path, alpha); },
                      [&] { Module(get_picture, path); });
}
// The product gives 2 × 2 × 2 = 8 cases. With manual time, the reported times are the ones the run
// sets itself, not the wall time of the loop.
BENCHMARK(BM_Webp)
    ->ArgNames({"side", "lossless", "alpha"})
    ->ArgsProduct({{256, 1024}, {0, 1}, {0, 1}})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

void BM_Tiff(benchmark::State &state)
{
    static const SpiGetPictureProc get_picture = LoadModule(TIFF_SPI_PATH);
    const int side = int(state.range(0));
    const std::string path = TiffFile(side, int(state.range(1)));
    baseline::Compare(state, [&] { TiffLibrary(path); }, [&] { Module(get_picture, path); });
}
// The product gives 2 sides × 3 compressions = 6 cases.
BENCHMARK(BM_Tiff)
    ->ArgNames({"side", "compression"})
    ->ArgsProduct({{256, 1024}, {COMPRESSION_NONE, COMPRESSION_LZW, COMPRESSION_ADOBE_DEFLATE}})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char **argv)
{
    // mkdtemp replaces the X's in pattern itself, so pattern then holds the created folder's name.
    char pattern[] = "/tmp/ketto-plugin-bench-XXXXXX";
    if (!mkdtemp(pattern))
        return 1;
    folder = pattern;
    // A null handler keeps libtiff's warnings out of the results.
    TIFFSetWarningHandler(nullptr);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::filesystem::remove_all(folder);
    return 0;
}
