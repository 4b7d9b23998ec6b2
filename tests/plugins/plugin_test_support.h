// Loading the built modules and calling them the way the program does, with every returned
// block checked for the shape the program relies on.
#ifndef KETTO_TESTS_PLUGINS_PLUGIN_TEST_SUPPORT_H
#define KETTO_TESTS_PLUGINS_PLUGIN_TEST_SUPPORT_H

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "fixture_encoders.h"
#include "api/ketto_spi.h"

namespace plugin_test {

using Bytes = std::vector<uint8_t>;

struct SpiModule {
    std::string name;
    SpiIsSupportedProc IsSupported = nullptr;
    SpiGetPictureInfoProc GetPictureInfo = nullptr;
    SpiGetPictureProc GetPicture = nullptr;
    // Optional: null for a module whose pictures stay opaque.
    SpiGetPictureAlphaProc GetPictureAlpha = nullptr;
    // Optional, and only together: null for a module that does not write its kind.
    SpiGetSaveFormatProc GetSaveFormat = nullptr;
    SpiEncodePictureProc EncodePicture = nullptr;
    // Optional: what the module promises (SPI_FEATURE_ bits); null promises nothing.
    SpiGetModuleFeaturesProc GetModuleFeatures = nullptr;
    // Optional: IsSupported asked about bytes in memory.
    SpiIsSupportedBytesProc IsSupportedBytes = nullptr;
    // The modules' test-only diagnostic: why the last call on this thread refused its input.
    const char *(*LastRefusal)() = nullptr;
};

const SpiModule &GifModule();
const SpiModule &JpegModule();
const SpiModule &PngModule();
const SpiModule &TiffModule();
const SpiModule &WebpModule();

// How a module answered a call: its result code and the reason it names, empty on success.
struct Answer {
    int32_t result = -1;
    std::string reason;
    bool operator==(const Answer &) const = default;
};
void PrintTo(const Answer &answer, std::ostream *out);

// The answers tests expect, each reason with the one result code it stands for, written once
// here so that a module drifting to another code for the same failure fails every row.
inline const Answer kDecoded{SPI_OK, ""};
inline const Answer kBadArguments{SPI_INTERNAL_ERROR, "bad arguments"};
inline const Answer kUnknownInputKind{SPI_NOT_IMPLEMENTED, "unknown input kind"};
inline const Answer kUnreadable{SPI_READ_ERROR, "unreadable"};
inline const Answer kNotMySignature{SPI_UNKNOWN_FORMAT, "not my signature"};
inline const Answer kTruncated{SPI_BROKEN_DATA, "truncated"};
inline const Answer kLibraryError{SPI_BROKEN_DATA, "library error"};
inline const Answer kBadDimensions{SPI_BROKEN_DATA, "bad dimensions"};
inline const Answer kBadHeader{SPI_BROKEN_DATA, "bad header"};
inline const Answer kBadContainerSize{SPI_BROKEN_DATA, "bad container size"};
inline const Answer kBadRecord{SPI_BROKEN_DATA, "bad record"};
inline const Answer kBadFrame{SPI_BROKEN_DATA, "bad frame"};
inline const Answer kNoFrame{SPI_BROKEN_DATA, "no frame"};
inline const Answer kBadScanData{SPI_BROKEN_DATA, "bad scan data"};
inline const Answer kTooManyScans{SPI_BROKEN_DATA, "too many scans"};
inline const Answer kRowsMissing{SPI_BROKEN_DATA, "rows missing"};
inline const Answer kTooLarge{SPI_NO_MEMORY, "too large"};
inline const Answer kFrameTooLarge{SPI_NO_MEMORY, "frame too large"};

// Takes over a file made by one of the encoders; an encoder failure is a test failure.
Bytes Take(EncodedFile file, int encoded_ok);

// A file in the temporary folder, removed with the object.
class TempFile {
public:
    explicit TempFile(const Bytes &bytes);
    ~TempFile();
    TempFile(const TempFile &) = delete;
    TempFile &operator=(const TempFile &) = delete;
    const char *path() const { return path_.c_str(); }

private:
    std::string path_;
};

// A decoded picture, top row first.
struct Picture {
    int32_t result = -1;
    int32_t width = 0, height = 0;
    uint16_t bit_count = 0;
    std::vector<uint32_t> palette; // 0xRRGGBB per colour table entry
    std::vector<uint8_t> indices;  // 8-bit pictures: the index of every pixel
    std::vector<uint32_t> rgb;     // every pixel as 0xRRGGBB, straight in a 32-bit picture
    std::vector<uint8_t> alpha;    // 32-bit pictures: the alpha of every pixel
    std::string refusal;           // why the module refused the input; empty on success
    Answer answer() const { return {result, refusal}; }
};

// The entry point a picture is asked from.
enum class Entry { GetPicture, GetPictureAlpha };
void PrintTo(Entry entry, std::ostream *out);

// The entry points a module decodes pictures with: GetPicture, and GetPictureAlpha where the
// module exports it, so that a test can hold both to the same answers.
std::vector<Entry> Entries(const SpiModule &module);

// Calls GetPicture, or GetPictureAlpha, with the given input, checks the blocks and releases
// them. Only GetPictureAlpha may answer with 32 bits.
Picture Decode(const SpiModule &module, const char *path, intptr_t offset, uint32_t flags,
               Entry entry = Entry::GetPicture);
// Decodes the bytes from a file, the way the program calls a module.
Picture DecodeFile(const SpiModule &module, const Bytes &bytes, Entry entry = Entry::GetPicture);

// The pixels of a picture as a host shows them over white: a 32-bit picture's straight colour
// blended by its alpha, round((c * a + 255 * (255 - a)) / 255), and any other picture's as
// they are.
std::vector<uint32_t> OverWhite(const Picture &picture);

// The fields of a picture-information record, copied out of the packed record so that tests
// can compare them without taking misaligned references.
struct Info {
    int32_t result = -1;
    int32_t width = 0, height = 0;
    int16_t depth = 0;
    SpiHandle text = nullptr;
    std::string refusal; // why the module refused the input; empty on success
    Answer answer() const { return {result, refusal}; }
};

// Calls GetPictureInfo with the given input, and frees any text block it returns.
Info PictureInfo(const SpiModule &module, const char *path, intptr_t offset, uint32_t flags);
// Calls GetPictureInfo on the bytes written to a file.
Info PictureInfo(const SpiModule &module, const Bytes &bytes);

inline uint32_t Rgb(uint8_t r, uint8_t g, uint8_t b)
{
    return (uint32_t(r) << 16) | (uint32_t(g) << 8) | b;
}

// A premultiplied or straight colour channel over white, as every module composites alpha.
inline uint8_t OverWhite(unsigned channel, unsigned alpha)
{
    return uint8_t((channel * alpha + 255 * (255 - alpha) + 127) / 255);
}

// The picture as shown when it was stored with the given orientation (TIFF's and EXIF's
// numbers, 1 to 8): where the stored first row and first column go is spelled out here from
// the numbers' meaning, apart from the modules' own routine. Anything else leaves it as it is.
Picture Turned(const Picture &stored, int orientation);

// An EXIF block whose first directory holds only the given Orientation, as a PNG eXIf or
// WebP EXIF chunk holds it, or named "Exif" before it as a JPEG APP1 segment holds it.
Bytes ExifBlock(int orientation, bool big_endian = false, bool named = false);

// The largest difference between two pixels' channels.
int ChannelDistance(uint32_t a, uint32_t b);

// The 12-byte entry of a tag in a little-endian TIFF file's first directory, or null when the
// directory has no such tag.
uint8_t *TiffTagEntry(Bytes &tiff, uint16_t tag);

} // namespace plugin_test

#endif
