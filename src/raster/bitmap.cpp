#include "raster/bitmap.h"

#include <algorithm>
#include <cstring>
#include <new>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define KETTO_X86 1
#endif

#include "api/ketto_limits.h"
#include "platform/errors.h"
#include "platform/memory.h"
#include "raster/block_rows.h"
#include "raster/kernel_forms.h"

using BlockRows::Clip;
using BlockRows::ClipBlock;
using BlockRows::CombineRows;

namespace {

// Pictures of LargeBufferBytes or more come from the large-buffer allocator: on huge pages where
// the kernel offers them, so a fresh canvas or a large stamp faults once per 2 MiB instead of
// once per 4 KiB, and reused after they are freed, so the next picture of about the same size
// finds its memory made. Null when no such memory can be had.
std::shared_ptr<uint32_t[]> MapPixels(size_t bytes)
{
    size_t length = 0;
    auto *pixels = static_cast<uint32_t *>(AllocateBuffer(bytes, &length));
    if (!pixels)
        return nullptr;
    try {
        return std::shared_ptr<uint32_t[]>(pixels, [length](uint32_t *p) { FreeBuffer(p, length); });
    } catch (const std::bad_alloc &) {
        FreeBuffer(pixels, length);
        return nullptr;
    }
}

std::shared_ptr<uint32_t[]> AllocatePixels(int width, int height)
{
    if (!KettoSizeAllowed(width, height))
        RaiseOutOfResources();
    const size_t count = static_cast<size_t>(width) * height;
    if (count * 4 >= LargeBufferBytes)
        if (auto mapped = MapPixels(count * 4))
            return mapped;
    try {
        return std::make_shared_for_overwrite<uint32_t[]>(count);
    } catch (const std::bad_alloc &) {
        RaiseOutOfResources();
    }
}

} // namespace

TBitmap::TBitmap() : canvas_(this) {}

TBitmap::TBitmap(int width, int height) : canvas_(this) { SetSize(width, height); }

TBitmap::TBitmap(int width, int height, TColor fill) : canvas_(this)
{
    if (width < 0 || height < 0)
        RaiseOutOfResources();
    if (width == 0 || height == 0) {
        SetSize(width, height);
        return;
    }
    Allocate(width, height);
    std::fill_n(pixels_.get(), static_cast<size_t>(width) * height, PixelFromColor(fill));
}

TBitmap::TBitmap(const TBitmap &other)
    : width_(other.width_), height_(other.height_), alpha_(other.alpha_), pixels_(other.pixels_),
      canvas_(this)
{
    canvas_.Pen = other.canvas_.Pen;
    canvas_.Brush = other.canvas_.Brush;
}

TBitmap &TBitmap::operator=(const TBitmap &other)
{
    if (this != &other) {
        width_ = other.width_;
        height_ = other.height_;
        alpha_ = other.alpha_;
        pixels_ = other.pixels_;
        canvas_.Pen = other.canvas_.Pen;
        canvas_.Brush = other.canvas_.Brush;
    }
    return *this;
}

TBitmap::~TBitmap() = default;

void TBitmap::SetWidth(int width) { SetSize(width, height_); }
void TBitmap::SetHeight(int height) { SetSize(width_, height); }

void TBitmap::SetSize(int width, int height)
{
    if (width < 0 || height < 0)
        RaiseOutOfResources();
    if (width == width_ && height == height_)
        return;
    if (width == 0 || height == 0) {
        // A bitmap with no area keeps its other side, as setting the width before the height
        // of a new bitmap passes through such a state.
        pixels_.reset();
        width_ = width;
        height_ = height;
        return;
    }
    auto fresh = AllocatePixels(width, height);
    const uint32_t white = PixelFromColor(clWhite);
    const int keepWidth = pixels_ ? std::min(width, width_) : 0;
    const int keepHeight = pixels_ ? std::min(height, height_) : 0;
    for (int y = 0; y < height; ++y) {
        uint32_t *row = fresh.get() + static_cast<size_t>(y) * width;
        int kept = 0;
        if (y < keepHeight) {
            std::memcpy(row, ScanLine(y), static_cast<size_t>(keepWidth) * 4);
            kept = keepWidth;
        }
        std::fill(row + kept, row + width, white);
    }
    pixels_ = std::move(fresh);
    width_ = width;
    height_ = height;
}

void TBitmap::Allocate(int width, int height)
{
    pixels_ = AllocatePixels(width, height);
    width_ = width;
    height_ = height;
    alpha_ = false;
}

void TBitmap::TakeAlphaFromPixels()
{
    alpha_ = false;
    const size_t count = static_cast<size_t>(width_) * height_;
    const uint32_t *p = pixels_.get();
    for (size_t i = 0; i < count && !alpha_; ++i)
        alpha_ = p[i] < 0xFF000000u;
}

uint32_t *TBitmap::MutableBits()
{
    Detach();
    return pixels_.get();
}

bool TBitmap::SharesPixelsWith(const TBitmap &other) const
{
    return pixels_ && pixels_ == other.pixels_;
}

void TBitmap::Detach()
{
    if (!pixels_ || pixels_.use_count() == 1)
        return;
    auto own = AllocatePixels(width_, height_);
    std::memcpy(own.get(), pixels_.get(), static_cast<size_t>(width_) * height_ * 4);
    pixels_ = std::move(own);
}

