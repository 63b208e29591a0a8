#include "batch_image_generator/ui/button_row_layout.h"

#include <algorithm>

namespace tk::ui {

ButtonRowLayout::ButtonRowLayout(QWidget* parent, int gap) : QLayout(parent), gap_(gap) {
    setContentsMargins(0, 0, 0, 0);
}

ButtonRowLayout::~ButtonRowLayout() {
    while (QLayoutItem* item = takeAt(0)) {
        delete item;
    }
}

void ButtonRowLayout::addItem(QLayoutItem* item) {
    items_.append(item);
}
int ButtonRowLayout::count() const {
    return static_cast<int>(items_.size());
}
QLayoutItem* ButtonRowLayout::itemAt(int index) const {
    return items_.value(index);
}
QLayoutItem* ButtonRowLayout::takeAt(int index) {
    return index >= 0 && index < items_.size() ? items_.takeAt(index) : nullptr;
}

QSize ButtonRowLayout::sizeHint() const {
    int width = 0;
    int height = 0;
    for (QLayoutItem* item : items_) {
        if (item->isEmpty()) {
            continue;
        }
        width += (width > 0 ? gap_ : 0) + item->sizeHint().width();
        height = std::max(height, item->sizeHint().height());
    }
    return {width, height + 2 * LINE_PAD};
}

QSize ButtonRowLayout::minimumSize() const {
    int width = 0;
    for (QLayoutItem* item : items_) {
        if (!item->isEmpty()) {
            width = std::max(width, item->minimumSize().width());
        }
    }
    return {width, heightForWidth(width)};
}

void ButtonRowLayout::setGeometry(const QRect& rect) {
    QLayout::setGeometry(rect);
    arrange(rect, true);
}

int ButtonRowLayout::arrange(const QRect& rect, bool apply) const {
    const int left = rect.x();
    const int right = rect.x() + rect.width();
    int x = left;
    int y = rect.y() + LINE_PAD;
    int line_height = 0;
    QList<QLayoutItem*> visible;
    for (QLayoutItem* item : items_) {
        if (!item->isEmpty()) {
            visible.append(item);
        }
    }
    for (qsizetype i = 0; i < visible.size(); ++i) {
        QLayoutItem* item = visible[i];
        const QSize hint = item->sizeHint();
        const bool trailing = i + 1 == visible.size() && visible.size() > 1;
        if (trailing) {
            // The last item takes the rest of the line, or a line of its own when too narrow.
            if (x > left && right - x < hint.width()) {
                x = left;
                y += line_height + 2 * LINE_PAD;
                line_height = 0;
            }
            line_height = std::max(line_height, hint.height());
            if (apply) {
                item->setGeometry(QRect(x, y, std::max(0, right - x), line_height));
            }
            break;
        }
        if (x > left && x + hint.width() > right) {
            x = left;
            y += line_height + 2 * LINE_PAD;
            line_height = 0;
        }
        if (apply) {
            item->setGeometry(QRect(QPoint(x, y), hint));
        }
        x += hint.width() + gap_;
        line_height = std::max(line_height, hint.height());
    }
    return y + line_height + LINE_PAD - rect.y();
}

}  // namespace tk::ui
