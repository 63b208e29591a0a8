#pragma once
// Plain-text labels with a style role of the style sheet.

#include <QString>

class QLabel;
class QWidget;

namespace tk::ui {

// A label with a style role of the style sheet (card_title, caption, ...).
QLabel* make_label(const QString& text, const char* role = nullptr, QWidget* parent = nullptr);

// A word-wrapping label whose lines break at `wrap_width` pixels at most (narrower when its
// space is narrower).
QLabel* make_wrapped_label(const QString& text, const char* role, int wrap_width,
                           QWidget* parent = nullptr);

}  // namespace tk::ui
