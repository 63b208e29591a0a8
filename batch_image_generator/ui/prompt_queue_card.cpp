#include "batch_image_generator/ui/prompt_queue_card.h"

#include <QDragEnterEvent>
#include <QDropEvent>
#include <QGridLayout>
#include <QLabel>
#include <QMimeData>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QUrl>

#include <functional>
#include <utility>

#include "batch_image_generator/ui/bindings.h"
#include "batch_image_generator/ui/button_row_layout.h"
#include "batch_image_generator/ui/buttons.h"
#include "batch_image_generator/ui/card_layout.h"
#include "batch_image_generator/ui/labels.h"

namespace tk::ui {
namespace {

// The prompt text box: asks for a given height (and still stretches with its card), and takes
// one dropped local file as a file to load rather than as text.
class PromptTextBox : public QPlainTextEdit {
  public:
    PromptTextBox(int requested_height, std::function<void(const QString&)> file_dropped,
                  QWidget* parent)
        : QPlainTextEdit(parent),
          requested_height_(requested_height),
          file_dropped_(std::move(file_dropped)) {}
    QSize sizeHint() const override { return {400, requested_height_}; }

  protected:
    void dragEnterEvent(QDragEnterEvent* event) override {
        if (dropped_file(event->mimeData()).isEmpty()) {
            QPlainTextEdit::dragEnterEvent(event);
            return;
        }
        event->acceptProposedAction();
    }
    void dragMoveEvent(QDragMoveEvent* event) override {
        if (dropped_file(event->mimeData()).isEmpty()) {
            QPlainTextEdit::dragMoveEvent(event);
            return;
        }
        event->acceptProposedAction();
    }
    void dropEvent(QDropEvent* event) override {
        const QString file = dropped_file(event->mimeData());
        if (file.isEmpty()) {
            QPlainTextEdit::dropEvent(event);
            return;
        }
        event->acceptProposedAction();
        file_dropped_(file);
    }

  private:
    // The path of the one local file that `data` carries, or an empty text.
    static QString dropped_file(const QMimeData* data) {
        if (data == nullptr || !data->hasUrls() || data->urls().size() != 1 ||
            !data->urls().front().isLocalFile()) {
            return {};
        }
        return data->urls().front().toLocalFile();
    }

    int requested_height_;
    std::function<void(const QString&)> file_dropped_;
};

}  // namespace

PromptQueueCard::PromptQueueCard(BoundText& source, QWidget* parent) : QFrame(parent) {
    QGridLayout* grid = setup_card(this, "plain", QStringLiteral("prompt_queue_card"));
    grid->setColumnStretch(0, 1);
    grid->setRowStretch(2, 1);
    add_card_heading(grid, QStringLiteral("Prompt Queue"),
                     QStringLiteral("Paste one prompt per line or load a txt / csv / json list. "
                                    "Blank JSON prompt rows are ignored."),
                     1, 2);

    prompt_textbox_ = new PromptTextBox(
        180, [this](const QString& path) { emit file_dropped(path); }, this);
    // Tab moves on to the buttons and settings; a prompt list has no use for tab characters.
    prompt_textbox_->setTabChangesFocus(true);
    prompt_textbox_->setObjectName(QStringLiteral("prompt_textbox"));
    place(grid, prompt_textbox_, 2, 0, {14, 14, 8, 8});

    auto* buttons = new QWidget(this);
    buttons->setObjectName(QStringLiteral("prompt_button_row"));
    buttons->setProperty("transparent", true);
    // Buttons 16 pixels apart, the first flush left; the source line after them, its text at
    // the right end. On a narrow window the row continues on a second line.
    auto* row = new ButtonRowLayout(buttons, 16);
    const auto add_button = [row](QPushButton* button, const char* object_name) {
        button->setObjectName(QString::fromLatin1(object_name));
        row->addWidget(button);
    };
    add_button(_make_secondary_button(buttons, QStringLiteral("Load From Text"),
                                      [this] { emit load_text_requested(); }),
               "load_text_button");
    add_button(_make_secondary_button(buttons, QStringLiteral("Upload File"),
                                      [this] { emit upload_requested(); }),
               "upload_button");
    add_button(_make_soft_button(buttons, QStringLiteral("Open Default Prompt File"),
                                 [this] { emit open_default_requested(); }),
               "open_prompt_button");
    add_button(_make_soft_button(buttons, QStringLiteral("Reload Current File"),
                                 [this] { emit reload_requested(); }),
               "reload_prompt_button");
    QLabel* source_label = make_label(QString(), "source", buttons);
    source_label->setObjectName(QStringLiteral("source_label"));
    source_label->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    source_label->setContentsMargins(8, 0, 0, 0);
    bind_label(source_label, source);
    row->addWidget(source_label);
    place(grid, buttons, 3, 0, {14, 14, 6, 14});
}

QString PromptQueueCard::prompt_text() const {
    return prompt_textbox_->toPlainText();
}

void PromptQueueCard::set_prompt_text(const QString& text) {
    prompt_textbox_->setPlainText(text);
    mark_loaded();
}

void PromptQueueCard::mark_loaded() {
    loaded_text_ = prompt_textbox_->toPlainText();
}

bool PromptQueueCard::differs_from_loaded() const {
    return prompt_textbox_->toPlainText() != loaded_text_;
}

}  // namespace tk::ui
