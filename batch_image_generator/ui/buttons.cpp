#include "batch_image_generator/ui/buttons.h"

#include <QKeySequence>
#include <QPushButton>
#include <QVariant>

#include <utility>

#include "batch_image_generator/ui/kind_button.h"

namespace tk::ui {
namespace {

QPushButton* make_button(const char* kind, QWidget* parent, const QString& text, Command command,
                         ButtonOptions options) {
    auto* button = new KindButton(text, options.width, parent);
    button->setProperty("kind", kind);
    button->setCursor(Qt::PointingHandCursor);
    if (options.height > 0) {
        button->setFixedHeight(options.height);
    }
    if (command) {
        QObject::connect(button, &QPushButton::clicked, button,
                         [command = std::move(command)] { command(); });
    }
    return button;
}

}  // namespace

QPushButton* _make_primary_button(QWidget* parent, const QString& text, Command command,
                                  ButtonOptions options) {
    return make_button("primary", parent, text, std::move(command), options);
}

QPushButton* _make_secondary_button(QWidget* parent, const QString& text, Command command,
                                    ButtonOptions options) {
    return make_button("secondary", parent, text, std::move(command), options);
}

QPushButton* _make_soft_button(QWidget* parent, const QString& text, Command command,
                               ButtonOptions options) {
    return make_button("soft", parent, text, std::move(command), options);
}

QKeySequence run_keys() {
    return QKeySequence(Qt::CTRL | Qt::Key_Return);
}

QKeySequence stop_keys() {
    return QKeySequence(Qt::Key_Escape);
}

QString run_button_tooltip() {
    return QStringLiteral("Run the loaded prompts (%1; an edited prompt box is loaded first)")
        .arg(run_keys().toString(QKeySequence::NativeText));
}

QString stop_button_tooltip() {
    return QStringLiteral("Stop at the next safe checkpoint (%1)")
        .arg(stop_keys().toString(QKeySequence::NativeText));
}

}  // namespace tk::ui
