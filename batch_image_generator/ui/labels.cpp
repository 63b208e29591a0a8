#include "batch_image_generator/ui/labels.h"

#include <QLabel>
#include <QVariant>

#include "batch_image_generator/ui/wrap_label.h"

namespace tk::ui {

QLabel* make_label(const QString& text, const char* role, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    label->setTextFormat(Qt::PlainText);
    if (role != nullptr) {
        label->setProperty("role", role);
    }
    return label;
}

QLabel* make_wrapped_label(const QString& text, const char* role, int wrap_width, QWidget* parent) {
    auto* label = new WrapLabel(text, wrap_width, parent);
    if (role != nullptr) {
        label->setProperty("role", role);
    }
    return label;
}

}  // namespace tk::ui
