// The shape the canvas window stamps in: the Stamp menu that sets it, the label in the menu bar
// that shows it, the random variation of each stamp's shape, and the cache of shaped pictures.
#pragma once

#include <QObject>

#include <functional>
#include <string>

#include "canvas_window/stamp_plan.h"
#include "raster/shaped_picture_cache.h"
#include "raster/stamp_shape.h"

class QAction;
class QLabel;
class QMenu;
class QMenuBar;
class QWidget;

class TStampShaper : public QObject {
    Q_OBJECT
public:
    // Adds the "&Stamp" menu to the bar, before the menu that the action `before` opens, and
    // the label that shows the shape in the bar's right corner.
    TStampShaper(QWidget *window, QMenuBar *bar, QAction *before);

    QMenu *Stamp1;
    QAction *Smaller1;
    QAction *Bigger1;
    QAction *ActualSize1;
    QAction *RotateLeft1;
    QAction *RotateRight1;
    QAction *Mirror1;
    QAction *Flip1;
    QAction *ResetShape1;
    QAction *PlaceByCentre1;
    QAction *VaryAtRandom1;
    QAction *RandomRanges1;
    QLabel *ShapeLabel;

    // The shape the commands set; every stamp takes it, varied when VaryAtRandom1 is ticked.
    TStampShape Shape;
    TShapeVariation Ranges;
    void SetShape(const TStampShape &shape);
    bool PlacesByCentre() const;
    bool Varies() const;

    // The shape of the next stamp. With variation on it takes the next values of the
    // variation's own generator, and PeekShape tells what it will be without taking them.
    TStampShape NextShape();
    TStampShape PeekShape() const;

    using TPreparation = TStampPreparation;
    // The picture to stamp: the decoded one itself in the untransformed shape, or the shaped
    // picture, kept for the next stamp of the same picture and shape. Null when the shaped
    // picture would be too large to hold, in which case the stamp draws nothing.
    const TBitmap *Shaped(const std::string &fileName, const TBitmap &decoded, const TStampShape &shape,
                          TPreparation preparation);
    TShapedPictureCache Cache;

    // Asks for the ranges of the variation, changing them when the user confirms. Tests put
    // their own answer here, since a dialog cannot be answered without a user.
    std::function<bool(QWidget *parent, TShapeVariation &ranges)> AskRanges;

signals:
    // Anything that changes where or how the next stamp lands: the shape, its variation, or
    // placing by the centre.
    void Changed();

private:
    void ShowShape();

    QWidget *window_;
    TShapeRandom random_;
};

// The dialog behind "Random Ranges...": true when the user confirmed new ranges.
bool AskShapeVariation(QWidget *parent, TShapeVariation &ranges);
