#include "batch_image_generator/ui/bindings.h"

#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QString>

#include <algorithm>

namespace tk::ui {
namespace {

QString qt(const std::string& text) {
    return QString::fromStdString(text);
}

}  // namespace

void bind_entry(QLineEdit* entry, BoundText& value) {
    QObject::connect(entry, &QLineEdit::textEdited, entry,
                     [&value](const QString& text) { value.set(text.toStdString()); });
    value.add_view([entry](const std::string& text) {
        const QString shown = qt(text);
        if (entry->text() != shown) {
            entry->setText(shown);
        }
    });
}

void bind_option_menu(OptionMenu* menu, BoundText& value) {
    QObject::connect(menu, &OptionMenu::picked, menu,
                     [&value](const QString& choice) { value.set(choice.toStdString()); });
    value.add_view([menu](const std::string& text) { menu->set_value(text); });
}

void bind_check_box(QCheckBox* box, BoundFlag& value) {
    QObject::connect(box, &QCheckBox::clicked, box, [&value](bool checked) { value.set(checked); });
    value.add_view([box](const bool& checked) { box->setChecked(checked); });
}

void bind_label(QLabel* label, BoundText& value) {
    value.add_view([label](const std::string& text) { label->setText(qt(text)); });
}

void offer_choices(OptionMenu* menu, BoundText& value, const Choices& choices,
                   const std::string& fallback) {
    menu->set_choices(choices);
    if (std::find(choices.begin(), choices.end(), value.get()) == choices.end()) {
        value.set(fallback);
    }
}

}  // namespace tk::ui
