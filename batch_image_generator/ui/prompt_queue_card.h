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
    // Sets the box's text; the loaded list is taken to be this text from now on.
    void set_prompt_text(const QString& text);
    // The box's text is that of the loaded list from now on (a load from the box succeeded).
    void mark_loaded();
    // True when the box was edited since it last showed the loaded list.
    bool differs_from_loaded() const;

  signals:
    void load_text_requested();
    void upload_requested();
    // One local file was dropped on the text box (other drops insert their text as usual).
    void file_dropped(const QString& path);
    void open_default_requested();
    void reload_requested();

  private:
    QPlainTextEdit* prompt_textbox_ = nullptr;
    QString loaded_text_;
};

}  // namespace tk::ui
