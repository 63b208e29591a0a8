#pragma once
// Binding glue: the control shows the value, and every user edit writes it (an entry on each
// keystroke).

#include <string>

#include "batch_image_generator/ui/bound_value.h"
#include "batch_image_generator/ui/option_menu.h"

class QCheckBox;
class QLabel;
class QLineEdit;

namespace tk::ui {

void bind_entry(QLineEdit* entry, BoundText& value);
// A choice picked from the menu's list is written to the value.
void bind_option_menu(OptionMenu* menu, BoundText& value);
void bind_check_box(QCheckBox* box, BoundFlag& value);
// Shows the value only; a label has no edits.
void bind_label(QLabel* label, BoundText& value);

// Offers `choices` in `menu` and writes `fallback` to `value` when its text is not among them
// (exact comparison).
void offer_choices(OptionMenu* menu, BoundText& value, const Choices& choices,
                   const std::string& fallback);

}  // namespace tk::ui
