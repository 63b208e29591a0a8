#include "batch_image_generator/ui/pinned_area.h"

namespace tk::ui {

PinnedArea::PinnedArea(QWidget* parent) : QScrollArea(parent) {
    setObjectName(QStringLiteral("run_strip_area"));
    setWidgetResizable(true);
    setFrameShape(QFrame::NoFrame);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    setFocusPolicy(Qt::NoFocus);
}

QSize PinnedArea::sizeHint() const {
    return widget() == nullptr ? QScrollArea::sizeHint() : widget()->sizeHint();
}

QSize PinnedArea::minimumSizeHint() const {
    return {widget() == nullptr ? 0 : widget()->minimumSizeHint().width(), 60};
}

}  // namespace tk::ui
