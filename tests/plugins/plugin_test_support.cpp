/*
 * Loads each built module once with dlopen and reaches its entry points through dlsym, then calls
 * them the way the program does. Input goes through a temporary file. Decode and PictureInfo read
 * the module's refusal right after each call, check any returned blocks, and copy the result into
 * a Picture or Info before freeing the blocks. Decode hands blocks to CheckBlocks, which locks
 * them, checks the bitmap header's shape, reads the rows top row first, and unlocks them again.
 * The helpers Turned, ExifBlock, OverWhite, ChannelDistance and TiffTagEntry let tests build
 * inputs and expected results independently of the modules.
 */
#include "plugin_test_support.h"

#include <dlfcn.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <map>

#include <gtest/gtest.h>

namespace plugin_test {
namespace {

// Modules stay loaded for the whole run, so that leak reports can still name their code.
SpiModule Load(const char *name, const char *path)
{
    SpiModule module;
    module.name = name;
    // RTLD_NOW resolves every symbol at load, so a module with a missing dependency fails here and
    // not partway through a test. RTLD_LOCAL keeps one module's exported names from standing in
    // for another's, since every module exports the same names.
    void *handle = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        ADD_FAILURE() << "cannot load " << path << ": " << dlerror();
        // A module that cannot be loaded keeps its name, and every entry point stays null.
        return module;
    }
    module.IsSupported = reinterpret_cast<SpiIsSupportedProc>(dlsym(handle, "IsSupported"));
    module.GetPictureInfo =
        reinterpret_cast<SpiGetPictureInfoProc>(dlsym(handle, "GetPictureInfo"));
    module.GetPicture = reinterpret_cast<SpiGetPictureProc>(dlsym(handle, "GetPicture"));
    module.GetPictureAlpha =
        reinterpret_cast<SpiGetPictureAlphaProc>(dlsym(handle, "GetPictureAlpha"));
    module.GetSaveFormat =
        reinterpret_cast<SpiGetSaveFormatProc>(dlsym(handle, "GetSaveFormat"));
    module.EncodePicture =
        reinterpret_cast<SpiEncodePictureProc>(dlsym(handle, "EncodePicture"));
    module.GetModuleFeatures =
        reinterpret_cast<SpiGetModuleFeaturesProc>(dlsym(handle, "GetModuleFeatures"));
    module.IsSupportedBytes = reinterpret_cast<SpiIsSupportedBytesProc>(dlsym(handle, "IsSupportedBytes"));
    module.LastRefusal = reinterpret_cast<const char *(*)()>(dlsym(handle, "SpiLastRefusal"));
    // Only these four entry points are required; the rest stay null when a module does not export
    // them.
    EXPECT_TRUE(module.IsSupported && module.GetPictureInfo && module.GetPicture &&
                module.LastRefusal)
        << path;
    return module;
}

void CheckBlocks(const SpiHandle info_block, const SpiHandle bits_block, Entry entry,
                 Picture &picture)
{
    ASSERT_TRUE(SpiBlockValid(info_block));
    ASSERT_TRUE(SpiBlockValid(bits_block));
    // The module hands its blocks over unlocked.
    SpiBlockLock(info_block);
    EXPECT_FALSE(SpiBlockUnlock(info_block));
    SpiBlockLock(bits_block);
    EXPECT_FALSE(SpiBlockUnlock(bits_block));

    const size_t info_size = SpiBlockSize(info_block);
    ASSERT_GE(info_size, sizeof(SpiBitmapInfoHeader));
    const auto *header = static_cast<const SpiBitmapInfoHeader *>(SpiBlockLock(info_block));
    EXPECT_EQ(header->biSize, 40u);
    EXPECT_EQ(header->biPlanes, 1);
    EXPECT_EQ(header->biCompression, uint32_t(SPI_BI_RGB));
    ASSERT_GT(header->biWidth, 0);
    ASSERT_GT(header->biHeight, 0) << "rows must be bottom-up";
    ASSERT_TRUE(header->biBitCount == 8 || header->biBitCount == 24 ||
                (header->biBitCount == 32 && entry == Entry::GetPictureAlpha))
        << header->biBitCount;
    // The info block holds exactly the header and biClrUsed colour entries, with nothing trailing.
    // For an 8-bit picture that is the header plus 256 quads.
    ASSERT_EQ(info_size, sizeof(SpiBitmapInfoHeader) + header->biClrUsed * sizeof(SpiRgbQuad));
    if (header->biBitCount == 8)
        EXPECT_EQ(header->biClrUsed, 256u) << "every index must have a colour";
    else
        EXPECT_EQ(header->biClrUsed, 0u);
    // A row can take more bytes than its pixels use; the gap is the padding that is checked to be
    // zero below.
    const size_t row_bytes = SpiDibRowBytes(uint32_t(header->biWidth), header->biBitCount);
    ASSERT_EQ(header->biSizeImage, row_bytes * size_t(header->biHeight));
    ASSERT_EQ(SpiBlockSize(bits_block), size_t(header->biSizeImage));

    picture.width = header->biWidth;
    picture.height = header->biHeight;
    picture.bit_count = header->biBitCount;
    const auto *colors = reinterpret_cast<const SpiRgbQuad *>(header + 1);
    for (uint32_t i = 0; i < header->biClrUsed; i++)
        picture.palette.push_back(Rgb(colors[i].rgbRed, colors[i].rgbGreen, colors[i].rgbBlue));

    const auto *bits = static_cast<const uint8_t *>(SpiBlockLock(bits_block));
    // These are the bytes a row's pixels use, for example 17 × 3 = 51 for a 24-bit picture 17
    // wide. Everything from here to row_bytes is padding.
    const size_t used = size_t(picture.width) * (picture.bit_count / 8);
    for (int32_t y = 0; y < picture.height; y++) {
        // Rows are stored bottom-up, so shown row y is stored row height-1-y. With a height of 9,
        // shown row 0 is read from stored row 8.
        const uint8_t *row = bits + size_t(picture.height - 1 - y) * row_bytes;
        for (size_t pad = used; pad < row_bytes; pad++)
            ASSERT_EQ(row[pad], 0) << "row padding must stay clear, row " << y;
        for (int32_t x = 0; x < picture.width; x++) {
            if (picture.bit_count == 8) {
                picture.indices.push_back(row[x]);
                picture.rgb.push_back(picture.palette[row[x]]);
            } else {
                // Each pixel is stored as blue, green, red, followed by alpha when the picture has
                // 32 bits, so the stride is 3 or 4 bytes.
                const uint8_t *bgr = row + picture.bit_count / 8 * x;
                picture.rgb.push_back(Rgb(bgr[2], bgr[1], bgr[0]));
                if (picture.bit_count == 32)
                    picture.alpha.push_back(bgr[3]);
            }
        }
    }
    // These two unlocks match the locks taken at 315 and 340, so both blocks are unlocked when
    // Decode frees them.
    SpiBlockUnlock(bits_block);
    SpiBlockUnlock(info_block);
}

} // namespace

