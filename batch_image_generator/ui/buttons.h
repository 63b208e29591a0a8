#pragma once
// The three button kinds of the style sheet: primary, secondary and soft.

#include <QString>

#include <functional>

class QKeySequence;
class QPushButton;
class QWidget;

namespace tk::ui {

using Command = std::function<void()>;

// Button options: a fixed height, and a width the button never gets narrower than (it grows
// when its label needs more), when not zero.
struct ButtonOptions {
    int height = 0;
    int width = 0;
};

// Each makes a keyboard button (key_button.h) of its kind with a pointing-hand cursor that runs
// `command`, when given, on every click.
QPushButton* _make_primary_button(QWidget* parent, const QString& text, Command command,
                                  ButtonOptions options = {});
QPushButton* _make_secondary_button(QWidget* parent, const QString& text, Command command,
                                    ButtonOptions options = {});
QPushButton* _make_soft_button(QWidget* parent, const QString& text, Command command,
                               ButtonOptions options = {});

// The keys that run and stop a batch anywhere in the window, and the tool tips of the buttons
// they stand for, which name them (in the platform's own words: "Ctrl+Return", "Esc").
QKeySequence run_keys();
QKeySequence stop_keys();
QString run_button_tooltip();
QString stop_button_tooltip();

}  // namespace tk::ui
