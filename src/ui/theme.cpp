/*
 * Maps grey percentages to colours, picks a colour by the palette's lightness and formats it for
 * style sheets.
 */
#include "ui/theme.h"

#include <QGuiApplication>
#include <QPalette>

#include <cmath>

QColor gray(int percent) {
    // gray(95): 242.25 rounds to 242.
    const int v = static_cast<int>(std::lround(percent * 255 / 100.0));
    return {v, v, v};
}

bool dark_mode() { return QGuiApplication::palette().color(QPalette::Window).lightness() < 128; }

QColor pick(const QColor& light, const QColor& dark) { return dark_mode() ? dark : light; }

QString css(const QColor& color) { return color.name(QColor::HexRgb); }