const SpiModule &GifModule()
{
    // The function-local static loads the module on the first call only, and it is never closed.
    static const SpiModule module = Load("gif", GIF_SPI_PATH);
    return module;
}

const SpiModule &JpegModule()
{
    static const SpiModule module = Load("jpeg", JPEG_SPI_PATH);
    return module;
}

const SpiModule &PngModule()
{
    static const SpiModule module = Load("png", PNG_SPI_PATH);
    return module;
}

const SpiModule &TiffModule()
{
    static const SpiModule module = Load("tiff", TIFF_SPI_PATH);
    return module;
}

const SpiModule &WebpModule()
{
    static const SpiModule module = Load("webp", WEBP_SPI_PATH);
    return module;
}

void PrintTo(const Answer &answer, std::ostream *out)
{
    *out << answer.result << " \"" << answer.reason << "\"";
}

void PrintTo(Entry entry, std::ostream *out)
{
    *out << (entry == Entry::GetPicture ? "GetPicture" : "GetPictureAlpha");
}

std::vector<Entry> Entries(const SpiModule &module)
{
    // A module without GetPictureAlpha is tested through GetPicture alone.
    if (module.GetPictureAlpha)
        return {Entry::GetPicture, Entry::GetPictureAlpha};
    return {Entry::GetPicture};
}

Bytes Take(EncodedFile file, int encoded_ok)
{
    // The encoder's buffer is copied into the vector and then released with free, so the encoder
    // must allocate it with malloc.
    EXPECT_TRUE(encoded_ok) << "the fixture could not be encoded";
    Bytes bytes(file.data, file.data + file.size);
    free(file.data);
    return bytes;
}

