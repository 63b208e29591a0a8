#include "batch_image_generator/ui/right_column.h"

#include <QApplication>
#include <QEvent>
#include <QFrame>
#include <QLayout>
#include <QScrollBar>

#include <algorithm>

namespace tk::ui {

RightColumn::RightColumn(QWidget* parent) : QScrollArea(parent) {
    setObjectName(QStringLiteral("right_column"));
    setWidgetResizable(true);
    setFrameShape(QFrame::NoFrame);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // Always shown, so the pinned cards above line up with the scrolled ones.
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    // Tab goes from control to control; the scroll area itself shows nothing to focus.
    setFocusPolicy(Qt::NoFocus);
    connect(qApp, &QApplication::focusChanged, this, [this](QWidget*, QWidget* now) {
        if (now != nullptr && widget() != nullptr && widget()->isAncestorOf(now)) {
            // The whole control (ensureWidgetVisible would settle for an entry's cursor).
            const QRect area(now->mapTo(widget(), QPoint(0, 0)), now->size());
            ensureVisible(area.center().x(), area.center().y(), area.width() / 2 + 8,
                          area.height() / 2 + 12);
        }
    });
}

QSize RightColumn::minimumSizeHint() const {
    const QWidget* content = widget();
    int content_width = 0;
    if (content != nullptr) {
        content_width = content->minimumSizeHint().width();
        const QMargins margins = content->layout()->contentsMargins();
        for (const QFrame* card :
             content->findChildren<QFrame*>(QString(), Qt::FindDirectChildrenOnly)) {
            content_width = std::max(
                content_width, card->minimumSizeHint().width() + margins.left() + margins.right());
        }
    }
    return {content_width + verticalScrollBar()->sizeHint().width() + 2 * frameWidth(), 120};
}

bool RightColumn::eventFilter(QObject* watched, QEvent* event) {
    if (watched == widget() && event->type() == QEvent::LayoutRequest) {
        updateGeometry();
    }
    return QScrollArea::eventFilter(watched, event);
}

}  // namespace tk::ui
