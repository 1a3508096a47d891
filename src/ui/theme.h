#pragma once

#include <QColor>
#include <QString>

// The toolkit's named greys ("gray95" is gray(95)) and the light/dark pairs the pages use.
QColor gray(int percent);
// True when the system's appearance is dark (judged by the window colour of the palette).
bool dark_mode();
// The first colour in light mode, the second in dark mode.
QColor pick(const QColor& light, const QColor& dark);
// "#rrggbb", for style sheets.
QString css(const QColor& color);
