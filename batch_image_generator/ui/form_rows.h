#pragma once
// The two form rows of the cards' grids: a label beside an option menu or an entry, bound to a
// value.

#include <QString>

#include "batch_image_generator/ui/bound_value.h"
#include "batch_image_generator/ui/option_menu.h"

class QGridLayout;
class QLabel;
class QLineEdit;

namespace tk::ui {

struct OptionRow {
    QLabel* label;
    OptionMenu* menu;
};
struct EntryRow {
    QLabel* label;
    QLineEdit* entry;
};

// Label in column 0 and option menu in column 1 of grid row `row`; the menu edits `value` and
// offers `values` in order.
OptionRow _add_option_row(QGridLayout* parent, int row, const QString& label, BoundText& value,
                          const Choices& values);
// Label in column 0 and single-line entry in column 1, bound to `value`, with a placeholder.
EntryRow _add_entry_row(QGridLayout* parent, int row, const QString& label, BoundText& value,
                        const QString& placeholder);

}  // namespace tk::ui
