/*
 * gif.spi: GIF pictures through giflib.
 *
 * The picture is the first frame composed on the logical screen, delivered with 8 bits per
 * pixel and the frame's colours in a 256-entry colour table. The transparent index is not
 * applied: its pixels keep their palette colour, because the program makes GIF stamps
 * transparent by the colour of their top-left pixel instead.
 *
 * Choices where a file leaves the picture open:
 *  - Without any colour table, index 0 is black and index 1 white, as only two-colour pictures
 *    are seen without one.
 *  - Indices beyond the frame's colour table show black; the table is padded to 256 entries so
 *    that no pixel refers outside it.
 *  - Screen pixels the frame does not cover take the background colour: the global table's
 *    entry at the background index, or black when there is no such entry. A frame with a
 *    local table gets the background colour added to its table, or the nearest entry when
 *    the table is full.
 *  - A frame reaching past the screen is clipped to it.
 *  - A file with no frame at all, or a screen of zero width or height, has no picture.
 */
#include <gif_lib.h>

#include "common/spi_module.h"

enum { GIF_SIGNATURE_SIZE = 6 };

/* giflib accepts any version after "GIF"; the skeleton checks for the two that exist. */
static int GifSignature(const uint8_t *bytes)
{
    return memcmp(bytes, "GIF87a", GIF_SIGNATURE_SIZE) == 0 ||
           memcmp(bytes, "GIF89a", GIF_SIGNATURE_SIZE) == 0;
}

typedef struct GifJob {
    SpiInput *input;
    GifFileType *gif;
} GifJob;

static int GifRead(GifFileType *gif, GifByteType *dest, int size)
{
    const GifJob *job = (const GifJob *)gif->UserData;
    return size <= 0 ? 0 : (int)SpiInputRead(job->input, dest, (size_t)size);
}

/* Refuses a picture that giflib could not read on. giflib's error codes do not reliably tell
 * a file that ended early from a malformed one, so the input itself is asked; memory is the
 * one failure they do name. */
static int32_t GifBroken(const GifJob *job, int error, SpiRefusal reason)
{
    if (error == D_GIF_ERR_NOT_ENOUGH_MEM)
        return SpiRefuse(SPI_REFUSED_OUT_OF_MEMORY);
    const int exhausted = job->input->at_end && job->input->avail == 0;
    return SpiRefuse(exhausted ? SPI_REFUSED_TRUNCATED : reason);
}

static int32_t GifOpen(void *state, SpiInput *input, SpiWant want)
{
    (void)want;
    GifJob *job = (GifJob *)state;
    job->input = input;
    int error = 0;
    job->gif = DGifOpen(job, GifRead, &error);
    return job->gif ? SPI_OK : GifBroken(job, error, SPI_REFUSED_BAD_HEADER);
}

static int32_t GifHeader(void *state, SpiHeader *header)
{
    const GifFileType *gif = ((const GifJob *)state)->gif;
    header->width = gif->SWidth;
    header->height = gif->SHeight;
    header->depth = 8;
    return SPI_OK;
}

static void GifClose(void *state)
{
    GifJob *job = (GifJob *)state;
    int error;
    if (job->gif)
        DGifCloseFile(job->gif, &error);
}

/* Reads the records before the first frame and that frame's descriptor. */
static int32_t GifFindFirstFrame(const GifJob *job)
{
    GifFileType *gif = job->gif;
    for (;;) {
        GifRecordType type;
        if (DGifGetRecordType(gif, &type) == GIF_ERROR)
            return GifBroken(job, gif->Error, SPI_REFUSED_BAD_RECORD);
        if (type == IMAGE_DESC_RECORD_TYPE)
            return DGifGetImageDesc(gif) == GIF_ERROR
                       ? GifBroken(job, gif->Error, SPI_REFUSED_BAD_FRAME)
                       : SPI_OK;
        if (type != EXTENSION_RECORD_TYPE)
            return SpiRefuse(type == TERMINATE_RECORD_TYPE ? SPI_REFUSED_NO_FRAME
                                                           : SPI_REFUSED_BAD_RECORD);
        int code;
        GifByteType *block;
        if (DGifGetExtension(gif, &code, &block) == GIF_ERROR)
            return GifBroken(job, gif->Error, SPI_REFUSED_BAD_RECORD);
        while (block)
            if (DGifGetExtensionNext(gif, &block) == GIF_ERROR)
                return GifBroken(job, gif->Error, SPI_REFUSED_BAD_RECORD);
    }
}

static void GifSetColor(SpiRgbQuad *quad, uint8_t red, uint8_t green, uint8_t blue)
{
    quad->rgbRed = red;
    quad->rgbGreen = green;
    quad->rgbBlue = blue;
    quad->rgbReserved = 0;
}

