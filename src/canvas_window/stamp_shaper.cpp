/*
 * Builds the Stamp menu, whose shape commands each edit a copy of Shape and hand it to SetShape;
 * SetShape brings the angle into form and calls ShowShape, which sets the ticks and the corner
 * label and emits Changed. NextShape and PeekShape give the next stamp's shape, varied through the
 * class's own generator only while Vary at Random is ticked. Shaped prepares a decoded picture as
 * its blend needs, shapes it and keeps the result in Cache. AskShapeVariation is the dialog behind
 * Random Ranges.
 */
#include "canvas_window/stamp_shaper.h"

#include <QAction>
#include <QCheckBox>
#include <QDialog>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QSpinBox>

#include <utility>

#include "raster/composite.h"

TStampShaper::TStampShaper(QWidget *window, QMenuBar *bar, QAction *before)
    : QObject(window), AskRanges(AskShapeVariation), window_(window)
{
    Stamp1 = new QMenu("&Stamp", bar);
    bar->insertMenu(before, Stamp1);
    auto item = [this](const char *caption, QKeySequence shortcut, auto handler) {
        QAction *action = Stamp1->addAction(QString::fromUtf8(caption));
        action->setShortcut(shortcut);
        connect(action, &QAction::triggered, this, handler);
        return action;
    };
    // Every shape command goes through this wrapper, so each one ends in SetShape and thus updates
    // the label and emits Changed.
    auto change = [this](auto edit) {
        return [this, edit] {
            TStampShape shape = Shape;
            edit(shape);
            SetShape(shape);
        };
    };
    // "[" and "]" size a brush in the painting programs most painters know; with Shift (that
    // is, "{" and "}") the same keys turn it.
    Smaller1 = item("S&maller", QKeySequence(Qt::Key_BracketLeft),
                    change([](TStampShape &s) { s.Percent = TStampShape::SmallerPercent(s.Percent); }));
    Bigger1 = item("&Bigger", QKeySequence(Qt::Key_BracketRight),
                   change([](TStampShape &s) { s.Percent = TStampShape::BiggerPercent(s.Percent); }));
    // Only the size goes back to 100; the angle, mirror and flip stay as they are.
    ActualSize1 = item("&Actual Size", QKeySequence(Qt::Key_1), change([](TStampShape &s) { s.Percent = 100; }));
    Stamp1->addSeparator();
    RotateLeft1 = item("Rotate &Left", QKeySequence(Qt::Key_BraceLeft), change([](TStampShape &s) {
                           s.Angle = TStampShape::Turned(s.Angle, -TStampShape::AngleStep);
                       }));
    RotateRight1 = item("Rotate &Right", QKeySequence(Qt::Key_BraceRight), change([](TStampShape &s) {
                            s.Angle = TStampShape::Turned(s.Angle, TStampShape::AngleStep);
                        }));
    // A keyboard gives "{" and "}" with Shift held, and window systems report that Shift with
    // the key or not; either way turns the stamp.
    RotateLeft1->setShortcuts({QKeySequence(Qt::Key_BraceLeft), QKeySequence(Qt::SHIFT | Qt::Key_BraceLeft)});
    RotateRight1->setShortcuts({QKeySequence(Qt::Key_BraceRight), QKeySequence(Qt::SHIFT | Qt::Key_BraceRight)});
    Mirror1 = item("M&irror", QKeySequence(Qt::Key_H), change([](TStampShape &s) { s.Mirror = !s.Mirror; }));
    Flip1 = item("&Flip", QKeySequence(Qt::Key_V), change([](TStampShape &s) { s.Flip = !s.Flip; }));
    // The ticks follow Shape: a trigger toggles the field and ShowShape then sets the tick from
    // it, so a shape set through SetShape from elsewhere shows its ticks too.
    Mirror1->setCheckable(true);
    Flip1->setCheckable(true);
    ResetShape1 = item("Reset &Shape", QKeySequence(Qt::Key_0), change([](TStampShape &s) { s = TStampShape(); }));
    Stamp1->addSeparator();
    // Placing by the centre moves the stamp without changing its shape, so only Changed is emitted
    // and the label stays.
    PlaceByCentre1 = item("Place by &Centre", QKeySequence(Qt::Key_C), [this] { emit Changed(); });
    PlaceByCentre1->setCheckable(true);
    // The label gains or loses its "±" mark, and ShowShape emits Changed because the next stamp's
    // shape now differs.
    VaryAtRandom1 = item("&Vary at Random", QKeySequence(Qt::Key_R), [this] { ShowShape(); });
    VaryAtRandom1->setCheckable(true);
    RandomRanges1 = item("Random Ra&nges...", QKeySequence(), [this] {
        // The dialog works on a copy, so Cancel leaves Ranges as it was and emits nothing.
        TShapeVariation ranges = Ranges;
        if (AskRanges(window_, ranges)) {
            Ranges = ranges;
            emit Changed();
        }
    });

    // The shape shows in the menu bar's free right end, so the window keeps its layout.
    ShapeLabel = new QLabel(bar);
    ShapeLabel->setContentsMargins(0, 0, 6, 0);
    bar->setCornerWidget(ShapeLabel, Qt::TopRightCorner);
    ShowShape();
}

