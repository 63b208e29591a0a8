#include "batch_image_generator/ui/kind_button.h"

#include <algorithm>

namespace tk::ui {

KindButton::KindButton(const QString& text, int min_width, QWidget* parent)
    : KeyButton(text, parent), min_width_(min_width) {}

QSize KindButton::sizeHint() const {
    const QSize hint = QPushButton::sizeHint();
    return {std::max(hint.width(), min_width_), hint.height()};
}

QSize KindButton::minimumSizeHint() const {
    return sizeHint();
}

}  // namespace tk::ui
