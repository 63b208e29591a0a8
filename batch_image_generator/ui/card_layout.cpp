#include "batch_image_generator/ui/card_layout.h"

#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QVariant>

#include "batch_image_generator/ui/labels.h"

namespace tk::ui {

void place(QGridLayout* grid, QWidget* widget, int row, int column, Pad pad,
           Qt::Alignment alignment, int row_span, int column_span) {
    auto* box = new QHBoxLayout();
    box->setContentsMargins(pad.margins());
    box->setSpacing(0);
    if (alignment) {
        box->addWidget(widget, 0, alignment);
    } else {
        box->addWidget(widget);
    }
    grid->addLayout(box, row, column, row_span, column_span);
}

QGridLayout* setup_card(QFrame* card, const char* kind, const QString& object_name) {
    card->setObjectName(object_name);
    card->setProperty("card", kind);
    auto* grid = new QGridLayout(card);
    grid->setContentsMargins(0, 0, 0, 0);
    grid->setSpacing(0);
    return grid;
}

QFrame* make_card(const char* kind, const QString& object_name, QWidget* parent) {
    auto* card = new QFrame(parent);
    setup_card(card, kind, object_name);
    return card;
}

QGridLayout* card_grid(QFrame* card) {
    return static_cast<QGridLayout*>(card->layout());
}

void add_card_title(QGridLayout* grid, const QString& title, int span) {
    place(grid, make_label(title, "card_title"), 0, 0, {14, 14, 12, 4}, Qt::AlignLeft, 1, span);
}

void add_card_heading(QGridLayout* grid, const QString& title, const QString& caption, int span,
                      int caption_bottom) {
    add_card_title(grid, title, span);
    if (!caption.isEmpty()) {
        QLabel* label = make_label(caption, "caption");
        label->setWordWrap(true);
        place(grid, label, 1, 0, {14, 14, 0, caption_bottom}, {}, 1, span);
    }
}

}  // namespace tk::ui
