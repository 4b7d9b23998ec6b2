// Writing: each module's EncodePicture held to its own GetPicture and to its library's own
// command-line tools, and every writer held to the same refusals of pictures it must not take.
#include <gtest/gtest.h>

#include <png.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

#include "api/ketto_limits.h"
#include "plugin_test_support.h"

namespace plugin_test {
namespace {

// A picture as the host hands it over: bottom-up BGR rows padded to four bytes. The padding
// is filled with a value no pixel has, so that a writer that takes it for pixels shows.
struct Canvas {
    int32_t width = 0, height = 0;
    size_t row_bytes = 0;
    Bytes bits;

    SpiBitmapInfoHeader Header() const
    {
        SpiBitmapInfoHeader header{};
        header.biSize = sizeof header;
        header.biWidth = width;
        header.biHeight = height;
        header.biPlanes = 1;
        header.biBitCount = 24;
        header.biCompression = SPI_BI_RGB;
        header.biSizeImage = uint32_t(bits.size());
        return header;
    }

    // Every pixel as 0xRRGGBB, top row first, as the test support gives decoded pictures.
    std::vector<uint32_t> Pixels() const
    {
        std::vector<uint32_t> pixels;
        for (int32_t y = 0; y < height; y++) {
            const uint8_t *row = bits.data() + size_t(height - 1 - y) * row_bytes;
            for (int32_t x = 0; x < width; x++)
                pixels.push_back(Rgb(row[3 * x + 2], row[3 * x + 1], row[3 * x]));
        }
        return pixels;
    }

