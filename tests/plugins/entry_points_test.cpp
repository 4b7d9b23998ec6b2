// What every module shares: recognising its own kind, the forms of input, and refusing
// broken files cleanly.
#include <gtest/gtest.h>

#include <algorithm>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>

#include <png.h>

#include "plugin_test_support.h"

namespace plugin_test {
namespace {

std::vector<uint8_t> Noise(size_t count, uint32_t seed)
{
    std::vector<uint8_t> bytes(count);
    for (auto &b : bytes) {
        seed = seed * 1664525u + 1013904223u;
        b = uint8_t(seed >> 24);
    }
    return bytes;
}

Bytes MakeGif(int side)
{
    std::vector<uint8_t> table(256 * 3), pixels = Noise(size_t(side) * side, 1);
    for (size_t i = 0; i < table.size(); i++)
        table[i] = uint8_t(i * 7);
    GifFrameFixture frame{0, 0, side, side, 1, nullptr, 0, pixels.data(), -1};
    EncodedFile file;
    int ok = EncodeGif(side, side, 1, table.data(), 256, 0, &frame, 1, &file);
    return Take(file, ok);
}

Bytes MakeJpeg(int side)
{
    const std::vector<uint8_t> pixels = Noise(size_t(side) * side * 3, 2);
    JpegFixture fixture{};
    fixture.width = side;
    fixture.height = side;
    fixture.components = 3;
    fixture.pixels = pixels.data();
    fixture.quality = 95;
    EncodedFile file;
    int ok = EncodeJpeg(&fixture, &file);
    return Take(file, ok);
}

Bytes MakePng(int side)
{
    const std::vector<uint8_t> pixels = Noise(size_t(side) * side * 4, 3);
    PngFixture fixture{};
    fixture.width = side;
    fixture.height = side;
    fixture.bit_depth = 8;
    fixture.color_type = PNG_COLOR_TYPE_RGB_ALPHA;
    fixture.interlaced = 1;
    fixture.rows = pixels.data();
    fixture.row_bytes = size_t(side) * 4;
    EncodedFile file;
    int ok = EncodePng(&fixture, &file);
    return Take(file, ok);
}

// With alpha, as the PNG and WebP files are, so that both forms of every module with alpha meet
// the same damage.
Bytes MakeTiff(int side)
{
    const std::vector<uint8_t> pixels = Noise(size_t(side) * side * 4, 6);
    TiffFixture fixture{};
    fixture.width = side;
    fixture.height = side;
    fixture.samples_per_pixel = 4;
    fixture.bits_per_sample = 8;
    fixture.photometric = 2;  // RGB
    fixture.extra_alpha = 2;  // unassociated
    fixture.compression = 5;  // LZW
    fixture.planar = 1;
    fixture.rows_per_strip = 16;
    fixture.samples = pixels.data();
    fixture.row_bytes = size_t(side) * 4;
    EncodedFile file;
    int ok = EncodeTiff(&fixture, &file);
    return Take(file, ok);
}

Bytes MakeWebp(int side)
{
    const std::vector<uint8_t> pixels = Noise(size_t(side) * side * 4, 7);
    const WebpFixture fixture{side, side, pixels.data(), 1, 1, 0};
    EncodedFile file;
    int ok = EncodeWebp(&fixture, &file);
    return Take(file, ok);
}

struct Kind {
    const char *name;
    const SpiModule &(*module)();
    Bytes (*make)(int side);
    size_t signature_size; // fewer bytes than this are not the module's kind
    const Answer &cut;     // why a file cut short past its signature is refused
    bool alpha;            // whether the module hands over alpha through GetPictureAlpha
};

// libtiff only reports that it cannot open a file whose directory was cut away.
const Kind kKinds[] = {
    {"gif", GifModule, MakeGif, 6, kTruncated, false},
    {"jpeg", JpegModule, MakeJpeg, 3, kTruncated, false},
    {"png", PngModule, MakePng, 8, kTruncated, true},
    {"tiff", TiffModule, MakeTiff, 4, kLibraryError, true},
    {"webp", WebpModule, MakeWebp, 12, kTruncated, true},
};

// A host asks a module that exports GetPictureAlpha for nothing else, so only the modules whose
// pictures can have alpha export it; GIF keeps its transparency to the key colour the program
// applies, and JPEG has none.
TEST(SpiModules, OnlyModulesWithAlphaExportGetPictureAlpha)
{
    for (const Kind &kind : kKinds)
        EXPECT_EQ(kind.module().GetPictureAlpha != nullptr, kind.alpha) << kind.name;
}

Bytes Prefix(const Bytes &bytes, size_t size)
{
    return Bytes(bytes.begin(), bytes.begin() + long(std::min(size, bytes.size())));
}

Bytes Text(const std::string &text)
{
    return Bytes(text.begin(), text.end());
}

TEST(SpiModules, IsSupportedAcceptsOnlyItsOwnKindFromTheFirstBytes)
{
    const Bytes gif = MakeGif(4), jpeg = MakeJpeg(8), png = MakePng(4), tiff = MakeTiff(4),
                webp = MakeWebp(4);
    Bytes gif87 = gif;
    gif87[4] = '7';
    const struct {
        const char *name;
        Bytes bytes;
        const char *kind; // the module that must accept it, or null
    } cases[] = {
        {"GIF89a", gif, "gif"},
        {"GIF87a", gif87, "gif"},
        {"GIF87a signature alone", Text("GIF87a"), "gif"},
        {"other GIF version", Text("GIF88a and more"), nullptr},
        {"JPEG", jpeg, "jpeg"},
        {"JPEG start marker alone", Prefix(jpeg, 3), "jpeg"},
        {"PNG", png, "png"},
        {"TIFF", tiff, "tiff"},
        {"big-endian TIFF signature", Bytes{'M', 'M', 0, '*', 0, 0, 0, 8}, "tiff"},
        {"BigTIFF signature", Bytes{'I', 'I', '+', 0, 8, 0, 0, 0}, "tiff"},
        {"TIFF signature of the wrong order", Bytes{'I', 'I', 0, '*', 0, 0, 0, 8}, nullptr},
        {"WebP", webp, "webp"},
        {"other RIFF content", Text("RIFF\x10\0\0\0WAVEfmt "), nullptr},
        {"short WebP signature", Prefix(webp, 11), nullptr},
        {"short GIF signature", Text("GIF8"), nullptr},
        {"short JPEG signature", Prefix(jpeg, 2), nullptr},
        {"short PNG signature", Prefix(png, 7), nullptr},
        {"empty file", Bytes(), nullptr},
        {"bitmap", Text("BM6\0\0\0\0\0\0\0006\0\0\0("), nullptr},
    };
    for (const auto &c : cases) {
        TempFile file(c.bytes);
        for (const Kind &kind : kKinds) {
            SCOPED_TRACE(testing::Message() << c.name << ", asked " << kind.name);
            int fd = open(file.path(), O_RDONLY);
            ASSERT_GE(fd, 0);
            // A descriptor moved away from the start still has its file judged from byte 0,
            // and keeps its offset.
            const off_t moved = c.bytes.size() >= 2 ? 2 : 0;
            ASSERT_EQ(lseek(fd, moved, SEEK_SET), moved);
            const bool own = c.kind && std::string(c.kind) == kind.name;
            EXPECT_EQ(kind.module().IsSupported(file.path(), fd) != 0, own);
            EXPECT_EQ(lseek(fd, 0, SEEK_CUR), moved);
            EXPECT_EQ(close(fd), 0) << "the module must not close the descriptor";
            // The same bytes in memory get the same answer.
            ASSERT_TRUE(kind.module().IsSupportedBytes);
            EXPECT_EQ(kind.module().IsSupportedBytes(file.path(), c.bytes.data(), c.bytes.size()) != 0, own);
        }
    }
}

// "Not my format" is one answer from every module and both entry points, whatever else the
// bytes are, so the program can tell a foreign file from a broken one of the module's own kind.
TEST(SpiModules, ForeignFilesAreAnUnknownFormatToEveryModule)
{
    const Bytes foreign[] = {Bytes(), Text("BM6\0\0\0\0\0\0\0006\0\0\0("), Text("not a picture at all"),
                             Prefix(MakePng(4), 7)};
    for (const Bytes &bytes : foreign)
        for (const Kind &kind : kKinds) {
            if (&bytes == &foreign[3] && std::string(kind.name) != "png")
                continue;
            SCOPED_TRACE(testing::Message() << kind.name << ", " << bytes.size() << " bytes");
            EXPECT_EQ(PictureInfo(kind.module(), bytes).answer(), kNotMySignature);
            for (Entry entry : Entries(kind.module()))
                EXPECT_EQ(DecodeFile(kind.module(), bytes, entry).answer(), kNotMySignature)
                    << testing::PrintToString(entry);
        }
}

TEST(SpiModules, IsSupportedRefusesUnusableDescriptors)
{
    const Bytes gif = MakeGif(4);
    TempFile file(gif);
    int fd = open(file.path(), O_RDONLY);
    ASSERT_GE(fd, 0);
    close(fd); // now a number with no file behind it
    for (const Kind &kind : kKinds) {
        SCOPED_TRACE(kind.name);
        EXPECT_EQ(kind.module().IsSupported(file.path(), -1), 0);
        EXPECT_EQ(kind.module().IsSupported(file.path(), fd), 0);
        EXPECT_EQ(kind.module().IsSupported(file.path(), intptr_t(1) << 40), 0);
    }
}

// Every module promises memory input, so the host reads each file once for both calls; the
// promise is what this test holds them to.
TEST(SpiModules, FileMemoryAndOffsetInputGiveTheSamePicture)
{
    for (const Kind &kind : kKinds) {
        ASSERT_TRUE(kind.module().GetModuleFeatures) << kind.name;
        EXPECT_EQ(kind.module().GetModuleFeatures() & SPI_FEATURE_MEMORY_INPUT, uint32_t(SPI_FEATURE_MEMORY_INPUT))
            << kind.name;
        // The larger picture crosses the boundaries of the chunks a file is read in.
        for (int side : {8, 256}) {
            SCOPED_TRACE(testing::Message() << kind.name << " " << side);
            const Bytes bytes = kind.make(side);
            if (side == 256) {
                ASSERT_GT(bytes.size(), size_t(65536));
            }
            Bytes shifted = Noise(100, 4);
            shifted.insert(shifted.end(), bytes.begin(), bytes.end());
            TempFile file(shifted);
            for (Entry entry : Entries(kind.module())) {
                SCOPED_TRACE(testing::PrintToString(entry));
                const Picture from_file = DecodeFile(kind.module(), bytes, entry);
                ASSERT_EQ(from_file.result, SPI_OK);
                EXPECT_EQ(from_file.width, side);

                const Picture from_memory =
                    Decode(kind.module(), reinterpret_cast<const char *>(bytes.data()),
                           intptr_t(bytes.size()), SPI_INPUT_MEMORY, entry);
                ASSERT_EQ(from_memory.result, SPI_OK);
                EXPECT_EQ(from_memory.rgb, from_file.rgb);
                EXPECT_EQ(from_memory.alpha, from_file.alpha);

                const Picture from_offset =
                    Decode(kind.module(), file.path(), 100, SPI_INPUT_FILE, entry);
                ASSERT_EQ(from_offset.result, SPI_OK);
                EXPECT_EQ(from_offset.rgb, from_file.rgb);
                EXPECT_EQ(from_offset.alpha, from_file.alpha);
            }

            const Info in_memory =
                PictureInfo(kind.module(), reinterpret_cast<const char *>(bytes.data()),
                            intptr_t(bytes.size()), SPI_INPUT_MEMORY);
            ASSERT_EQ(in_memory.result, SPI_OK);
            EXPECT_EQ(in_memory.width, side);
            const Info at_offset = PictureInfo(kind.module(), file.path(), 100, SPI_INPUT_FILE);
            ASSERT_EQ(at_offset.result, SPI_OK);
            EXPECT_EQ(at_offset.height, side);
        }
    }
}

TEST(SpiModules, RefusesInputItCannotRead)
{
    char folder_template[] = "/tmp/ketto-spi-dir-XXXXXX";
    ASSERT_NE(mkdtemp(folder_template), nullptr);
    const std::string folder = folder_template;
    const std::string fifo = folder + "/pipe.gif";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);

