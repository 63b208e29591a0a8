#pragma once
// A push button for the keyboard.

#include <QPushButton>

class QKeyEvent;

namespace tk::ui {

// Tab reaches it (a mouse click does not move the focus, so the focus ring shows only where the
// keyboard is), and Return or Enter presses it like Space.
class KeyButton : public QPushButton {
  public:
    KeyButton(const QString& text, QWidget* parent);

  protected:
    void keyPressEvent(QKeyEvent* event) override;
};

}  // namespace tk::ui
