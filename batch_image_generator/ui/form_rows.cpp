#include "batch_image_generator/ui/form_rows.h"

#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>

#include "batch_image_generator/ui/bindings.h"
#include "batch_image_generator/ui/card_layout.h"
#include "batch_image_generator/ui/labels.h"

namespace tk::ui {

OptionRow _add_option_row(QGridLayout* parent, int row, const QString& label, BoundText& value,
                          const Choices& values) {
    QLabel* caption = make_label(label);
    auto* menu = new OptionMenu();
    menu->set_choices(values);
    bind_option_menu(menu, value);
    place(parent, caption, row, 0, {14, 14, 8, 8}, Qt::AlignLeft | Qt::AlignVCenter);
    place(parent, menu, row, 1, {14, 14, 8, 8});
    return {caption, menu};
}

EntryRow _add_entry_row(QGridLayout* parent, int row, const QString& label, BoundText& value,
                        const QString& placeholder) {
    QLabel* caption = make_label(label);
    auto* entry = new QLineEdit();
    entry->setPlaceholderText(placeholder);
    // A narrow entry cuts its hint off; the tooltip has it whole (a caller may set its own).
    entry->setToolTip(placeholder);
    bind_entry(entry, value);
    place(parent, caption, row, 0, {14, 14, 8, 8}, Qt::AlignLeft | Qt::AlignVCenter);
    place(parent, entry, row, 1, {14, 14, 8, 8});
    return {caption, entry};
}

}  // namespace tk::ui