TempFile::TempFile(const Bytes &bytes)
{
    const char *folder = getenv("TMPDIR");
    // mkstemp replaces the trailing XXXXXX in place. An unset or empty TMPDIR falls back to /tmp.
    std::string pattern = std::string(folder && *folder ? folder : "/tmp") + "/ketto-spi-XXXXXX";
    int fd = mkstemp(pattern.data());
    // path_ stays empty, so path() gives an empty string and the destructor removes nothing.
    if (fd < 0) {
        ADD_FAILURE() << "cannot create " << pattern;
        return;
    }
    path_ = pattern;
    size_t done = 0;
    // write may take only part of the buffer, so the loop writes again from where it stopped. A
    // zero or negative return ends it to avoid spinning.
    while (done < bytes.size()) {
        ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
        if (n <= 0) {
            ADD_FAILURE() << "cannot write " << path_;
            break;
        }
        done += size_t(n);
    }
    close(fd);
}

TempFile::~TempFile()
{
    if (!path_.empty())
        unlink(path_.c_str());
}

Picture Decode(const SpiModule &module, const char *path, intptr_t offset, uint32_t flags,
               Entry entry)
{
    Picture picture;
    const SpiGetPictureProc get_picture =
        entry == Entry::GetPicture ? module.GetPicture : module.GetPictureAlpha;
    if (!get_picture) {
        ADD_FAILURE() << module.name << " has no " << testing::PrintToString(entry);
        return picture;
    }
    // Poisoned out-handles show whether a failing module clears them.
    SpiHandle info_block = reinterpret_cast<SpiHandle>(1);
    SpiHandle bits_block = reinterpret_cast<SpiHandle>(1);
    picture.result = get_picture(path, offset, flags, &info_block, &bits_block, nullptr, 0);
    // The refusal is read straight after the call, because it reports only the last call on this
    // thread.
    picture.refusal = module.LastRefusal();
    // A success must carry an empty reason, and every refusal must carry a reason.
    EXPECT_EQ(picture.result == SPI_OK, picture.refusal.empty())
        << module.name << ": a refusal names its reason, a success none";
    if (picture.result != SPI_OK) {
        EXPECT_EQ(info_block, nullptr) << module.name << ": failure must leave no block";
        EXPECT_EQ(bits_block, nullptr) << module.name << ": failure must leave no block";
        return picture;
    }
    CheckBlocks(info_block, bits_block, entry, picture);
    SpiBlockFree(info_block);
    SpiBlockFree(bits_block);
    return picture;
}

Picture DecodeFile(const SpiModule &module, const Bytes &bytes, Entry entry)
{
    TempFile file(bytes);
    return Decode(module, file.path(), 0, SPI_INPUT_FILE, entry);
}

std::vector<uint32_t> OverWhite(const Picture &picture)
{
    if (picture.alpha.empty())
        return picture.rgb;
    std::vector<uint32_t> pixels;
    for (size_t i = 0; i < picture.rgb.size(); i++) {
        const uint32_t p = picture.rgb[i];
        const uint8_t a = picture.alpha[i];
        pixels.push_back(Rgb(OverWhite(p >> 16 & 0xFF, a), OverWhite(p >> 8 & 0xFF, a),
                             OverWhite(p & 0xFF, a)));
    }
    return pixels;
}

Info PictureInfo(const SpiModule &module, const char *path, intptr_t offset, uint32_t flags)
{
    SpiPictureInfo record;
    // The record is filled with a non-zero pattern, so a field the module never writes cannot pass
    // as zero.
    memset(&record, 0xAB, sizeof record);
    Info info;
    info.result = module.GetPictureInfo(path, offset, flags, &record);
    info.refusal = module.LastRefusal();
    EXPECT_EQ(info.result == SPI_OK, info.refusal.empty())
        << module.name << ": a refusal names its reason, a success none";
    if (info.result == SPI_OK) {
        info.width = record.width;
        info.height = record.height;
        info.depth = record.colorDepth;
        // text keeps the handle's value after the block is freed, and only so that tests can
        // compare it with null.
        info.text = record.hInfo;
        SpiBlockFree(record.hInfo);
    }
    return info;
}

Info PictureInfo(const SpiModule &module, const Bytes &bytes)
{
    TempFile file(bytes);
    return PictureInfo(module, file.path(), 0, SPI_INPUT_FILE);
}

int ChannelDistance(uint32_t a, uint32_t b)
{
    int worst = 0;
    // The shifts 0, 8 and 16 cover blue, green and red, and the top byte is ignored. For example,
    // 0xFF0000 against 0xFB0203 gives the channel differences 4, 2 and 3, so the result is 4.
    for (int shift = 0; shift < 24; shift += 8) {
        int d = std::abs(int((a >> shift) & 0xFF) - int((b >> shift) & 0xFF));
        worst = d > worst ? d : worst;
    }
    return worst;
}