    for (const Kind &kind : kKinds) {
        const Bytes bytes = kind.make(8);
        TempFile file(bytes);
        const struct {
            const char *name;
            const char *path;
            intptr_t offset;
            uint32_t flags;
            const Answer &answer;
        } cases[] = {
            {"missing file", "/nonexistent/picture", 0, SPI_INPUT_FILE, kUnreadable},
            {"folder", folder.c_str(), 0, SPI_INPUT_FILE, kUnreadable},
            // Opening a pipe with no writer would wait for ever.
            {"pipe", fifo.c_str(), 0, SPI_INPUT_FILE, kUnreadable},
            {"null path", nullptr, 0, SPI_INPUT_FILE, kUnreadable},
            {"negative offset", file.path(), -1, SPI_INPUT_FILE, kUnreadable},
            // Nothing is there to read, as in an empty file.
            {"offset past the end", file.path(), 1 << 20, SPI_INPUT_FILE, kNotMySignature},
            {"unknown input kind", file.path(), 0, 2, kUnknownInputKind},
            {"flags beyond the input kind", file.path(), 0, 0x100, kUnknownInputKind},
            {"empty memory", reinterpret_cast<const char *>(bytes.data()), 0,
             SPI_INPUT_MEMORY, kNotMySignature},
        };
        for (const auto &c : cases) {
            SCOPED_TRACE(testing::Message() << kind.name << ": " << c.name);
            EXPECT_EQ(PictureInfo(kind.module(), c.path, c.offset, c.flags).answer(), c.answer);
            for (Entry entry : Entries(kind.module()))
                EXPECT_EQ(Decode(kind.module(), c.path, c.offset, c.flags, entry).answer(),
                          c.answer)
                    << testing::PrintToString(entry);
        }

        SCOPED_TRACE(kind.name);
        const SpiModule &module = kind.module();
        SpiHandle handle = nullptr;
        const Answer no_record = {module.GetPictureInfo(file.path(), 0, SPI_INPUT_FILE, nullptr),
                                  module.LastRefusal()};
        EXPECT_EQ(no_record, kBadArguments);
        for (SpiGetPictureProc get_picture : {module.GetPicture, module.GetPictureAlpha}) {
            if (!get_picture)
                continue;
            const Answer no_info_handle = {
                get_picture(file.path(), 0, SPI_INPUT_FILE, nullptr, &handle, nullptr, 0),
                module.LastRefusal()};
            EXPECT_EQ(no_info_handle, kBadArguments);
            const Answer no_bits_handle = {
                get_picture(file.path(), 0, SPI_INPUT_FILE, &handle, nullptr, nullptr, 0),
                module.LastRefusal()};
            EXPECT_EQ(no_bits_handle, kBadArguments);
        }
    }
    unlink(fifo.c_str());
    rmdir(folder.c_str());
}

size_t Find(const Bytes &bytes, const std::string &text)
{
    const Bytes needle = Text(text);
    auto at = std::search(bytes.begin(), bytes.end(), needle.begin(), needle.end());
    EXPECT_NE(at, bytes.end()) << "no " << text;
    return size_t(at - bytes.begin());
}

struct Damage {
    const char *name;
    std::function<void(Bytes &)> apply;
    // How decoding refuses the damaged file; null for a cut, whose answer is the kind's.
    const Answer *answer = nullptr;
};

std::vector<Damage> DamageFor(const std::string &kind)
{
    std::vector<Damage> damage = {
        {"garbage after the signature",
         [](Bytes &b) {
             const Bytes noise = Noise(200, 5);
             std::copy(noise.begin(), noise.end(), b.begin() + 8);
         },
         kind == "gif"    ? &kBadRecord
         : kind == "tiff" ? &kRowsMissing
         : kind == "webp" ? &kNotMySignature // the noise covers the "WEBP" tag
                          : &kLibraryError},
    };
    // Cuts that lose part of the first picture. A GIF's last byte is the trailer after its
    // frames, which the first frame does not need, so a GIF is cut one byte earlier.
    const size_t tail = kind == "gif" ? 2 : 1;
    for (double fraction : {0.0, 0.002, 0.02, 0.1, 0.5, 0.9})
        damage.push_back({"cut short", [fraction](Bytes &b) {
                              b.resize(size_t(double(b.size()) * fraction));
                          }});
    damage.push_back({"cut short by the last bytes",
                      [tail](Bytes &b) { b.resize(b.size() - tail); }});

    if (kind == "gif") {
        damage.push_back({"LZW code size too large", [](Bytes &b) {
                              const size_t descriptor = 13 + 256 * 3;
                              ASSERT_EQ(b[descriptor], ',');
                              b[descriptor + 10] = 12;
                          },
                          &kBadFrame});
        damage.push_back({"unknown record", [](Bytes &b) { b[13 + 256 * 3] = 'x'; },
                          &kBadRecord});
    } else if (kind == "jpeg") {
        damage.push_back({"end marker in the middle of the scan", [](Bytes &b) {
                              const size_t scan = Find(b, "\xFF\xDA");
                              const size_t at = scan + (b.size() - scan) / 2;
                              b[at] = 0xFF;
                              b[at + 1] = 0xD9;
                          },
                          &kBadScanData});
        damage.push_back({"frame header with two components",
                          [](Bytes &b) { b[Find(b, "\xFF\xC0") + 9] = 2; }, &kLibraryError});
        damage.push_back({"no frame header",
                          [](Bytes &b) { b[Find(b, "\xFF\xC0") + 1] = 0xEF; }, &kLibraryError});
    } else if (kind == "tiff") {
        damage.push_back({"first directory beyond the end", [](Bytes &b) {
                              b[4] = b[5] = b[6] = 0xFF, b[7] = 0x7F;
                          },
                          &kLibraryError});
        damage.push_back({"strip beyond the end", [](Bytes &b) {
                              // Offsets of the strips, and then their byte counts, follow the
                              // directory's tags; making every value huge moves them all away.
                              if (const uint8_t *entry = TiffTagEntry(b, 0x0111)) { // StripOffsets
                                  uint32_t at;
                                  std::memcpy(&at, entry + 8, 4);
                                  const uint32_t far = 0x7FFFFF00;
                                  std::memcpy(&b[at], &far, 4);
                              }
                          },
                          &kRowsMissing});
    } else if (kind == "webp") {
        damage.push_back({"lossless data scrambled", [](Bytes &b) {
                              const Bytes noise = Noise(64, 8);
                              std::copy(noise.begin(), noise.end(), b.begin() + 25);
                          },
                          &kLibraryError});
    } else {
        damage.push_back({"image data CRC wrong",
                          [](Bytes &b) { b[Find(b, "IDAT") + 10] ^= 0x40; }, &kLibraryError});
        damage.push_back({"no end chunk", [](Bytes &b) { b.resize(Find(b, "IEND") - 4); },
                          &kTruncated});
    }
    return damage;
}

TEST(SpiModules, BrokenFilesFailCleanly)
{
    for (const Kind &kind : kKinds) {
        const Bytes good = kind.make(24);
        ASSERT_EQ(DecodeFile(kind.module(), good).result, SPI_OK) << kind.name;
        for (const Damage &d : DamageFor(kind.name)) {
            SCOPED_TRACE(testing::Message() << kind.name << ": " << d.name);
            Bytes broken = good;
            d.apply(broken);
            // Decode checks that a failure leaves both handles empty; the sanitizer build
            // checks that nothing leaks.
            const Answer &answer = d.answer                              ? *d.answer
                                   : broken.size() < kind.signature_size ? kNotMySignature
                                                                         : kind.cut;
            for (Entry entry : Entries(kind.module()))
                EXPECT_EQ(DecodeFile(kind.module(), broken, entry).answer(), answer)
                    << broken.size() << " bytes, " << testing::PrintToString(entry);
            PictureInfo(kind.module(), broken);
        }
    }
}

} // namespace
} // namespace plugin_test
