/*
 * Builds a named push button with its accessible name, then applies the measures of its look that
 * are above zero.
 */
#include "ui/widget/button.h"

#include <QPushButton>

QPushButton* make_button(QWidget* parent, const QString& name, const QString& text,
                         const ButtonLook& look) {
    auto* button = new QPushButton(text, parent);
    button->setObjectName(name);
    button->setAccessibleName(text);
    if (look.hand_cursor) button->setCursor(Qt::PointingHandCursor);
    if (look.min_width > 0) button->setMinimumWidth(look.min_width);
    // A fixed width replaces the minimum set just before.
    if (look.fixed_width > 0) button->setFixedWidth(look.fixed_width);
    if (look.fixed_height > 0) button->setFixedHeight(look.fixed_height);
    return button;
}
