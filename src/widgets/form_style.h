// The style every window is drawn with: the platform's own, with two corrections that the
// windows' colours and pixel-exact layout need.
#pragma once

#include <QProxyStyle>

class TFormStyle : public QProxyStyle {
    Q_OBJECT
public:
    using QProxyStyle::QProxyStyle;

    // A check box's mark is drawn in the window-text colour on a white box. The windows' text
    // colour is white, and the usual styles draw the mark in it, which left a ticked option
    // hardly to be told from an unticked one.
    void drawPrimitive(PrimitiveElement element, const QStyleOption *option, QPainter *painter,
                       const QWidget *widget = nullptr) const override;

    // A list row lower than its font (the layout's 12-pixel rows with a 13-pixel font) keeps the
    // text's baseline as far down as its descent allows, so that descenders and underscores
    // stay whole; only the empty space above the tallest glyphs is given up.
    void drawControl(ControlElement element, const QStyleOption *option, QPainter *painter,
                     const QWidget *widget = nullptr) const override;
};
