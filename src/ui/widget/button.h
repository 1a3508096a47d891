#pragma once

#include <QString>

class QPushButton;
class QWidget;

// How a page sizes its buttons; zero leaves a measure to the layout.
struct ButtonLook {
    int min_width = 0;
    int fixed_width = 0;
    int fixed_height = 0;
    bool hand_cursor = false;
};

// A push button as every page makes one: the object name tests find it by, and its text as the
// name a screen reader says.
QPushButton* make_button(QWidget* parent, const QString& name, const QString& text,
                         const ButtonLook& look = {});
