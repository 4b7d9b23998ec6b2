// The image control: shows a bitmap at 1:1 from its top-left corner and reports the mouse.
#pragma once

#include <QRect>
#include <QWidget>

#include <functional>
#include <memory>
#include <vector>

class QPainter;
class QRegion;

#include "raster/bitmap.h"

class TImage : public QWidget {
    Q_OBJECT
public:
    explicit TImage(QWidget *parent = nullptr);
    ~TImage() override;

    int Width() const { return width(); }
    int Height() const { return height(); }
    // The control's size; the picture is not touched.
    void SetWidth(int width);
    void SetHeight(int height);

    bool HasPicture() const { return picture_ != nullptr; }
    // The picture, or null when there is none.
    TBitmap *Picture() { return picture_.get(); }
    const TBitmap *Picture() const { return picture_.get(); }
    // Installs the control's own copy of the bitmap (pixels shared until one side writes).
    void SetPicture(const TBitmap &bitmap);
    void RemovePicture();

    // The drawing surface of the picture. A control without a picture first gets a white bitmap
    // of its own width and height (throws EOutOfResources when that size cannot be made).
    TCanvas &Canvas();

    // Paints the given rectangle of the control before returning.
    void RepaintRect(int x, int y, int width, int height);
    // Paints the given rectangles of the control, in one pass, before returning.
    void RepaintRects(const std::vector<TRect> &rects);

    // A rectangle outlined over the picture (a dashed line in two contrasting colours along its
    // edge pixels) but never drawn into it, so that nothing that reads the picture sees it. An
    // empty rectangle shows none. Only the edges of the old and the new outline are painted again.
    void SetOutline(const TRect &rect);
    // The rectangle outlined now; empty when there is none.
    TRect Outline() const;

    // Mouse events in the control's own coordinates, which are bitmap pixel coordinates.
    std::function<void(Qt::MouseButton button, Qt::KeyboardModifiers shift, int x, int y)> OnMouseDown;
    std::function<void(Qt::MouseButtons buttons, Qt::KeyboardModifiers shift, int x, int y)> OnMouseMove;
    std::function<void(Qt::MouseButton button, Qt::KeyboardModifiers shift, int x, int y)> OnMouseUp;
    // The pointer left the control.
    std::function<void()> OnMouseLeave;

protected:
    void paintEvent(QPaintEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
    void leaveEvent(QEvent *event) override;

private:
    void PaintPicture(QPainter &painter, const QRegion &region, const QRect &pictureRect);

    std::unique_ptr<TBitmap> picture_;
    QRect outline_;
};
