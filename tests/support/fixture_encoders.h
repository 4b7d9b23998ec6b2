// Small in-memory encoders and one reference decoder, built on the same libraries the modules
// use, so that each test makes exactly the file it needs and knows every pixel in it.
#ifndef KETTO_TESTS_PLUGINS_FIXTURE_ENCODERS_H
#define KETTO_TESTS_PLUGINS_FIXTURE_ENCODERS_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// A file made in memory; release it with free(data).
typedef struct EncodedFile {
    uint8_t *data;
    size_t size;
} EncodedFile;

// One GIF frame. Pixels are colour indices, width * height of them, top row first; the
// encoder writes them in interlaced order itself when the frame is interlaced.
typedef struct GifFrameFixture {
    int left, top, width, height;
    int interlaced;
    const uint8_t *local_rgb; // local colour table as RGB triples, or null
    int local_size;           // a power of two from 2 to 256
    const uint8_t *pixels;
    int transparent;          // transparent index in a graphic control extension, or -1
} GifFrameFixture;

// Returns non-zero on success. global_rgb may be null for a file without a global table.
int EncodeGif(int screen_width, int screen_height, int gif89, const uint8_t *global_rgb,
              int global_size, int background, const GifFrameFixture *frames, int frame_count,
              EncodedFile *out);

// A PNG with the rows already packed as the format stores them (bit_depth below 8 packs
// several pixels per byte, 16 is big-endian).
typedef struct PngFixture {
    int width, height, bit_depth, color_type, interlaced;
    const uint8_t *rows;
    size_t row_bytes;
    const uint8_t *palette_rgb; // colour type 3: RGB triples
    int palette_size;
    const uint8_t *trns_alpha;  // colour type 3: alpha of the first entries, or null
    int trns_count;
    const uint16_t *trns_color; // colour types 0 and 2: the transparent grey or RGB, or null
    double gamma;               // written as a gAMA chunk when non-zero
    const uint8_t *exif;        // an eXIf chunk's content, or null
    size_t exif_size;
    int exif_after_data;        // the eXIf chunk after the image data instead of before it
} PngFixture;

int EncodePng(const PngFixture *fixture, EncodedFile *out);

// Decodes with libpng and its usual transforms into 8-bit BGRA, top row first: palettes and
// grey expanded, a tRNS chunk made alpha, 16-bit samples scaled to 8 bits, and alpha 255 added
// to a picture without alpha, which *has_alpha tells. Release *bgra with free().
int DecodePngReference(const uint8_t *data, size_t size, int *width, int *height,
                       int *has_alpha, uint8_t **bgra);

// components 1 (grey), 3 (RGB) or 4 (CMYK samples, stored as CMYK without the Adobe marker
// when adobe_marker is 0, as CMYK with it when 1, and as YCCK with it when 2).
typedef struct JpegFixture {
    int width, height, components;
    const uint8_t *pixels;
    int progressive;
    int quality;
    int adobe_marker;
    int arithmetic;             // arithmetic coding instead of Huffman
    // Greyscale only: a progressive script that sends each AC coefficient on its own with
    // this many refinement scans, 1 + 63 * (refinements + 1) scans in all.
    int refinements;
    const uint8_t *app1;        // an APP1 segment to write after the header, or null
    size_t app1_size;
} JpegFixture;

int EncodeJpeg(const JpegFixture *fixture, EncodedFile *out);

// Decodes with libjpeg's default settings into grey, RGB or raw CMYK samples, top row first.
// Returns non-zero on success; release *pixels with free().
int DecodeJpegReference(const uint8_t *data, size_t size, int *width, int *height,
                        int *components, uint8_t **pixels);

// A still WebP from RGBA pixels, top row first. Without alpha the alpha samples are ignored.
// Lossy pictures use the given quality.
typedef struct WebpFixture {
    int width, height;
    const uint8_t *rgba;
    int alpha;
    int lossless;
    float quality;
} WebpFixture;

int EncodeWebp(const WebpFixture *fixture, EncodedFile *out);

// An animation on a canvas of the given size; each frame is a whole canvas of RGBA pixels,
// from which the encoder keeps only what changes.
int EncodeWebpAnimation(int width, int height, const uint8_t *const *frames, int frame_count,
                        int lossless, EncodedFile *out);

// Decodes with libwebp's own still-picture decoder into BGRA, the alpha straight. Release
// *bgra with free().
int DecodeWebpReference(const uint8_t *data, size_t size, int *width, int *height,
                        uint8_t **bgra);

// The WebP file with one more chunk of the given four-character kind, such as "EXIF", as
// libwebp's muxer places it (metadata after the image data, in an extended container).
int AddWebpChunk(const uint8_t *data, size_t size, const char *fourcc, const uint8_t *payload,
                 size_t payload_size, EncodedFile *out);

// A one-page TIFF. samples holds the rows top first, packed as the file stores them with
// planar configuration 1 (bits below 8 packed from the high bit, 16-bit samples in the
// machine's order); a planar file (planar 2) is written from the same samples, one plane at a
// time.
typedef struct TiffFixture {
    int width, height;
    int samples_per_pixel, bits_per_sample;
    int photometric;      // PHOTOMETRIC_*
    int extra_alpha;      // 0, EXTRASAMPLE_ASSOCALPHA or EXTRASAMPLE_UNASSALPHA
    int extra_unspecified; // one extra sample marked EXTRASAMPLE_UNSPECIFIED, without alpha
    int compression;      // COMPRESSION_*
    int planar;           // 1 contiguous, 2 separate
    int tile_size;        // tiles of this side (a multiple of 16), or 0 for strips
    int rows_per_strip;
    int big_endian;
    int big_tiff;
    const uint16_t *palette; // 3 * 2^bits_per_sample entries: red, green, blue maps
    const uint8_t *samples;
    size_t row_bytes;
    int orientation;         // ORIENTATION_*, or 0 for the usual top-left
} TiffFixture;

int EncodeTiff(const TiffFixture *fixture, EncodedFile *out);

// Decodes the first page with libtiff's RGBA interface, top row first: 0xAABBGGRR per pixel,
// alpha premultiplied. Release *abgr with free().
int DecodeTiffReference(const uint8_t *data, size_t size, int *width, int *height,
                        uint32_t **abgr);

// Reads the first page of a grey or RGB picture of 8 or 16 bits with libtiff's own strip and
// tile reading, and makes its samples straight 8-bit BGRA, top row first: 16-bit samples
// rounded, (v + 128) / 257, and the first extra sample taken for alpha when it is marked so,
// or the fourth of RGB when no ExtraSamples tag describes it, as associated; associated alpha
// is divided out of the samples, round(c * 255 / a) at most 255 and 0 where a is 0, before
// white-is-zero grey is inverted. A picture without alpha gets alpha 255, and *has_alpha
// tells which it was. Release *bgra with free().
int DecodeTiffSamplesReference(const uint8_t *data, size_t size, int *width, int *height,
                               int *has_alpha, uint8_t **bgra);

#ifdef __cplusplus
}
#endif

#endif
