#include "batch_image_generator/ui/command_deck_card.h"

#include <QGridLayout>
#include <QPushButton>

#include "batch_image_generator/ui/buttons.h"
#include "batch_image_generator/ui/card_layout.h"

namespace tk::ui {

CommandDeckCard::CommandDeckCard(QWidget* parent) : QFrame(parent) {
    QGridLayout* grid = setup_card(this, "plain", QStringLiteral("command_deck_card"));
    grid->setColumnStretch(0, 1);
    grid->setColumnStretch(1, 1);
    add_card_heading(
        grid, QStringLiteral("Command Deck"),
        QStringLiteral(
            "Run the current queue or stop safely after the current request checkpoint."),
        2, 8);
    generate_button_ = _make_primary_button(this, QStringLiteral("Run / Generate"),
                                            [this] { emit run_requested(); }, {42, 0});
    generate_button_->setObjectName(QStringLiteral("quick_generate_button"));
    generate_button_->setToolTip(run_button_tooltip());
    place(grid, generate_button_, 2, 0, {14, 7, 0, 14});
    stop_button_ = _make_secondary_button(this, QStringLiteral("Stop"),
                                          [this] { emit stop_requested(); }, {42, 0});
    stop_button_->setObjectName(QStringLiteral("quick_stop_button"));
    stop_button_->setToolTip(stop_button_tooltip());
    place(grid, stop_button_, 2, 1, {7, 14, 0, 14});
}

void CommandDeckCard::set_allowed(bool can_start, bool can_stop) {
    generate_button_->setEnabled(can_start);
    stop_button_->setEnabled(can_stop);
}

void CommandDeckCard::set_checking(bool checking) {
    generate_button_->setText(checking ? QStringLiteral("Checking\u2026")
                                       : QStringLiteral("Run / Generate"));
}

}  // namespace tk::ui
