#pragma once
// Cards and their grids: rounded frames with a grid layout, widgets placed in grid cells with
// spacing around them, and the card title and caption rows.

#include <QMargins>
#include <QString>
#include <Qt>

class QFrame;
class QGridLayout;
class QWidget;

namespace tk::ui {

// Pixel spacing around a placed widget: left, right / above, below.
struct Pad {
    int left = 0;
    int right = 0;
    int top = 0;
    int bottom = 0;
    QMargins margins() const { return {left, top, right, bottom}; }
};

// Places `widget` in grid cell (row, column) of `grid` with spacing around it. With an
// alignment the widget keeps its own size at that side; without one it fills the cell.
void place(QGridLayout* grid, QWidget* widget, int row, int column, Pad pad,
           Qt::Alignment alignment = {}, int row_span = 1, int column_span = 1);

// A rounded card: `kind` is "plain" (fill card), "header" (card_deep), "notes" (card_alt) or
// "table" (log_bg). Returns the card; its grid layout is card->layout().
QFrame* make_card(const char* kind, const QString& object_name, QWidget* parent = nullptr);
// Gives `card` (a card class under construction) the look of `kind`, its object name and an
// empty grid layout, which it returns.
QGridLayout* setup_card(QFrame* card, const char* kind, const QString& object_name);
QGridLayout* card_grid(QFrame* card);

// Adds the card title in row 0, spanning `span` columns.
void add_card_title(QGridLayout* grid, const QString& title, int span = 1);

// Adds the card title (row 0) and, when given, the caption (row 1) spanning `span` columns.
void add_card_heading(QGridLayout* grid, const QString& title, const QString& caption, int span,
                      int caption_bottom = 8);

}  // namespace tk::ui