Picture Turned(const Picture &stored, int orientation)
{
    // Orientation 1 and any value outside 2 to 8 return the picture unchanged.
    if (orientation < 2 || orientation > 8)
        return stored;
    // The side each orientation shows the stored first row at, and the first column.
    enum Side { kTop, kBottom, kLeft, kRight };
    // Both tables are indexed by the orientation number. Entry 0 only fills the slot and repeats
    // orientation 1.
    static const Side first_row[9] = {kTop,  kTop,  kTop,   kBottom, kBottom,
                                      kLeft, kRight, kRight, kLeft};
    static const Side first_column[9] = {kLeft, kLeft, kRight, kRight, kLeft,
                                         kTop,  kTop,  kBottom, kBottom};
    const bool swapped = first_row[orientation] == kLeft || first_row[orientation] == kRight;
    // The copy gives every vector its full size, along with the palette, result and bit count. The
    // loop then only moves pixels within it.
    Picture shown = stored;
    shown.width = swapped ? stored.height : stored.width;
    shown.height = swapped ? stored.width : stored.height;
    for (int32_t y = 0; y < stored.height; y++)
        for (int32_t x = 0; x < stored.width; x++) {
            // A stored row runs along the side its first row is shown at, from the side its
            // first column is shown at; rows follow one another away from that side.
            int32_t shown_x = 0, shown_y = 0;
            const Side row = first_row[orientation], column = first_column[orientation];
            // Orientation 6 puts the first row at the right and the first column at the top. A
            // 21×10 picture is then shown 10×21, and stored (x, y) lands at (9 − y, x), so stored
            // (0, 0) goes to (9, 0) at the top right.
            if (swapped) {
                shown_x = row == kLeft ? y : stored.height - 1 - y;
                shown_y = column == kTop ? x : stored.width - 1 - x;
            } else {
                shown_y = row == kTop ? y : stored.height - 1 - y;
                shown_x = column == kLeft ? x : stored.width - 1 - x;
            }
            const size_t from = size_t(y) * size_t(stored.width) + size_t(x);
            const size_t to = size_t(shown_y) * size_t(shown.width) + size_t(shown_x);
            if (!stored.rgb.empty())
                shown.rgb[to] = stored.rgb[from];
            if (!stored.alpha.empty())
                shown.alpha[to] = stored.alpha[from];
            if (!stored.indices.empty())
                shown.indices[to] = stored.indices[from];
        }
    return shown;
}

// The block is an optional "Exif\0\0" name, then a TIFF header with one directory of one SHORT
// Orientation entry. That makes 26 bytes, or 32 when named. The directory offset 8 counts from the
// byte-order mark, so the name does not shift it.
Bytes ExifBlock(int orientation, bool big_endian, bool named)
{
    Bytes bytes;
    if (named)
        bytes = {'E', 'x', 'i', 'f', 0, 0};
    auto put = [&](uint32_t value, int size) {
        for (int i = 0; i < size; i++)
            bytes.push_back(uint8_t(value >> (big_endian ? 8 * (size - 1 - i) : 8 * i)));
    };
    bytes.push_back(big_endian ? 'M' : 'I');
    bytes.push_back(big_endian ? 'M' : 'I');
    put(42, 2);
    put(8, 4);   // the first directory follows the header
    put(1, 2);   // one entry
    put(0x0112, 2);
    put(3, 2);   // SHORT
    put(1, 4);
    // The 2-byte value is followed by 2 zero bytes, because the value field of an entry always
    // takes 4 bytes.
    put(uint32_t(orientation), 2);
    put(0, 2);
    put(0, 4);   // no next directory
    return bytes;
}

uint8_t *TiffTagEntry(Bytes &tiff, uint16_t tag)
{
    // memcpy reads in host byte order, so the fields come out right for a little-endian file on a
    // little-endian host.
    uint32_t ifd;
    std::memcpy(&ifd, &tiff[4], 4);
    uint16_t entries;
    std::memcpy(&entries, &tiff[ifd], 2);
    for (uint16_t i = 0; i < entries; i++) {
        // Directory entries start 2 bytes into the directory, after the count, and each takes 12
        // bytes. The returned pointer points into tiff and stays valid until the vector
        // reallocates.
        uint8_t *entry = &tiff[ifd + 2 + 12 * size_t(i)];
        uint16_t id;
        std::memcpy(&id, entry, 2);
        if (id == tag)
            return entry;
    }
    return nullptr;
}

} // namespace plugin_test
