#pragma once
// The window's building blocks: option menus whose choices and value are independent, segmented
// switches, cards, the three button kinds, the two row factories, and the glue that binds
// controls to bound values.

#include <QAbstractButton>
#include <QLayout>
#include <QList>
#include <QMargins>
#include <QPushButton>
#include <QWidget>

#include <functional>
#include <string>
#include <vector>

#include "batch_image_generator/ui/bound_value.h"

class QCheckBox;
class QFrame;
class QGridLayout;
class QLabel;
class QLineEdit;
class QMenu;

namespace tk::ui {

using Choices = std::vector<std::string>;

// A drop-down field. It shows its value even when the value is not among its choices; setting
// new choices never changes the value. Picking a choice from its menu calls `on_pick`.
class OptionMenu : public QWidget {
    Q_OBJECT
  public:
    explicit OptionMenu(QWidget* parent = nullptr);

    void set_choices(Choices choices);
    const Choices& choices() const { return choices_; }
    void set_value(const std::string& value);
    const std::string& value() const { return value_; }
    // The drop-down list; rebuilt whenever the choices change.
    QMenu* menu() const { return menu_; }
    // Opens the drop-down list below the field without waiting for a choice.
    void open_menu();

    std::function<void(const std::string&)> on_pick;

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

  protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void changeEvent(QEvent* event) override;

  private:
    void rebuild_menu();

    Choices choices_;
    std::string value_;
    QMenu* menu_ = nullptr;
    bool hovered_ = false;
};

// A row of exclusive segments bound to a text value: the segment whose text equals the value is
// selected (none when the value matches no segment); clicking a segment writes its text.
class SegmentedSwitch : public QWidget {
    Q_OBJECT
  public:
    // `kind` selects the colours of the selected segment: "provider" or "mode".
    // Each segment button is named `object_name` + "_" + its text.
    SegmentedSwitch(const QString& object_name, const Choices& segments, BoundText& value,
                    const char* kind, QWidget* parent = nullptr);
    // The segment button showing `text`, or null.
    QPushButton* segment(const std::string& text) const;

  private:
    std::vector<QPushButton*> buttons_;
};

// A row of buttons followed by one trailing widget. The buttons keep their own sizes, `gap`
// pixels apart, and continue on a new line when the row is too narrow; the trailing widget
// takes the rest of the last line, or a full line of its own when it does not fit.
class ButtonRowLayout : public QLayout {
  public:
    static constexpr int LINE_PAD = 4;  // above and below every line

    ButtonRowLayout(QWidget* parent, int gap);
    ~ButtonRowLayout() override;

    void addItem(QLayoutItem* item) override;
    int count() const override;
    QLayoutItem* itemAt(int index) const override;
    QLayoutItem* takeAt(int index) override;
    Qt::Orientations expandingDirections() const override { return {}; }
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override { return arrange(QRect(0, 0, width, 0), false); }
    QSize sizeHint() const override;
    QSize minimumSize() const override;
    void setGeometry(const QRect& rect) override;

  private:
    int arrange(const QRect& rect, bool apply) const;

    QList<QLayoutItem*> items_;
    int gap_;
};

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

// A word-wrapping label whose lines break at `wrap_width` pixels at most (narrower when its
// space is narrower).
QLabel* make_wrapped_label(const QString& text, const char* role, int wrap_width,
                           QWidget* parent = nullptr);

// A label with a style role of the style sheet (card_title, caption, ...).
QLabel* make_label(const QString& text, const char* role = nullptr, QWidget* parent = nullptr);

// Adds the card title in row 0, spanning `span` columns.
void add_card_title(QGridLayout* grid, const QString& title, int span = 1);

// Adds the card title (row 0) and, when given, the caption (row 1) spanning `span` columns.
void add_card_heading(QGridLayout* grid, const QString& title, const QString& caption, int span,
                      int caption_bottom = 8);

using Command = std::function<void()>;

// Button options: a fixed height, and a width the button never gets narrower than (it grows
// when its label needs more), when not zero.
struct ButtonOptions {
    int height = 0;
    int width = 0;
};

QPushButton* _make_primary_button(QWidget* parent, const QString& text, Command command,
                                  ButtonOptions options = {});
QPushButton* _make_secondary_button(QWidget* parent, const QString& text, Command command,
                                    ButtonOptions options = {});
QPushButton* _make_soft_button(QWidget* parent, const QString& text, Command command,
                               ButtonOptions options = {});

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

// Binding glue: the control shows the value, and every user edit writes it (an entry on each
// keystroke).
void bind_entry(QLineEdit* entry, BoundText& value);
void bind_option_menu(OptionMenu* menu, BoundText& value);
void bind_check_box(QCheckBox* box, BoundFlag& value);
void bind_label(QLabel* label, BoundText& value);

// Offers `choices` in `menu` and writes `fallback` to `value` when its text is not among them
// (exact comparison).
void offer_choices(OptionMenu* menu, BoundText& value, const Choices& choices,
                   const std::string& fallback);

}  // namespace tk::ui
