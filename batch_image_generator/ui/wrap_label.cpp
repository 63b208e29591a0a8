#include "batch_image_generator/ui/wrap_label.h"

#include <QFontMetrics>
#include <QStringList>

#include <algorithm>

namespace tk::ui {

WrapLabel::WrapLabel(const QString& text, int wrap_width, QWidget* parent)
    : QLabel(text, parent), wrap_width_(wrap_width) {
    setTextFormat(Qt::PlainText);
    setWordWrap(true);
    setMaximumWidth(wrap_width + contentsMargins().left() + contentsMargins().right());
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Minimum);
}

QSize WrapLabel::sizeHint() const {
    int widest = 0;
    for (const QString& line : text().split(QLatin1Char('\n'))) {
        widest = std::max(widest, fontMetrics().horizontalAdvance(line));
    }
    const int width = std::min(wrap_width_, widest + 2);
    return {width, heightForWidth(width)};
}

QSize WrapLabel::minimumSizeHint() const {
    return {std::min(wrap_width_, 120), QLabel::minimumSizeHint().height()};
}

int WrapLabel::heightForWidth(int width) const {
    return QLabel::heightForWidth(std::min(width, wrap_width_));
}

}  // namespace tk::ui
