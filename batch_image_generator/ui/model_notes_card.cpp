#include "batch_image_generator/ui/model_notes_card.h"

#include <QGridLayout>
#include <QLabel>

#include "batch_image_generator/ui/bindings.h"
#include "batch_image_generator/ui/card_layout.h"
#include "batch_image_generator/ui/labels.h"

namespace tk::ui {
namespace {

constexpr int WRAP_WIDTH = 430;

}  // namespace

ModelNotesCard::ModelNotesCard(BoundText& title, BoundText& body, QWidget* parent)
    : QFrame(parent) {
    QGridLayout* grid = setup_card(this, "notes", QStringLiteral("model_notes_card"));
    grid->setColumnStretch(0, 1);
    add_card_title(grid, QStringLiteral("Korva Notes"));
    QLabel* title_label = make_label(QString(), "notes_title");
    title_label->setObjectName(QStringLiteral("model_hint_title_label"));
    bind_label(title_label, title);
    place(grid, title_label, 1, 0, {14, 14, 0, 4}, Qt::AlignLeft);
    QLabel* body_label = make_wrapped_label(QString(), "notes_body", WRAP_WIDTH);
    body_label->setObjectName(QStringLiteral("model_hint_label"));
    bind_label(body_label, body);
    place(grid, body_label, 2, 0, {14, 14, 0, 14}, Qt::AlignLeft);
}

}  // namespace tk::ui
