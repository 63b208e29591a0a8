#pragma once
// The Command Deck card: Run / Generate and Stop, pinned above the scrolled settings.

#include <QFrame>

class QPushButton;

namespace tk::ui {

class CommandDeckCard : public QFrame {
    Q_OBJECT
  public:
    explicit CommandDeckCard(QWidget* parent = nullptr);

    // Enables Run / Generate and Stop.
    void set_allowed(bool can_start, bool can_stop);
    // While the batch is checked against the service before it starts, Run says so.
    void set_checking(bool checking);

  signals:
    void run_requested();
    void stop_requested();

  private:
    QPushButton* generate_button_ = nullptr;
    QPushButton* stop_button_ = nullptr;
};

}  // namespace tk::ui