/* Fills the colour table from the frame's colours; returns how many entries they take. */
static int GifFillPalette(SpiRgbQuad *colors, const ColorMapObject *map)
{
    if (!map) {
        GifSetColor(&colors[1], 255, 255, 255);
        return 2;
    }
    int count = map->ColorCount < 256 ? map->ColorCount : 256;
    for (int i = 0; i < count; i++)
        GifSetColor(&colors[i], map->Colors[i].Red, map->Colors[i].Green, map->Colors[i].Blue);
    return count;
}

/* The index that shows the background colour in the delivered colour table. */
static uint8_t GifBackgroundIndex(const GifFileType *gif, const ColorMapObject *frame_map,
                                  SpiRgbQuad *colors, int used)
{
    const ColorMapObject *global = gif->SColorMap;
    int background = gif->SBackGroundColor;
    if (frame_map == global && global)
        return (uint8_t)background; /* past the table it is black padding */

    SpiRgbQuad want = {0, 0, 0, 0};
    if (global && background >= 0 && background < global->ColorCount)
        GifSetColor(&want, global->Colors[background].Red, global->Colors[background].Green,
                    global->Colors[background].Blue);
    int best = 0;
    long best_distance = -1;
    for (int i = 0; i < used; i++) {
        long dr = colors[i].rgbRed - want.rgbRed, dg = colors[i].rgbGreen - want.rgbGreen,
             db = colors[i].rgbBlue - want.rgbBlue;
        long distance = dr * dr + dg * dg + db * db;
        if (best_distance < 0 || distance < best_distance) {
            best = i;
            best_distance = distance;
        }
    }
    if (best_distance == 0 || used >= 256)
        return (uint8_t)best;
    colors[used] = want;
    return (uint8_t)used;
}

static int32_t GifDecode(void *state, const SpiHeader *header, SpiDib *dib)
{
    (void)header;
    const GifJob *job = (const GifJob *)state;
    int32_t result = GifFindFirstFrame(job);
    if (result != SPI_OK)
        return result;
    GifFileType *gif = job->gif;
    const GifImageDesc *frame = &gif->Image;
    const int32_t screen_width = gif->SWidth, screen_height = gif->SHeight;
    const ColorMapObject *map = frame->ColorMap ? frame->ColorMap : gif->SColorMap;

    result = SpiDibCreate(dib, screen_width, screen_height, 8, 256);
    if (result != SPI_OK)
        return result;
    int used = GifFillPalette(dib->colors, map);

    /* giflib reads the frame's position and size as unsigned 16-bit numbers. */
    const int32_t left = frame->Left, top = frame->Top;
    const int32_t width = frame->Width, height = frame->Height;
    const int covers_screen =
        left == 0 && top == 0 && width >= screen_width && height >= screen_height;
    if (!covers_screen) {
        uint8_t background = GifBackgroundIndex(gif, map, dib->colors, used);
        for (int32_t y = 0; y < screen_height; y++)
            memset(SpiDibRow(dib, y), background, (size_t)screen_width);
    }
    if (width <= 0 || height <= 0 || left >= screen_width || top >= screen_height)
        return SPI_OK;
    if (!SpiPictureSizeAllowed(width, height))
        return SpiRefuse(SPI_REFUSED_FRAME_TOO_LARGE);

    GifPixelType *line = (GifPixelType *)malloc((size_t)width);
    if (!line)
        return SpiRefuse(SPI_REFUSED_OUT_OF_MEMORY);
    const int32_t visible_rows =
        height < screen_height - top ? height : screen_height - top;
    const size_t visible_columns =
        (size_t)(width < screen_width - left ? width : screen_width - left);

    /* Interlaced frames store every eighth row from row 0, then every eighth from row 4,
     * every fourth from row 2 and every second from row 1. */
    static const int32_t interlaced_start[] = {0, 4, 2, 1}, interlaced_step[] = {8, 8, 4, 2};
    static const int32_t plain_start[] = {0}, plain_step[] = {1};
    const int passes = frame->Interlace ? 4 : 1;
    const int32_t *start = frame->Interlace ? interlaced_start : plain_start;
    const int32_t *step = frame->Interlace ? interlaced_step : plain_step;

    /* Rows below the screen are never shown, so decoding stops once every visible row is
     * in place rather than inflating the rest of an oversized frame. */
    int32_t placed = 0;
    for (int pass = 0; pass < passes && placed < visible_rows; pass++) {
        for (int32_t y = start[pass]; y < height && placed < visible_rows; y += step[pass]) {
            if (DGifGetLine(gif, line, width) == GIF_ERROR) {
                free(line);
                return GifBroken(job, gif->Error, SPI_REFUSED_BAD_PIXEL_DATA);
            }
            if (y < visible_rows) {
                memcpy(SpiDibRow(dib, top + y) + left, line, visible_columns);
                placed++;
            }
        }
    }
    free(line);
    return SPI_OK;
}

SPI_CODEC(Gif, "*.gif", GIF_SIGNATURE_SIZE);
