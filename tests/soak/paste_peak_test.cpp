// The memory a Paste of a large picture needs at its peak. Another program offers a PNG with
// transparency of KETTO_PASTE_SIDE pixels square (4096 unless set; 16384 is the size the
// program's limits allow); Paste must hold no more than the picture itself and the clipboard's
// bytes at any moment, with room for the decoder's own small buffers. The peak is the process's
// resident high-water mark, reset just before the Paste, so memory any library takes counts.
#include <QBuffer>
#include <QClipboard>
#include <QGuiApplication>
#include <QMimeData>

#include <png.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "process_support.h"
#include "windows_fixture.h"

namespace {

// A square RGBA PNG written a row at a time, so that the test never holds the whole picture:
// mostly an opaque gradient, with a half-transparent band, which compresses well, as a large
// screenshot does.
QByteArray LargePng(int side)
{
    QByteArray bytes;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        return {};
    }
    png_set_write_fn(
        png, &bytes,
        [](png_structp p, png_bytep data, png_size_t size) {
            static_cast<QByteArray *>(png_get_io_ptr(p))->append(reinterpret_cast<const char *>(data), qsizetype(size));
        },
        nullptr);
    png_set_compression_level(png, 1);
    png_set_IHDR(png, info, png_uint_32(side), png_uint_32(side), 8, PNG_COLOR_TYPE_RGBA, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    std::vector<png_byte> row(size_t(side) * 4);
    for (int y = 0; y < side; ++y) {
        for (int x = 0; x < side; ++x) {
            png_byte *p = &row[size_t(x) * 4];
            p[0] = png_byte(y >> 6);
            p[1] = png_byte(x >> 6);
            p[2] = 0x40;
            p[3] = (y / 64) % 8 == 0 ? 0x80 : 0xFF;
        }
        png_write_row(png, row.data());
    }
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    return bytes;
}

class PastePeakTest : public WindowsTest {};

TEST_F(PastePeakTest, PasteHoldsThePictureAndTheClipboardBytesAtMost)
{
    const int side = qEnvironmentVariableIsSet("KETTO_PASTE_SIDE") ? qEnvironmentVariableIntValue("KETTO_PASTE_SIDE")
                                                                     : 4096;
    const QByteArray png = LargePng(side);
    ASSERT_FALSE(png.isEmpty());
    auto *data = new QMimeData;
    data->setData("image/png", png);
    QGuiApplication::clipboard()->setMimeData(data);

    // Writing "5" to clear_refs resets the high-water mark to the present resident size.
    std::ofstream("/proc/self/clear_refs") << "5";
    const long before = StatusKiB("VmHWM");
    if (before <= 0 || before > StatusKiB("VmRSS") + 1024)
        GTEST_SKIP() << "the resident high-water mark cannot be reset here";
    Form1->NewPaste1->trigger();
    const long peak = StatusKiB("VmHWM") - before;
    ASSERT_TRUE(errors.empty());
    ASSERT_EQ(Form1->Image1->Picture()->Width(), side);

    const long picture = long(side) * side * 4 / 1024, clipboard = long(png.size()) / 1024;
    std::printf("Paste of a %d x %d PNG of %ld KiB: peak %ld KiB over the %ld KiB before, the picture "
                "being %ld KiB (%.2f pictures)\n",
                side, side, clipboard, peak, before, picture, double(peak) / double(picture));
    // The decoders' own buffers, a few rows and libraries' tables, are the slack. Under
    // AddressSanitizer its shadow memory and quarantine add to every allocation, so there the
    // Paste is only checked for memory errors.
    if (!kAddressSanitizer) {
        EXPECT_LE(peak, picture + clipboard + 8 * 1024);
    }
}

} // namespace
