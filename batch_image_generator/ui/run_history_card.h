#pragma once
// The Run History card: the read-only log of the window, one line per message.

#include <QFrame>
#include <QString>

class QPlainTextEdit;

namespace tk::ui {

class RunHistoryCard : public QFrame {
    Q_OBJECT
  public:
    explicit RunHistoryCard(QWidget* parent = nullptr);

    // Adds `line` (ending in a line break) at the end and scrolls down to it.
    void append_line(const QString& line);
    // Replaces the whole log.
    void set_text(const QString& text);

  private:
    QPlainTextEdit* log_textbox_ = nullptr;
};

}  // namespace tk::ui