TColor TCanvas::Pixels(int x, int y) const
{
    const TBitmap &b = *bitmap_;
    if (x < 0 || y < 0 || x >= b.Width() || y >= b.Height())
        return CLR_INVALID;
    return ColorFromPixel(b.ScanLine(y)[x]);
}

void TCanvas::Rectangle(int x1, int y1, int x2, int y2)
{
    TBitmap &b = *bitmap_;
    if (b.Empty() || x2 <= x1 || y2 <= y1)
        return;
    const uint32_t pen = PixelFromColor(Pen.Color);
    const uint32_t brush = PixelFromColor(Brush.Color);
    const int64_t left = std::max<int64_t>(x1, 0), right = std::min<int64_t>(x2, b.Width());
    const int64_t top = std::max<int64_t>(y1, 0), bottom = std::min<int64_t>(y2, b.Height());
    for (int64_t y = top; y < bottom; ++y) {
        uint32_t *row = b.ScanLine(static_cast<int>(y));
        const bool edgeRow = y == y1 || y == int64_t(y2) - 1;
        for (int64_t x = left; x < right; ++x)
            row[x] = (edgeRow || x == x1 || x == int64_t(x2) - 1) ? pen : brush;
    }
}

bool PatBlt(TCanvas &dest, int x, int y, int width, int height, uint32_t rop)
{
    if (rop != BLACKNESS)
        return false;
    TBitmap &b = dest.Bitmap();
    Clip c{x, y, x, y, width, height};
    if (!ClipBlock(c, b.Width(), b.Height(), b.Width(), b.Height()))
        return true;
    const uint32_t black = PixelFromColor(clBlack);
    for (int row = 0; row < c.height; ++row) {
        uint32_t *p = b.ScanLine(c.dy + row) + c.dx;
        std::fill(p, p + c.width, black);
    }
    return true;
}

bool BitBlt(TCanvas &dest, int dx, int dy, int width, int height, const TCanvas &source, int sx,
            int sy, uint32_t rop)
{
    switch (rop) {
    case SRCCOPY:
        CombineRows(dest, dx, dy, width, height, source, sx, sy, [](uint32_t *d, const uint32_t *s, int n) {
            std::memcpy(d, s, static_cast<size_t>(n) * 4);
        });
        return true;
    default:
        return false;
    }
}

namespace {

// One row of the transparent copy, a pixel at a time: the reference, and the last few pixels
// of each row of the wider form.
void LeaveOutKeyRowPortable(uint32_t *d, const uint32_t *s, int n, uint32_t keyPixel, uint32_t opaque)
{
    for (int x = 0; x < n; ++x) {
        const uint32_t isKey = 0u - static_cast<uint32_t>(s[x] == keyPixel);
        d[x] = ((d[x] | opaque) & isKey) | (s[x] & ~isKey);
    }
}

#ifdef KETTO_X86
// The same eight pixels at a time. The copy reads the canvas as well as the stamp, so one pixel
// at a time it cost twice the plain copy of the block.
__attribute__((target("avx2"))) void LeaveOutKeyRowAvx2(uint32_t *d, const uint32_t *s, int n, uint32_t keyPixel,
                                                        uint32_t opaque)
{
    const __m256i key = _mm256_set1_epi32(static_cast<int>(keyPixel));
    const __m256i alpha = _mm256_set1_epi32(static_cast<int>(opaque));
    int x = 0;
    for (; x + 8 <= n; x += 8) {
        const __m256i sv = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(s + x));
        const __m256i isKey = _mm256_cmpeq_epi32(sv, key);
        // Most groups of a picture hold no pixel of the key colour and are a plain copy, which
        // need not read the canvas at all.
        if (_mm256_testz_si256(isKey, isKey)) {
            _mm256_storeu_si256(reinterpret_cast<__m256i *>(d + x), sv);
            continue;
        }
        const __m256i dv = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(d + x));
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(d + x),
                            _mm256_blendv_epi8(sv, _mm256_or_si256(dv, alpha), isKey));
    }
    LeaveOutKeyRowPortable(d + x, s + x, n - x, keyPixel, opaque);
}
#endif

constexpr KeyRowKernels KeyRowForms[] = {
    {"portable", KETTO_CPU_PORTABLE, LeaveOutKeyRowPortable},
#ifdef KETTO_X86
    {"avx2", KETTO_CPU_AVX2, LeaveOutKeyRowAvx2},
#endif
};

} // namespace

std::span<const KeyRowKernels> AvailableKeyRowKernels() { return KernelForms::Runnable<KeyRowForms>(); }

void CopyLeavingOutKey(TCanvas &dest, int dx, int dy, int width, int height, const TCanvas &source,
                       int sx, int sy, TColor key)
{
    // Without a palette the palette-relative marker means the plain colour.
    const uint32_t keyPixel = PixelFromColor(key & 0x00FFFFFFu);
    const uint32_t opaque = PixelFromColor(clBlack);
    const auto leaveOutKey = KernelForms::Fastest<KeyRowForms>().leaveOutKey;
    CombineRows(dest, dx, dy, width, height, source, sx, sy,
                [=](uint32_t *d, const uint32_t *s, int n) { leaveOutKey(d, s, n, keyPixel, opaque); });
}
