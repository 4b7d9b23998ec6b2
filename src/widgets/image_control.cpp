#include "widgets/image_control.h"

#include <QImage>
#include <QMouseEvent>
#include <QPaintEvent>
#include <QPainter>

#include <algorithm>

#include "widgets/application.h"

TImage::TImage(QWidget *parent) : QWidget(parent)
{
    setFocusPolicy(Qt::NoFocus);
    // Where the picture does not cover the control, the window's background shows through.
    setAttribute(Qt::WA_NoSystemBackground);
    // Moves without a button held are reported too, for the outline that follows the pointer.
    setMouseTracking(true);
}

TImage::~TImage() = default;

void TImage::SetWidth(int width) { resize(width, height()); }
void TImage::SetHeight(int height) { resize(width(), height); }

void TImage::SetPicture(const TBitmap &bitmap)
{
    picture_ = std::make_unique<TBitmap>(bitmap);
    update();
}

void TImage::RemovePicture()
{
    picture_.reset();
    update();
}

TCanvas &TImage::Canvas()
{
    if (!picture_)
        picture_ = std::make_unique<TBitmap>(width(), height());
    return picture_->Canvas();
}

void TImage::RepaintRect(int x, int y, int width, int height)
{
    const QRect area = QRect(x, y, width, height).intersected(rect());
    if (!area.isEmpty() && isVisible())
        repaint(area);
}

void TImage::RepaintRects(const std::vector<TRect> &rects)
{
    if (!isVisible())
        return;
    QRegion region;
    for (const TRect &r : rects)
        region += QRect(r.Left, r.Top, r.Width(), r.Height());
    region &= rect();
    if (!region.isEmpty())
        repaint(region);
}

namespace {

// The pixels a one-pixel line along the rectangle's edges covers: four thin bands, so that
// moving an outline paints a few hundred pixels rather than the area it encloses.
QRegion Edges(const QRect &rect)
{
    if (rect.isEmpty())
        return {};
    QRegion edges;
    edges += QRect(rect.left(), rect.top(), rect.width(), 1);
    edges += QRect(rect.left(), rect.bottom(), rect.width(), 1);
    edges += QRect(rect.left(), rect.top(), 1, rect.height());
    edges += QRect(rect.right(), rect.top(), 1, rect.height());
    return edges;
}

} // namespace

void TImage::SetOutline(const TRect &r)
{
    // Far-off coordinates are cut to the control first, so that the size cannot overflow.
    const auto clampX = [this](int v) { return std::clamp(v, -1, width() + 1); };
    const auto clampY = [this](int v) { return std::clamp(v, -1, height() + 1); };
    const int left = clampX(r.Left), right = clampX(r.Right);
    const int top = clampY(r.Top), bottom = clampY(r.Bottom);
    const QRect rect = right > left && bottom > top ? QRect(left, top, right - left, bottom - top) : QRect();
    if (rect == outline_)
        return;
    const QRegion changed = (Edges(outline_) + Edges(rect)) & this->rect();
    outline_ = rect;
    if (!changed.isEmpty())
        update(changed);
}

TRect TImage::Outline() const
{
    if (outline_.isEmpty())
        return {};
    return {outline_.left(), outline_.top(), outline_.left() + outline_.width(), outline_.top() + outline_.height()};
}

void TImage::paintEvent(QPaintEvent *event)
{
    const QRect pictureRect = picture_ && !picture_->Empty()
                                  ? QRect(0, 0, picture_->Width(), picture_->Height())
                                  : QRect();
    QPainter painter(this);
    // The part of the control that the picture does not cover (after a smaller picture is
    // pasted, say) shows the background; with no system background nothing else would paint
    // it, and the previous picture would stay visible there.
    const QRegion uncovered = event->region().subtracted(pictureRect);
    for (const QRect &rect : uncovered)
        painter.fillRect(rect, palette().window());
    if (!pictureRect.isEmpty())
        PaintPicture(painter, event->region(), pictureRect);
    if (!outline_.isEmpty()) {
        // White under black dashes shows on any colour of canvas. The rectangle is drawn through
        // the centres of its edge pixels, which a one-pixel pen then covers exactly.
        painter.setClipRegion(event->region());
        const QRect line = outline_.adjusted(0, 0, -1, -1);
        painter.setRenderHint(QPainter::Antialiasing, false);
        painter.setBrush(Qt::NoBrush);
        painter.setPen(QPen(Qt::white, 0));
        painter.drawRect(line);
        QPen dashes(Qt::black, 0, Qt::CustomDashLine);
        dashes.setDashPattern({4, 4});
        painter.setPen(dashes);
        painter.drawRect(line);
    }
}

void TImage::PaintPicture(QPainter &painter, const QRegion &region, const QRect &pictureRect)
{
    // A read-only view of the bitmap's own memory: nothing is copied, and only the exposed
    // rectangles are drawn (not the box around them), so a stamp costs the same on any size of
    // canvas, and an undo along a diagonal drag paints the drag, not the square it spans.
    const QImage view(reinterpret_cast<const uchar *>(picture_->Bits()), picture_->Width(),
                      picture_->Height(), qsizetype(picture_->Width()) * 4, QImage::Format_RGB32);
    for (const QRect &exposed : region) {
        const QRect area = exposed.intersected(pictureRect);
        if (area.isEmpty())
            continue;
        // Clipped to this one rectangle, the raster engine copies the rows straight; under the
        // event's whole region it would go span by span, and hand a tall thin band (an
        // outline's side) to its worker threads, which costs more than the band's pixels.
        if (region.rectCount() > 1)
            painter.setClipRect(area);
        painter.drawImage(area.topLeft(), view, area);
    }
    painter.setClipping(false);
}

void TImage::mousePressEvent(QMouseEvent *event)
{
    if (OnMouseDown) {
        const QPoint p = event->position().toPoint();
        const auto button = event->button();
        const auto modifiers = event->modifiers();
        Guard([&] { OnMouseDown(button, modifiers, p.x(), p.y()); });
    }
}

void TImage::leaveEvent(QEvent *event)
{
    if (OnMouseLeave)
        Guard([&] { OnMouseLeave(); });
    QWidget::leaveEvent(event);
}

void TImage::mouseReleaseEvent(QMouseEvent *event)
{
    if (OnMouseUp) {
        const QPoint p = event->position().toPoint();
        const auto button = event->button();
        const auto modifiers = event->modifiers();
        Guard([&] { OnMouseUp(button, modifiers, p.x(), p.y()); });
    }
}

void TImage::mouseMoveEvent(QMouseEvent *event)
{
    if (OnMouseMove) {
        const QPoint p = event->position().toPoint();
        const auto buttons = event->buttons();
        const auto modifiers = event->modifiers();
        Guard([&] { OnMouseMove(buttons, modifiers, p.x(), p.y()); });
    }
}
