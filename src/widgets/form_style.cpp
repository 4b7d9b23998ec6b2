/*
 * Each override copies the incoming option, changes only its colours or vertical alignment, and
 * hands the copy to QProxyStyle; other elements, and options of another kind, pass through
 * unchanged.
 */
#include "widgets/form_style.h"

#include <QFontMetrics>
#include <QStyleOption>

void TFormStyle::drawPrimitive(PrimitiveElement element, const QStyleOption *option, QPainter *painter,
                               const QWidget *widget) const
{
    if (element == PE_IndicatorCheckBox) {
        // The copy keeps the option's own kind, which the base style reads the state from.
        if (const auto *button = qstyleoption_cast<const QStyleOptionButton *>(option)) {
            QStyleOptionButton clear(*button);
            // The box and its mark get fixed colours, whatever palette the window sets.
            clear.palette.setColor(QPalette::Base, Qt::white);
            clear.palette.setColor(QPalette::Text, Qt::black);
            clear.palette.setColor(QPalette::WindowText, Qt::black);
            QProxyStyle::drawPrimitive(element, &clear, painter, widget);
            return;
        }
    }
    QProxyStyle::drawPrimitive(element, option, painter, widget);
}

void TFormStyle::drawControl(ControlElement element, const QStyleOption *option, QPainter *painter,
                             const QWidget *widget) const
{
    if (element == CE_ItemViewItem) {
        if (const auto *item = qstyleoption_cast<const QStyleOptionViewItem *>(option)) {
            // Only a row shorter than the font's height, such as a 13-pixel font in a 12-pixel
            // row, is changed; other rows keep their own alignment.
            if (QFontMetrics(item->font).height() > item->rect.height()) {
                QStyleOptionViewItem low(*item);
                // The horizontal alignment bits are kept, and only the vertical ones are replaced
                // by bottom alignment.
                low.displayAlignment = (item->displayAlignment & ~Qt::AlignVertical_Mask) | Qt::AlignBottom;
                QProxyStyle::drawControl(element, &low, painter, widget);
                return;
            }
        }
    }
    QProxyStyle::drawControl(element, option, painter, widget);
}
