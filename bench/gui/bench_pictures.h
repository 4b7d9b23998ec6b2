// Pictures for the stamp benchmarks, written with each kind's own library.
#pragma once

#include <QImage>

#include <gif_lib.h>

#include <cmath>
#include <cstdlib>
#include <initializer_list>
#include <string>
#include <vector>

#include "raster/bitmap.h"

namespace bench_pictures {

// A smooth picture with some texture, so no decoder gets an unrealistically easy input.
inline QRgb Sample(int x, int y, int size)
{
    const int r = (x * 255) / size;
    const int g = (y * 255) / size;
    const int b = static_cast<int>(127 + 120 * std::sin((x + 2 * y) * 0.2));
    return qRgb(r, g, b);
}

inline void WriteGif(const std::string &path, int size)
{
    int error = 0;
    GifFileType *gif = EGifOpenFileName(path.c_str(), false, &error);
    if (!gif)
        std::abort();
    // A 6x6x6 colour cube: enough colours for a textured picture within 256 entries.
    ColorMapObject *map = GifMakeMapObject(256, nullptr);
    for (int i = 0; i < 256; ++i) {
        const int c = i < 216 ? i : 215;
        map->Colors[i] = {GifByteType((c / 36) * 51), GifByteType(((c / 6) % 6) * 51), GifByteType((c % 6) * 51)};
    }
    EGifPutScreenDesc(gif, size, size, 8, 0, map);
    EGifPutImageDesc(gif, 0, 0, size, size, false, nullptr);
    std::vector<GifPixelType> row(size);
    for (int y = 0; y < size; ++y) {
        for (int x = 0; x < size; ++x) {
            const QRgb p = Sample(x, y, size);
            row[x] = GifPixelType((qRed(p) / 51) * 36 + (qGreen(p) / 51) * 6 + qBlue(p) / 51);
        }
        EGifPutLine(gif, row.data(), size);
    }
    GifFreeMapObject(map);
    EGifCloseFile(gif, &error);
}

// How opaque the sample picture with alpha is at a point: a disc with a soft rim, so that the
// corners are transparent, the middle opaque, and a band between them partly transparent, as
// in a cut-out stamp.
inline int DiscAlpha(int x, int y, int size)
{
    const double r = std::hypot(x + 0.5 - size / 2.0, y + 0.5 - size / 2.0) / (size / 2.0);
    const double rim = 0.1;
    return r >= 1 ? 0 : r <= 1 - rim ? 255 : static_cast<int>(255 * (1 - r) / rim);
}

// Writes the sample picture of the given size as stem + "." + kind for each of the kinds "bmp",
// "gif", "jpg" and "png", each with its own writer, and "alpha.png", the same picture cut out
// by DiscAlpha.
inline void WriteSamples(const std::string &stem, int size, std::initializer_list<std::string> kinds)
{
    QImage image(size, size, QImage::Format_RGB32);
    TBitmap bitmap(size, size);
    for (int y = 0; y < size; ++y)
        for (int x = 0; x < size; ++x) {
            image.setPixel(x, y, Sample(x, y, size));
            bitmap.ScanLine(y)[x] = Sample(x, y, size) | 0xFF000000u;
        }
    for (const std::string &kind : kinds) {
        const std::string path = stem + "." + kind;
        if (kind == "bmp")
            bitmap.SaveToFile(path);
        else if (kind == "gif")
            WriteGif(path, size);
        else if (kind == "jpg")
            image.save(QString::fromStdString(path), "JPEG", 90);
        else if (kind == "png")
            image.save(QString::fromStdString(path), "PNG");
        else if (kind == "alpha.png") {
            QImage cut = image.convertToFormat(QImage::Format_ARGB32);
            for (int y = 0; y < size; ++y)
                for (int x = 0; x < size; ++x)
                    cut.setPixel(x, y, (cut.pixel(x, y) & 0xFFFFFFu) | uint32_t(DiscAlpha(x, y, size)) << 24);
            cut.save(QString::fromStdString(path), "PNG");
        }
        else
            std::abort();
    }
}

} // namespace bench_pictures
