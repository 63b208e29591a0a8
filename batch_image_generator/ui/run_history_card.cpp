#include "batch_image_generator/ui/run_history_card.h"

#include <QGridLayout>
#include <QLabel>
#include <QPlainTextEdit>
#include <QScrollBar>
#include <QTextCursor>

#include "batch_image_generator/ui/card_layout.h"

namespace tk::ui {

RunHistoryCard::RunHistoryCard(QWidget* parent) : QFrame(parent) {
    QGridLayout* grid = setup_card(this, "plain", QStringLiteral("log_card"));
    grid->setColumnStretch(0, 1);
    grid->setRowStretch(2, 1);
    add_card_heading(
        grid, QStringLiteral("Run History"),
        QStringLiteral(
            "Timestamps, retries, saves, failures, and live OpenAI or local job updates."),
        1);
    log_textbox_ = new QPlainTextEdit(this);
    log_textbox_->setObjectName(QStringLiteral("log_textbox"));
    log_textbox_->setReadOnly(true);
    log_textbox_->setTabChangesFocus(true);
    log_textbox_->setUndoRedoEnabled(false);
    log_textbox_->setMinimumHeight(60);
    // The Run History takes the height left over; it asks for none of its own, so the right
    // column above keeps room for the pinned run cards.
    log_textbox_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Ignored);
    place(grid, log_textbox_, 2, 0, {14, 14, 0, 14});
}

void RunHistoryCard::append_line(const QString& line) {
    QTextCursor cursor(log_textbox_->document());
    cursor.movePosition(QTextCursor::End);
    cursor.insertText(line);
    QScrollBar* bar = log_textbox_->verticalScrollBar();
    bar->setValue(bar->maximum());
}

void RunHistoryCard::set_text(const QString& text) {
    log_textbox_->setPlainText(text);
}

}  // namespace tk::ui
