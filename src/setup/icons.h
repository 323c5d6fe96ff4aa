// Our own drawings of the five symbols the window shows, and the
// application icon.
#pragma once

#include <QColor>
#include <QPixmap>

namespace companion::setup {

enum class Symbol { gear, accessibility, checkmark, warning, update };

// `symbol` filled with `color` in a square of `size` device-independent pixels.
QPixmap symbolPixmap(Symbol symbol, int size, const QColor& color, qreal devicePixelRatio = 1.0);
QPixmap applicationIcon(int size, qreal devicePixelRatio = 1.0);

}  // namespace companion::setup