    // The picture as a binary PPM, for the tools that take one.
    Bytes Ppm() const
    {
        const std::string head =
            "P6\n" + std::to_string(width) + " " + std::to_string(height) + "\n255\n";
        Bytes ppm(head.begin(), head.end());
        for (uint32_t p : Pixels()) {
            ppm.push_back(uint8_t(p >> 16));
            ppm.push_back(uint8_t(p >> 8));
            ppm.push_back(uint8_t(p));
        }
        return ppm;
    }
};

enum class Kind { Painted, Noise, Gradient };

// Pictures of the kinds a canvas holds: a painted one is black with flat and textured stamps
// on it, as stamping leaves it, noise defeats every prediction, and a gradient has long runs
// of nearly equal colours.
Canvas MakeCanvas(Kind kind, int32_t width, int32_t height)
{
    Canvas canvas;
    canvas.width = width;
    canvas.height = height;
    canvas.row_bytes = SpiDibRowBytes(uint32_t(width), 24);
    canvas.bits.assign(canvas.row_bytes * size_t(height), 0xA5);
    uint32_t state = 2463534242u;
    auto next = [&state] {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        return state;
    };
    for (int32_t y = 0; y < height; y++) {
        uint8_t *row = canvas.bits.data() + size_t(height - 1 - y) * canvas.row_bytes;
        for (int32_t x = 0; x < width; x++) {
            uint8_t *bgr = row + 3 * size_t(x);
            switch (kind) {
            case Kind::Painted: {
                const bool flat = (x / 7 + y / 5) % 3 == 0, textured = (x / 5 + y / 7) % 4 == 1;
                const uint32_t noise = next();
                bgr[0] = flat ? 40 : textured ? uint8_t(noise) : 0;
                bgr[1] = flat ? 200 : textured ? uint8_t(x * 7 + (noise >> 8 & 3)) : 0;
                bgr[2] = flat ? 255 : textured ? uint8_t(y * 11) : 0;
                break;
            }
            case Kind::Noise: {
                const uint32_t noise = next();
                bgr[0] = uint8_t(noise);
                bgr[1] = uint8_t(noise >> 8);
                bgr[2] = uint8_t(noise >> 16);
                break;
            }
            case Kind::Gradient:
                bgr[0] = uint8_t(x * 255 / std::max(width - 1, 1));
                bgr[1] = uint8_t(y * 255 / std::max(height - 1, 1));
                bgr[2] = uint8_t((x + y) * 3);
                break;
            }
        }
    }
    return canvas;
}

// What EncodePicture answered, with the file it made, checked for the block's promises.
struct Written {
    Answer answer;
    Bytes file;
};

Written Encode(const SpiModule &module, const SpiBitmapInfoHeader *header, const void *bits,
               size_t bits_size, uint32_t flags = 0, bool with_file = true)
{
    Written written;
    if (!module.EncodePicture) {
        ADD_FAILURE() << module.name << " does not write";
        return written;
    }
    // A poisoned handle shows whether a refusal clears it.
    SpiHandle block = reinterpret_cast<SpiHandle>(1);
    written.answer.result =
        module.EncodePicture(header, bits, bits_size, flags, with_file ? &block : nullptr);
    written.answer.reason = module.LastRefusal();
    if (!with_file)
        return written;
    if (written.answer.result != SPI_OK) {
        EXPECT_EQ(block, nullptr) << module.name << ": a refusal must leave no block";
        return written;
    }
    EXPECT_TRUE(SpiBlockValid(block));
    SpiBlockLock(block);
    EXPECT_FALSE(SpiBlockUnlock(block)) << module.name << ": the block must come unlocked";
    const auto *bytes = static_cast<const uint8_t *>(SpiBlockLock(block));
    written.file.assign(bytes, bytes + SpiBlockSize(block));
    SpiBlockFree(block);
    return written;
}

Bytes Encode(const SpiModule &module, const Canvas &canvas)
{
    const SpiBitmapInfoHeader header = canvas.Header();
    Written written = Encode(module, &header, canvas.bits.data(), canvas.bits.size());
    EXPECT_EQ(written.answer, kDecoded) << module.name;
    return written.file;
}

// A scratch folder for the tools' files, removed with the object.
class Folder {
public:
    Folder()
    {
        const char *tmp = getenv("TMPDIR");
        std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/ketto-enc-XXXXXX";
        if (mkdtemp(pattern.data()))
            path_ = pattern;
    }
    ~Folder()
    {
        if (!path_.empty())
            std::filesystem::remove_all(path_);
    }
    std::string Put(const std::string &name, const Bytes &bytes) const
    {
        const std::string path = path_ + "/" + name;
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char *>(bytes.data()), std::streamsize(bytes.size()));
        return path;
    }
    std::string operator/(const std::string &name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// Runs a command and gives its exit status and what it printed on standard output.
int RunTool(const std::string &command, std::string *output = nullptr)
{
    FILE *pipe = popen((command + " 2>&1").c_str(), "r");
    if (!pipe)
        return -1;
    std::string text;
    char buffer[4096];
    for (size_t n; (n = fread(buffer, 1, sizeof buffer, pipe)) > 0;)
        text.append(buffer, n);
    const int status = pclose(pipe);
    if (output)
        *output = text;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool HaveTool(const char *tool)
{
    return RunTool(std::string("command -v ") + tool + " >/dev/null") == 0;
}

#define REQUIRE_TOOL(tool)                                                                     \
    if (!HaveTool(tool))                                                                       \
    GTEST_SKIP() << tool << " is not installed (scripts/setup installs it)"

// The pixels of a binary PPM file with 8-bit samples, top row first; empty when it is not one.
std::vector<uint32_t> ReadPpm(const std::string &path, int32_t *width, int32_t *height)
{
    std::ifstream in(path, std::ios::binary);
    std::string magic;
    int max = 0;
    in >> magic >> *width >> *height >> max;
    in.get();
    std::vector<uint32_t> pixels;
    if (!in || magic != "P6" || max != 255)
        return pixels;
    for (int64_t i = 0; i < int64_t(*width) * *height; i++) {
        unsigned char rgb[3];
        if (!in.read(reinterpret_cast<char *>(rgb), 3))
            return {};
        pixels.push_back(Rgb(rgb[0], rgb[1], rgb[2]));
    }
    return pixels;
}

// The largest difference of any sample between two pictures of the same size, or 256 when
// their sizes differ.
int Distance(const std::vector<uint32_t> &a, const std::vector<uint32_t> &b)
{
    if (a.size() != b.size())
        return 256;
    int worst = 0;
    for (size_t i = 0; i < a.size(); i++)
        worst = std::max(worst, ChannelDistance(a[i], b[i]));
    return worst;
}

const SpiModule &ByName(const std::string &name)
{
    if (name == "png")
        return PngModule();
    if (name == "webp")
        return WebpModule();
    if (name == "tiff")
        return TiffModule();
    if (name == "jpeg")
        return JpegModule();
    return GifModule();
}

// What each module offers to write; gif.spi writes nothing.
TEST(SaveFormat, EachWriterNamesItsKindAndThePatternsItReads)
{
    const struct {
        const char *module, *format;
    } cases[] = {
        {"png", "PNG|*.png"},
        {"webp", "WebP|*.webp"},
        {"tiff", "TIFF|*.tif;*.tiff"},
        {"jpeg", "JPEG|*.jpg;*.jpeg;*.jpe;*.jfif"},
    };
    for (const auto &c : cases) {
        const SpiModule &module = ByName(c.module);
        ASSERT_TRUE(module.GetSaveFormat && module.EncodePicture) << c.module;
        char buffer[64];
        EXPECT_EQ(module.GetSaveFormat(buffer, sizeof buffer), int32_t(strlen(c.format)));
        EXPECT_STREQ(buffer, c.format);
        // A buffer too small still ends in a zero byte and the answer says how much to ask.
        char small[4];
        EXPECT_EQ(module.GetSaveFormat(small, sizeof small), int32_t(strlen(c.format)));
        EXPECT_EQ(std::string(small), std::string(c.format, 3));
    }
    EXPECT_EQ(GifModule().GetSaveFormat, nullptr);
    EXPECT_EQ(GifModule().EncodePicture, nullptr);
}

struct Shape {
    Kind kind;
    int32_t width, height;
};

void PrintTo(const Shape &shape, std::ostream *out)
{
    static const char *const names[] = {"painted", "noise", "gradient"};
    *out << names[int(shape.kind)] << " " << shape.width << "x" << shape.height;
}

// Odd widths leave padding in every row; a single pixel, a single row and a single column are
// the smallest pictures each library must still write.
const Shape kShapes[] = {
    {Kind::Painted, 37, 23}, {Kind::Noise, 37, 23}, {Kind::Gradient, 64, 48},
    {Kind::Noise, 1, 1},     {Kind::Gradient, 301, 1}, {Kind::Noise, 1, 97},
    {Kind::Painted, 259, 131},
};

class LosslessRoundTrip : public testing::TestWithParam<std::tuple<const char *, Shape>> {};

// The file decodes through the module's own reader to the canvas's pixels exactly.
TEST_P(LosslessRoundTrip, OwnReaderGivesTheCanvasBack)
{
    const SpiModule &module = ByName(std::get<0>(GetParam()));
    const Shape shape = std::get<1>(GetParam());
    const Canvas canvas = MakeCanvas(shape.kind, shape.width, shape.height);
    const Bytes file = Encode(module, canvas);
    ASSERT_FALSE(file.empty());
    const Picture picture = DecodeFile(module, file);
    ASSERT_EQ(picture.answer(), kDecoded);
    EXPECT_EQ(picture.width, canvas.width);
    EXPECT_EQ(picture.height, canvas.height);
    EXPECT_EQ(picture.bit_count, 24) << "an opaque canvas comes back opaque";
    EXPECT_EQ(picture.rgb, canvas.Pixels());
}

INSTANTIATE_TEST_SUITE_P(Writers, LosslessRoundTrip,
                         testing::Combine(testing::Values("png", "webp", "tiff"),
                                          testing::ValuesIn(kShapes)));

class ToolRoundTrip : public testing::TestWithParam<Shape> {};

// The library's own tools, which share no code with our readers, accept each file and find
// the canvas in it.
TEST_P(ToolRoundTrip, PngcheckAndLibpngFindTheCanvas)
{
    REQUIRE_TOOL("pngcheck");
    const Canvas canvas = MakeCanvas(GetParam().kind, GetParam().width, GetParam().height);
    Folder folder;
    const std::string path = folder.Put("x.png", Encode(PngModule(), canvas));
    std::string output;
    EXPECT_EQ(RunTool("pngcheck -v " + path, &output), 0) << output;
    EXPECT_NE(output.find("24-bit RGB, non-interlaced"), std::string::npos) << output;
    EXPECT_EQ(output.find("tRNS"), std::string::npos) << "the canvas has no transparency";

    // pngcheck checks the file without showing its pixels; libpng's own simplified reading,
    // which shares nothing with our reader's transformations, shows them.
    const Bytes file = Encode(PngModule(), canvas);
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    ASSERT_TRUE(png_image_begin_read_from_memory(&image, file.data(), file.size()));
    image.format = PNG_FORMAT_RGB;
    Bytes rgb(PNG_IMAGE_SIZE(image));
    ASSERT_TRUE(png_image_finish_read(&image, nullptr, rgb.data(), 0, nullptr));
    std::vector<uint32_t> pixels;
    for (size_t i = 0; i + 2 < rgb.size(); i += 3)
        pixels.push_back(Rgb(rgb[i], rgb[i + 1], rgb[i + 2]));
    EXPECT_EQ(pixels, canvas.Pixels());
}

TEST_P(ToolRoundTrip, DwebpDecodesTheCanvasExactly)
{
    REQUIRE_TOOL("dwebp");
    const Canvas canvas = MakeCanvas(GetParam().kind, GetParam().width, GetParam().height);
    Folder folder;
    const Bytes file = Encode(WebpModule(), canvas);
    ASSERT_GE(file.size(), 16u);
    EXPECT_EQ(std::string(file.begin() + 12, file.begin() + 16), "VP8L") << "lossless";
    const std::string path = folder.Put("x.webp", file);
    std::string output;
    ASSERT_EQ(RunTool("dwebp -ppm " + path + " -o " + folder / "x.ppm", &output), 0) << output;
    int32_t width = 0, height = 0;
    EXPECT_EQ(ReadPpm(folder / "x.ppm", &width, &height), canvas.Pixels());
}

// tiffinfo describes the file and, with -D -d, prints every strip's decoded samples, which
// for contiguous 8-bit RGB are the rows from the top, three bytes a pixel.
TEST_P(ToolRoundTrip, TiffinfoDecodesTheCanvasExactly)
{
    REQUIRE_TOOL("tiffinfo");
    const Canvas canvas = MakeCanvas(GetParam().kind, GetParam().width, GetParam().height);
    Folder folder;
    const std::string path = folder.Put("x.tif", Encode(TiffModule(), canvas));
    std::string output;
    ASSERT_EQ(RunTool("tiffinfo -D -d " + path, &output), 0) << output;
    EXPECT_NE(output.find("Compression Scheme: AdobeDeflate"), std::string::npos) << output;
    EXPECT_NE(output.find("Photometric Interpretation: RGB color"), std::string::npos);
    EXPECT_NE(output.find("Bits/Sample: 8"), std::string::npos);
    EXPECT_NE(output.find("Samples/Pixel: 3"), std::string::npos);
    EXPECT_EQ(output.find("TIFF Directory at offset"), output.rfind("TIFF Directory at offset"))
        << "one page only";
    EXPECT_EQ(output.find("rror"), std::string::npos) << output;

    Bytes samples;
    std::istringstream lines(output);
    bool in_strip = false;
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("Strip ", 0) == 0) {
            in_strip = true;
            continue;
        }
        if (!in_strip || line.empty() || line[0] != ' ')
            continue;
        std::istringstream hex(line);
        for (unsigned value; hex >> std::hex >> value;)
            samples.push_back(uint8_t(value));
    }
    std::vector<uint32_t> pixels;
    for (size_t i = 0; i + 2 < samples.size(); i += 3)
        pixels.push_back(Rgb(samples[i], samples[i + 1], samples[i + 2]));
    EXPECT_EQ(pixels, canvas.Pixels());
}

// JPEG is lossy, so our file is held to what the library's own tool makes of the same canvas
// at the same quality and sampling: decoded by djpeg, the two may differ by one level at most.
// Our own reader must agree with djpeg on our file just as closely.
TEST_P(ToolRoundTrip, JpegIsWhatCjpegMakesAtQuality90)
{
    REQUIRE_TOOL("cjpeg");
    REQUIRE_TOOL("djpeg");
    const Canvas canvas = MakeCanvas(GetParam().kind, GetParam().width, GetParam().height);
    Folder folder;
    const Bytes file = Encode(JpegModule(), canvas);
    const std::string ours = folder.Put("ours.jpg", file);
    const std::string ppm = folder.Put("canvas.ppm", canvas.Ppm());
    std::string output;
    ASSERT_EQ(RunTool("cjpeg -quality 90 -sample 2x2,1x1,1x1 -outfile " + folder / "ref.jpg" + " " +
                      ppm,
                  &output),
              0)
        << output;
    ASSERT_EQ(RunTool("djpeg -ppm -outfile " + folder / "ours.ppm" + " " + ours, &output), 0)
        << output;
    ASSERT_EQ(RunTool("djpeg -ppm -outfile " + folder / "ref.ppm" + " " + folder / "ref.jpg",
                  &output),
              0)
        << output;
    int32_t width = 0, height = 0;
    const std::vector<uint32_t> ours_pixels = ReadPpm(folder / "ours.ppm", &width, &height);
    EXPECT_EQ(width, canvas.width);
    EXPECT_EQ(height, canvas.height);
    EXPECT_LE(Distance(ours_pixels, ReadPpm(folder / "ref.ppm", &width, &height)), 1);

    const Picture picture = DecodeFile(JpegModule(), file);
    ASSERT_EQ(picture.answer(), kDecoded);
    EXPECT_LE(Distance(picture.rgb, ours_pixels), 1);
}

INSTANTIATE_TEST_SUITE_P(Shapes, ToolRoundTrip, testing::ValuesIn(kShapes));

// Pictures no writer may take, each with the answer the interface documents for it, and no
// block. The form and the size are checked before the rows, so a picture too large is named
// so even when its rows are missing.
struct Refusal {
    const char *what;
    void (*damage)(SpiBitmapInfoHeader &header, size_t &bits_size, uint32_t &flags);
    Answer answer;
};

const Answer kUnwritableForm{SPI_UNKNOWN_FORMAT, "unwritable form"};
const Answer kRowsShort{SPI_BROKEN_DATA, "rows short"};

const Refusal kRefusals[] = {
    {"32 bits", [](SpiBitmapInfoHeader &h, size_t &, uint32_t &) { h.biBitCount = 32; },
     kUnwritableForm},
    {"8 bits", [](SpiBitmapInfoHeader &h, size_t &, uint32_t &) { h.biBitCount = 8; },
     kUnwritableForm},
    {"bit fields",
     [](SpiBitmapInfoHeader &h, size_t &, uint32_t &) { h.biCompression = SPI_BI_BITFIELDS; },
     kUnwritableForm},
    {"another header size", [](SpiBitmapInfoHeader &h, size_t &, uint32_t &) { h.biSize = 124; },
     kUnwritableForm},
    {"two planes", [](SpiBitmapInfoHeader &h, size_t &, uint32_t &) { h.biPlanes = 2; },
     kUnwritableForm},
    {"top-down", [](SpiBitmapInfoHeader &h, size_t &, uint32_t &) { h.biHeight = -h.biHeight; },
     kUnwritableForm},
    {"no width", [](SpiBitmapInfoHeader &h, size_t &, uint32_t &) { h.biWidth = 0; },
     kUnwritableForm},
    {"negative width", [](SpiBitmapInfoHeader &h, size_t &, uint32_t &) { h.biWidth = -37; },
     kUnwritableForm},
    {"no height", [](SpiBitmapInfoHeader &h, size_t &, uint32_t &) { h.biHeight = 0; },
     kUnwritableForm},
    {"a side beyond the limit",
     [](SpiBitmapInfoHeader &h, size_t &, uint32_t &) { h.biWidth = KETTO_MAX_SIDE + 1; },
     kTooLarge},
    {"more pixels than the limit",
     [](SpiBitmapInfoHeader &h, size_t &, uint32_t &) {
         h.biWidth = h.biHeight = KETTO_MAX_SIDE;
     },
     kTooLarge},
    {"one row short",
     [](SpiBitmapInfoHeader &h, size_t &size, uint32_t &) {
         size -= SpiDibRowBytes(uint32_t(h.biWidth), 24);
     },
     kRowsShort},
    {"last row's padding short", [](SpiBitmapInfoHeader &, size_t &size, uint32_t &) { size--; },
     kRowsShort},
    {"no rows", [](SpiBitmapInfoHeader &, size_t &size, uint32_t &) { size = 0; }, kRowsShort},
    {"reserved flags", [](SpiBitmapInfoHeader &, size_t &, uint32_t &flags) { flags = 1; },
     kBadArguments},
};

class Refusals : public testing::TestWithParam<std::tuple<const char *, Refusal>> {};

TEST_P(Refusals, BadPictureIsRefusedWithoutABlock)
{
    const SpiModule &module = ByName(std::get<0>(GetParam()));
    const Refusal refusal = std::get<1>(GetParam());
    const Canvas canvas = MakeCanvas(Kind::Noise, 37, 23);
    SpiBitmapInfoHeader header = canvas.Header();
    size_t bits_size = canvas.bits.size();
    uint32_t flags = 0;
    refusal.damage(header, bits_size, flags);
    EXPECT_EQ(Encode(module, &header, canvas.bits.data(), bits_size, flags).answer,
              refusal.answer)
        << refusal.what;
}

INSTANTIATE_TEST_SUITE_P(Writers, Refusals,
                         testing::Combine(testing::Values("png", "webp", "tiff", "jpeg"),
                                          testing::ValuesIn(kRefusals)));

// Null pointers are the caller's mistake; the writer must neither crash nor make a block.
TEST(EncodeArguments, NullPointersAreRefused)
{
    const Canvas canvas = MakeCanvas(Kind::Noise, 3, 2);
    const SpiBitmapInfoHeader header = canvas.Header();
    for (const char *name : {"png", "webp", "tiff", "jpeg"}) {
        const SpiModule &module = ByName(name);
        EXPECT_EQ(Encode(module, nullptr, canvas.bits.data(), canvas.bits.size()).answer,
                  kBadArguments)
            << name;
        EXPECT_EQ(Encode(module, &header, nullptr, canvas.bits.size()).answer, kBadArguments)
            << name;
        EXPECT_EQ(Encode(module, &header, canvas.bits.data(), canvas.bits.size(), 0, false)
                      .answer,
                  kBadArguments)
            << name;
    }
}

// Sides the program holds but a kind cannot record are the kind's own limit: WebP's 16383 and
// JPEG's 65500. One row at the limit is still written.
TEST(EncodeLimits, KindsRefuseSidesTheyCannotRecord)
{
    const struct {
        const char *module;
        int32_t longest;
    } cases[] = {{"webp", 16383}, {"jpeg", 65500}};
    for (const auto &c : cases) {
        for (const int32_t width : {c.longest, c.longest + 1}) {
            const Canvas canvas = MakeCanvas(Kind::Gradient, width, 1);
            const SpiBitmapInfoHeader header = canvas.Header();
            const Written written =
                Encode(ByName(c.module), &header, canvas.bits.data(), canvas.bits.size());
            EXPECT_EQ(written.answer, width == c.longest ? kDecoded : kTooLarge)
                << c.module << " " << width;
        }
    }
}

#if defined(__SANITIZE_ADDRESS__)
#define KETTO_ADDRESS_SPACE_SHADOWED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KETTO_ADDRESS_SPACE_SHADOWED 1
#endif
#endif

// The address space the process has mapped now, in bytes.
size_t MappedBytes()
{
    std::ifstream statm("/proc/self/statm");
    size_t pages = 0;
    statm >> pages;
    return pages * size_t(sysconf(_SC_PAGESIZE));
}

// Limits the address space to a megabyte past what is mapped, encodes, and ends the process
// with 0 when the writer answered SPI_NO_MEMORY and made no block.
[[noreturn]] void EncodeWithLittleMemory(const SpiModule &module, const SpiBitmapInfoHeader &header,
                                         const Bytes &bits)
{
    const rlimit limit{MappedBytes() + (1u << 20), RLIM_INFINITY};
    setrlimit(RLIMIT_AS, &limit);
    SpiHandle file = reinterpret_cast<SpiHandle>(1);
    const int32_t result = module.EncodePicture(&header, bits.data(), bits.size(), 0, &file);
    std::fprintf(stderr, "%d %s\n", result, module.LastRefusal());
    _exit(result == SPI_NO_MEMORY && file == nullptr ? 0 : 1);
}

// Memory running out while a picture is written, in the library or in the growing file, is
// SPI_NO_MEMORY without a block, not a crash or a fault of ours. Each writer runs in a child
// whose address space may grow by little more than a megabyte past the canvas.
TEST(EncodeMemory, RunningOutIsNoMemoryWithoutABlock)
{
#ifdef KETTO_ADDRESS_SPACE_SHADOWED
    GTEST_SKIP() << "the address sanitizer's shadow memory leaves no address space to limit";
#else
    GTEST_FLAG_SET(death_test_style, "fast");
    const Canvas canvas = MakeCanvas(Kind::Noise, 3000, 3000);
    const SpiBitmapInfoHeader header = canvas.Header();
    for (const char *name : {"png", "webp", "tiff", "jpeg"}) {
        const SpiModule &module = ByName(name);
        EXPECT_EXIT(EncodeWithLittleMemory(module, header, canvas.bits), testing::ExitedWithCode(0),
                    "")
            << name;
    }
#endif
}

} // namespace
} // namespace plugin_test
