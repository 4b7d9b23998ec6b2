// Helpers that tests of every part need: temporary folders, file bytes, a pixel pattern that
// shows any mix-up, a bitmap and a GIF made from a painter, and (in the widget tests) key
// presses.
#pragma once

#include <stdlib.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include "fixture_encoders.h"
#include "raster/bitmap.h"

#ifdef QT_WIDGETS_LIB
#include <QCoreApplication>
#include <QKeyEvent>
#include <QWidget>
#endif

// A fresh folder under the system's temporary folder, removed with everything in it when the
// object goes.
class TempDir {
public:
    TempDir()
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "ketto-test-XXXXXX").string();
        if (!mkdtemp(pattern.data()))
            throw std::runtime_error("cannot make a temporary folder");
        path_ = pattern;
    }
    ~TempDir()
    {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;

    const std::string &path() const { return path_; }
    std::string file(const std::string &name) const { return path_ + "/" + name; }

    // Writes the bytes to a file of the folder, making the folders its name has; returns its path.
    std::string Write(const std::string &name, const std::vector<uint8_t> &bytes) const
    {
        const std::filesystem::path file = std::filesystem::path(path_) / name;
        std::filesystem::create_directories(file.parent_path());
        std::ofstream(file, std::ios::binary)
            .write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        return file.string();
    }

private:
    std::string path_;
};

inline std::vector<uint8_t> ReadBytes(const std::filesystem::path &path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void WriteBytes(const std::filesystem::path &path, const std::vector<uint8_t> &bytes)
{
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// The names in a folder, sorted; none for a folder that does not exist.
inline std::vector<std::string> FolderListing(const std::filesystem::path &folder)
{
    std::vector<std::string> names;
    if (std::filesystem::exists(folder))
        for (const auto &entry : std::filesystem::directory_iterator(folder))
            names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// A picture in which every pixel has its own colour (up to 2^24 pixels), with bit patterns that
// make AND and OR give results unlike either input, so a shifted, flipped or mixed-up copy
// shows. Pixels are opaque unless varyAlpha, which varies the alpha byte the program never
// uses, so code that keeps or writes it shows it.
inline TBitmap Pattern(int width, int height, uint32_t seed = 1, bool varyAlpha = false)
{
    TBitmap b(width, height);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            const uint32_t alpha = varyAlpha ? uint32_t(x * 7 + y) << 24 : 0xFF000000u;
            b.ScanLine(y)[x] = alpha | ((seed * 2654435761u + uint32_t(y * width + x) * 40503u) & 0xFFFFFFu);
        }
    return b;
}

// True when both pictures have the same size and the same stored pixel values.
inline bool SamePixels(const TBitmap &a, const TBitmap &b)
{
    if (a.Width() != b.Width() || a.Height() != b.Height())
        return false;
    for (int y = 0; y < a.Height(); ++y)
        if (!std::equal(a.ScanLine(y), a.ScanLine(y) + a.Width(), b.ScanLine(y)))
            return false;
    return true;
}

using Painter = std::function<TColor(int x, int y)>;

// The painted picture, opaque.
inline TBitmap PaintedBitmap(int width, int height, const Painter &paint)
{
    TBitmap bitmap(width, height);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            bitmap.ScanLine(y)[x] = PixelFromColor(paint(x, y));
    return bitmap;
}

// A one-frame GIF89a of the painted picture, whose colours (at most 256) go into the global
// table in order of first appearance, so the top-left pixel's colour has index 0.
inline std::vector<uint8_t> PaintedGif(int width, int height, const Painter &paint)
{
    std::vector<TColor> colours;
    std::vector<uint8_t> indices;
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            const TColor c = paint(x, y);
            auto it = std::find(colours.begin(), colours.end(), c);
            if (it == colours.end()) {
                if (colours.size() == 256)
                    throw std::invalid_argument("a GIF holds at most 256 colours");
                it = colours.insert(colours.end(), c);
            }
            indices.push_back(static_cast<uint8_t>(it - colours.begin()));
        }
    std::vector<uint8_t> table(256 * 3);
    for (size_t i = 0; i < colours.size(); ++i) {
        table[3 * i] = uint8_t(colours[i]);
        table[3 * i + 1] = uint8_t(colours[i] >> 8);
        table[3 * i + 2] = uint8_t(colours[i] >> 16);
    }
    const GifFrameFixture frame{0, 0, width, height, 0, nullptr, 0, indices.data(), -1};
    EncodedFile file{};
    if (!EncodeGif(width, height, 1, table.data(), 256, 0, &frame, 1, &file))
        throw std::runtime_error("the GIF encoder failed");
    std::vector<uint8_t> bytes(file.data, file.data + file.size);
    free(file.data);
    return bytes;
}

#ifdef QT_WIDGETS_LIB
// Sends one key press to the widget, as the window system would to the focused one.
inline void Press(QWidget *widget, int key, Qt::KeyboardModifiers modifiers = {})
{
    QKeyEvent event(QEvent::KeyPress, key, modifiers);
    QCoreApplication::sendEvent(widget, &event);
}
#endif
