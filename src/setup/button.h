// The window's push buttons: the same room on either side of the title,
// whatever its length. The style pads a short title up to its minimum width
// and a long one by a few pixels only.
#pragma once

#include <QPushButton>
#include <algorithm>

namespace companion::setup {

class Button : public QPushButton {
public:
    static constexpr int kPadding = 12;  // between the border and the title, each side

    using QPushButton::QPushButton;

    QSize sizeHint() const override {
        QSize hint = QPushButton::sizeHint();
        hint.setWidth(std::max(hint.width(), fontMetrics().horizontalAdvance(text()) + 2 * kPadding));
        return hint;
    }
    QSize minimumSizeHint() const override { return sizeHint(); }
};

}  // namespace companion::setup
