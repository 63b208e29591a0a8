#pragma once
// The Prompt Queue card: the prompt text box, the four loading buttons and the source line.

#include <QFrame>
#include <QString>

#include "batch_image_generator/ui/bound_value.h"

class QPlainTextEdit;

namespace tk::ui {

class PromptQueueCard : public QFrame {
    Q_OBJECT
  public:
    // The source line shows `source`.
    explicit PromptQueueCard(BoundText& source, QWidget* parent = nullptr);

    QString prompt_text() const;
    void set_prompt_text(const QString& text);

  signals:
    void load_text_requested();
    void upload_requested();
    // One local file was dropped on the text box (other drops insert their text as usual).
    void file_dropped(const QString& path);
    void open_default_requested();
    void reload_requested();

  private:
    QPlainTextEdit* prompt_textbox_ = nullptr;
};

}  // namespace tk::ui
