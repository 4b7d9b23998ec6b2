// Loads the modules of a folder through the image loader and decodes a PPM picture with them,
// as the program would; exits non-zero with a message when anything differs.
#include <cstdio>
#include <fstream>
#include <string>

#include "image_loading/file_patterns.h"
#include "image_loading/spi_loader.h"

// Returns 2 on wrong usage, 1 at the first check that fails after printing what it found, and 0
// only when the loaded module decoded the written picture exactly.
int main(int argc, char **argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s MODULE_FOLDER\n", argv[0]);
        return 2;
    }
    const std::string folder = argv[1];
    // The name holds spaces, so SetFile and the module are handed a path with spaces in it.
    const std::string picture = folder + "/three by two.ppm";
    {
        // The stream closes at the end of this block, so the file is complete on disk before the
        // loader opens it.
        std::ofstream out(picture, std::ios::binary);
        out << "P6\n3 2\n255\n";
        const unsigned char rgb[] = {255, 0, 0, 0, 255, 0, 0, 0, 255,
                                     10, 20, 30, 40, 50, 60, 70, 80, 90};
        out.write(reinterpret_cast<const char *>(rgb), sizeof rgb);
    }
    // TColor keeps red in the low byte: the pixel written as 10, 20, 30 is expected as 0x1E140A,
    // and pure red as 0x0000FF.
    const TColor expected[2][3] = {{0x0000FF, 0x00FF00, 0xFF0000},
                                   {0x1E140A, 0x3C3228, 0x5A5046}};

    TSpiload loader;
    loader.LoadPlugins(folder.c_str());
    if (!loader.FFirstPlugin) {
        std::fprintf(stderr, "the module did not load\n");
        return 1;
    }
    // The module's own pattern must come after the three given ones, joined by the same separator.
    const std::string mask = WithPluginPatterns("*.jpg;*.gif;*.bmp", ';', loader);
    if (mask != "*.jpg;*.gif;*.bmp;*.ppm") {
        std::fprintf(stderr, "file list mask is %s\n", mask.c_str());
        return 1;
    }
    if (!loader.SetFile(picture.c_str()) || !loader.LoadBitmap()) {
        std::fprintf(stderr, "the picture was not decoded\n");
        return 1;
    }
    const TBitmap &bitmap = *loader.FBitmap;
    if (bitmap.Width() != 3 || bitmap.Height() != 2 || loader.FColorDepth != 24) {
        std::fprintf(stderr, "decoded %dx%d at %d bits\n", bitmap.Width(), bitmap.Height(),
                     int(loader.FColorDepth));
        return 1;
    }
    for (int y = 0; y < 2; y++)
        for (int x = 0; x < 3; x++)
            if (bitmap.Canvas().Pixels(x, y) != expected[y][x]) {
                std::fprintf(stderr, "pixel %d,%d is %06X, not %06X\n", x, y,
                             unsigned(bitmap.Canvas().Pixels(x, y)), unsigned(expected[y][x]));
                return 1;
            }
    std::printf("the README's module decoded the picture through the loader\n");
    return 0;
}