void TStampShaper::SetShape(const TStampShape &shape)
{
    Shape = shape;
    // The angle goes through Turned with no turn, so a shape set from outside holds its angle in
    // the form the rotate commands give.
    Shape.Angle = TStampShape::Turned(shape.Angle, 0);
    ShowShape();
}

bool TStampShaper::PlacesByCentre() const { return PlaceByCentre1->isChecked(); }
bool TStampShaper::Varies() const { return VaryAtRandom1->isChecked(); }

TStampShape TStampShaper::NextShape()
{
    // Without variation the generator is not touched, so ticking Vary later starts from the same
    // point.
    if (!Varies())
        return Shape;
    return VaryShape(Shape, Ranges, random_);
}

TStampShape TStampShaper::PeekShape() const
{
    if (!Varies())
        return Shape;
    // A copy of the generator is stepped, so the following NextShape gives this same shape as long
    // as Shape, Ranges and the tick stay as they are.
    TShapeRandom copy = random_;
    return VaryShape(Shape, Ranges, copy);
}

const TBitmap *TStampShaper::Shaped(const std::string &fileName, const TBitmap &decoded, const TStampShape &shape,
                                    TPreparation preparation)
{
    // The untransformed shape uses the decoded picture as it is: nothing is prepared or cached.
    if (shape.IsIdentity())
        return &decoded;
    // The preparation joins the lookup, so one picture prepared in two ways is kept twice rather
    // than confused.
    const int rule = static_cast<int>(preparation);
    if (const TBitmap *kept = Cache.Find(fileName, decoded, shape, rule))
        return kept;
    // The picture is made ready as it would be drawn unshaped, so that shaping only adds the
    // transparency of the corners a turn uncovers.
    TBitmap ready = decoded;
    if (preparation == TPreparation::KeyColourToAlpha)
        KeyColourToAlpha(ready, decoded.Canvas().Pixels(0, 0));
    else if (preparation == TPreparation::OverWhite)
        FlattenOverWhite(ready);
    TBitmap shaped;
    // Nothing is kept on failure, so the next stamp of this picture and shape tries again and also
    // gets null.
    if (!ShapePicture(ready, shape, shaped))
        return nullptr;
    // The pointer returned refers to the cache's copy, not to the local bitmap.
    return &Cache.Keep(fileName, decoded, shape, rule, std::move(shaped));
}

void TStampShaper::ShowShape()
{
    Mirror1->setChecked(Shape.Mirror);
    Flip1->setChecked(Shape.Flip);
    // For example, at 150% turned 90° and mirrored, the label reads "150%  90°  ↔".
    QString text = QString("%1%  %2°").arg(Shape.Percent).arg(Shape.Angle);
    if (Shape.Mirror)
        text += QString::fromUtf8("  ↔");
    if (Shape.Flip)
        text += QString::fromUtf8("  ↕");
    if (Varies())
        text += QString::fromUtf8("  ±");
    ShapeLabel->setText(text);
    emit Changed();
}

bool AskShapeVariation(QWidget *parent, TShapeVariation &ranges)
{
    QDialog dialog(parent);
    dialog.setWindowTitle("Random Ranges");
    auto *form = new QFormLayout(&dialog);
    auto spin = [&](int low, int high, int value, const char *suffix) {
        auto *box = new QSpinBox(&dialog);
        box->setRange(low, high);
        box->setValue(value);
        box->setSuffix(QString::fromUtf8(suffix));
        return box;
    };
    QSpinBox *smallest = spin(TStampShape::MinPercent, TStampShape::MaxPercent, ranges.MinPercent, "%");
    QSpinBox *largest = spin(TStampShape::MinPercent, TStampShape::MaxPercent, ranges.MaxPercent, "%");
    // The turn is asked as one bound for either direction, from 0 to 180 degrees.
    QSpinBox *angle = spin(0, 180, ranges.AngleRange, "°");
    auto *mirror = new QCheckBox(&dialog);
    mirror->setChecked(ranges.RandomMirror);
    form->addRow("&Smallest size:", smallest);
    form->addRow("&Largest size:", largest);
    form->addRow("&Turn either way up to:", angle);
    form->addRow("&Mirror at random:", mirror);
    auto *buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, &dialog);
    QObject::connect(buttons, &QDialogButtonBox::accepted, &dialog, &QDialog::accept);
    QObject::connect(buttons, &QDialogButtonBox::rejected, &dialog, &QDialog::reject);
    form->addRow(buttons);
    if (dialog.exec() != QDialog::Accepted)
        return false;
    // The boxes' values replace the ranges only after OK.
    ranges = {smallest->value(), largest->value(), angle->value(), mirror->isChecked()};
    return true;
}
