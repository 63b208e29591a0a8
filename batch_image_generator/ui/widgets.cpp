#include "batch_image_generator/ui/widgets.h"

#include <QCheckBox>
#include <QFontMetrics>
#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QVariant>

#include <algorithm>

#include "batch_image_generator/ui/theme.h"

namespace tk::ui {
namespace {

constexpr int MENU_HEIGHT = 32;
constexpr int MENU_RADIUS = 6;
constexpr int ARROW_WIDTH = 28;
constexpr int TEXT_INSET = 10;
constexpr int MAX_FULL_TEXT_WIDTH = 200;

QString qt(const std::string& text) {
    return QString::fromStdString(text);
}

QColor mixed(const QColor& a, const QColor& b, double fraction) {
    return QColor::fromRgbF(a.redF() * fraction + b.redF() * (1 - fraction),
                            a.greenF() * fraction + b.greenF() * (1 - fraction),
                            a.blueF() * fraction + b.blueF() * (1 - fraction));
}

// A push button for the keyboard: Tab reaches it (a mouse click does not move the focus, so
// the focus ring shows only where the keyboard is), and Return or Enter presses it like Space.
class KeyButton : public QPushButton {
  public:
    KeyButton(const QString& text, QWidget* parent) : QPushButton(text, parent) {
        setFocusPolicy(Qt::TabFocus);
    }

  protected:
    void keyPressEvent(QKeyEvent* event) override {
        if ((event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) &&
            event->modifiers() == Qt::NoModifier) {
            click();
            event->accept();
            return;
        }
        QPushButton::keyPressEvent(event);
    }
};

// A button that is never narrower than `min_width`, nor than its label needs.
class KindButton : public KeyButton {
  public:
    KindButton(const QString& text, int min_width, QWidget* parent)
        : KeyButton(text, parent), min_width_(min_width) {}
    QSize sizeHint() const override {
        const QSize hint = QPushButton::sizeHint();
        return {std::max(hint.width(), min_width_), hint.height()};
    }
    QSize minimumSizeHint() const override { return sizeHint(); }

  private:
    int min_width_;
};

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

class WrapLabel : public QLabel {
  public:
    WrapLabel(const QString& text, int wrap_width, QWidget* parent)
        : QLabel(text, parent), wrap_width_(wrap_width) {
        setTextFormat(Qt::PlainText);
        setWordWrap(true);
        setMaximumWidth(wrap_width + contentsMargins().left() + contentsMargins().right());
        setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Minimum);
    }
    QSize sizeHint() const override {
        int widest = 0;
        for (const QString& line : text().split(QLatin1Char('\n'))) {
            widest = std::max(widest, fontMetrics().horizontalAdvance(line));
        }
        const int width = std::min(wrap_width_, widest + 2);
        return {width, heightForWidth(width)};
    }
    QSize minimumSizeHint() const override {
        return {std::min(wrap_width_, 120), QLabel::minimumSizeHint().height()};
    }
    // Lines never get longer than the wrap width, also when the label is given more room.
    int heightForWidth(int width) const override {
        return QLabel::heightForWidth(std::min(width, wrap_width_));
    }

  private:
    int wrap_width_;
};

}  // namespace

QLabel* make_wrapped_label(const QString& text, const char* role, int wrap_width, QWidget* parent) {
    auto* label = new WrapLabel(text, wrap_width, parent);
    if (role != nullptr) {
        label->setProperty("role", role);
    }
    return label;
}

// ---- OptionMenu ----

OptionMenu::OptionMenu(QWidget* parent) : QWidget(parent), menu_(new QMenu(this)) {
    setFocusPolicy(Qt::TabFocus);
    setCursor(Qt::PointingHandCursor);
    setAttribute(Qt::WA_Hover);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

void OptionMenu::set_choices(Choices choices) {
    choices_ = std::move(choices);
    rebuild_menu();
    updateGeometry();
}

void OptionMenu::set_value(const std::string& value) {
    if (value_ == value) {
        return;
    }
    value_ = value;
    updateGeometry();
    update();
}

void OptionMenu::rebuild_menu() {
    menu_->clear();
    for (const std::string& choice : choices_) {
        QAction* action = menu_->addAction(qt(choice));
        connect(action, &QAction::triggered, this, [this, choice] {
            if (on_pick) {
                on_pick(choice);
            }
        });
    }
}

void OptionMenu::open_menu() {
    if (!isEnabled() || choices_.empty()) {
        return;
    }
    menu_->setMinimumWidth(width());
    menu_->popup(mapToGlobal(QPoint(0, height() + 2)));
}

QSize OptionMenu::sizeHint() const {
    const QFontMetrics metrics(font());
    int text_width = metrics.horizontalAdvance(qt(value_));
    for (const std::string& choice : choices_) {
        text_width = std::max(text_width, metrics.horizontalAdvance(qt(choice)));
    }
    return {std::max(140, text_width + 2 * TEXT_INSET + ARROW_WIDTH), MENU_HEIGHT};
}

// Room for the whole value and every choice, up to a cap for very long names (which are then
// elided).
QSize OptionMenu::minimumSizeHint() const {
    const QFontMetrics metrics(font());
    int text_width = metrics.horizontalAdvance(qt(value_));
    for (const std::string& choice : choices_) {
        text_width = std::max(text_width, metrics.horizontalAdvance(qt(choice)));
    }
    return {std::min(text_width, MAX_FULL_TEXT_WIDTH) + 2 * TEXT_INSET + ARROW_WIDTH, MENU_HEIGHT};
}

void OptionMenu::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF box = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    const QColor field = palette_color(PALETTE.card_alt);
    const QColor arrow_fill = palette_color(hovered_ ? PALETTE.accent_hover : PALETTE.accent);
    const bool enabled = isEnabled();

    QPainterPath outline;
    outline.addRoundedRect(box, MENU_RADIUS, MENU_RADIUS);
    painter.fillPath(outline, field);

    // Arrow button: the right end of the field, rounded on its outer side only.
    painter.save();
    painter.setClipPath(outline);
    const QRectF arrow_box(box.right() - ARROW_WIDTH, box.top(), ARROW_WIDTH, box.height());
    painter.fillRect(arrow_box, enabled ? arrow_fill : mixed(arrow_fill, field, 0.3));
    painter.restore();

    QPen chevron(palette_color(enabled ? PALETTE.app_bg : PALETTE.card_alt), 2.0);
    chevron.setCapStyle(Qt::RoundCap);
    chevron.setJoinStyle(Qt::RoundJoin);
    painter.setPen(chevron);
    const QPointF centre = arrow_box.center();
    painter.drawPolyline(QPolygonF(
        {centre + QPointF(-4.5, -2), centre + QPointF(0, 2.5), centre + QPointF(4.5, -2)}));

    painter.setPen(palette_color(enabled ? PALETTE.ink : PALETTE.muted));
    const QRect text_box = rect().adjusted(TEXT_INSET, 0, -(ARROW_WIDTH + TEXT_INSET / 2), 0);
    painter.drawText(text_box, Qt::AlignVCenter | Qt::AlignLeft,
                     fontMetrics().elidedText(qt(value_), Qt::ElideRight, text_box.width()));
    if (hasFocus()) {
        // The focus ring of the theme (see the style sheet's :focus rules).
        QPainterPath ring;
        ring.addRoundedRect(QRectF(rect()).adjusted(1, 1, -1, -1), MENU_RADIUS, MENU_RADIUS);
        painter.setPen(QPen(palette_color(PALETTE.accent_hover), 2));
        painter.setBrush(Qt::NoBrush);
        painter.drawPath(ring);
    }
}

void OptionMenu::mousePressEvent(QMouseEvent* event) {
    if (event->button() == Qt::LeftButton) {
        open_menu();
        event->accept();
        return;
    }
    QWidget::mousePressEvent(event);
}

void OptionMenu::keyPressEvent(QKeyEvent* event) {
    switch (event->key()) {
        case Qt::Key_Space:
        case Qt::Key_Return:
        case Qt::Key_Enter:
        case Qt::Key_Down:
            open_menu();
            event->accept();
            return;
        default:
            QWidget::keyPressEvent(event);
    }
}

void OptionMenu::enterEvent(QEnterEvent* event) {
    hovered_ = true;
    update();
    QWidget::enterEvent(event);
}

void OptionMenu::leaveEvent(QEvent* event) {
    hovered_ = false;
    update();
    QWidget::leaveEvent(event);
}

void OptionMenu::changeEvent(QEvent* event) {
    if (event->type() == QEvent::EnabledChange) {
        update();
    }
    QWidget::changeEvent(event);
}

// ---- SegmentedSwitch ----

SegmentedSwitch::SegmentedSwitch(const QString& object_name, const Choices& segments,
                                 BoundText& value, const char* kind, QWidget* parent)
    : QWidget(parent) {
    setObjectName(object_name);
    setProperty("segmented", true);
    setAttribute(Qt::WA_StyledBackground);
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(2, 2, 2, 2);
    row->setSpacing(2);
    for (std::size_t i = 0; i < segments.size(); ++i) {
        const std::string text = segments[i];
        auto* button = new KeyButton(qt(text), this);
        button->setObjectName(objectName() + "_" + qt(text));
        button->setCheckable(true);
        button->setCursor(Qt::PointingHandCursor);
        button->setProperty("segment", kind);
        if (i == 0) {
            button->setProperty("edge", "first");
        } else if (i + 1 == segments.size()) {
            button->setProperty("edge", "last");
        }
        button->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
        connect(button, &QPushButton::clicked, this, [&value, text] { value.set(text); });
        row->addWidget(button);
        buttons_.push_back(button);
    }
    value.add_view([this](const std::string& current) {
        for (QPushButton* button : buttons_) {
            button->setChecked(button->text().toStdString() == current);
        }
    });
}

QPushButton* SegmentedSwitch::segment(const std::string& text) const {
    for (QPushButton* button : buttons_) {
        if (button->text().toStdString() == text) {
            return button;
        }
    }
    return nullptr;
}

// ---- ButtonRowLayout ----

ButtonRowLayout::ButtonRowLayout(QWidget* parent, int gap) : QLayout(parent), gap_(gap) {
    setContentsMargins(0, 0, 0, 0);
}

ButtonRowLayout::~ButtonRowLayout() {
    while (QLayoutItem* item = takeAt(0)) {
        delete item;
    }
}

void ButtonRowLayout::addItem(QLayoutItem* item) {
    items_.append(item);
}
int ButtonRowLayout::count() const {
    return static_cast<int>(items_.size());
}
QLayoutItem* ButtonRowLayout::itemAt(int index) const {
    return items_.value(index);
}
QLayoutItem* ButtonRowLayout::takeAt(int index) {
    return index >= 0 && index < items_.size() ? items_.takeAt(index) : nullptr;
}

QSize ButtonRowLayout::sizeHint() const {
    int width = 0;
    int height = 0;
    for (QLayoutItem* item : items_) {
        if (item->isEmpty()) {
            continue;
        }
        width += (width > 0 ? gap_ : 0) + item->sizeHint().width();
        height = std::max(height, item->sizeHint().height());
    }
    return {width, height + 2 * LINE_PAD};
}

QSize ButtonRowLayout::minimumSize() const {
    int width = 0;
    for (QLayoutItem* item : items_) {
        if (!item->isEmpty()) {
            width = std::max(width, item->minimumSize().width());
        }
    }
    return {width, heightForWidth(width)};
}

void ButtonRowLayout::setGeometry(const QRect& rect) {
    QLayout::setGeometry(rect);
    arrange(rect, true);
}

int ButtonRowLayout::arrange(const QRect& rect, bool apply) const {
    const int left = rect.x();
    const int right = rect.x() + rect.width();
    int x = left;
    int y = rect.y() + LINE_PAD;
    int line_height = 0;
    QList<QLayoutItem*> visible;
    for (QLayoutItem* item : items_) {
        if (!item->isEmpty()) {
            visible.append(item);
        }
    }
    for (qsizetype i = 0; i < visible.size(); ++i) {
        QLayoutItem* item = visible[i];
        const QSize hint = item->sizeHint();
        const bool trailing = i + 1 == visible.size() && visible.size() > 1;
        if (trailing) {
            // The last item takes the rest of the line, or a line of its own when too narrow.
            if (x > left && right - x < hint.width()) {
                x = left;
                y += line_height + 2 * LINE_PAD;
                line_height = 0;
            }
            line_height = std::max(line_height, hint.height());
            if (apply) {
                item->setGeometry(QRect(x, y, std::max(0, right - x), line_height));
            }
            break;
        }
        if (x > left && x + hint.width() > right) {
            x = left;
            y += line_height + 2 * LINE_PAD;
            line_height = 0;
        }
        if (apply) {
            item->setGeometry(QRect(QPoint(x, y), hint));
        }
        x += hint.width() + gap_;
        line_height = std::max(line_height, hint.height());
    }
    return y + line_height + LINE_PAD - rect.y();
}

// ---- layout helpers ----

void place(QGridLayout* grid, QWidget* widget, int row, int column, Pad pad,
           Qt::Alignment alignment, int row_span, int column_span) {
    auto* box = new QHBoxLayout();
    box->setContentsMargins(pad.margins());
    box->setSpacing(0);
    if (alignment) {
        box->addWidget(widget, 0, alignment);
    } else {
        box->addWidget(widget);
    }
    grid->addLayout(box, row, column, row_span, column_span);
}

QGridLayout* setup_card(QFrame* card, const char* kind, const QString& object_name) {
    card->setObjectName(object_name);
    card->setProperty("card", kind);
    auto* grid = new QGridLayout(card);
    grid->setContentsMargins(0, 0, 0, 0);
    grid->setSpacing(0);
    return grid;
}

QFrame* make_card(const char* kind, const QString& object_name, QWidget* parent) {
    auto* card = new QFrame(parent);
    setup_card(card, kind, object_name);
    return card;
}

QGridLayout* card_grid(QFrame* card) {
    return static_cast<QGridLayout*>(card->layout());
}

QLabel* make_label(const QString& text, const char* role, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    label->setTextFormat(Qt::PlainText);
    if (role != nullptr) {
        label->setProperty("role", role);
    }
    return label;
}

void add_card_title(QGridLayout* grid, const QString& title, int span) {
    place(grid, make_label(title, "card_title"), 0, 0, {14, 14, 12, 4}, Qt::AlignLeft, 1, span);
}

void add_card_heading(QGridLayout* grid, const QString& title, const QString& caption, int span,
                      int caption_bottom) {
    add_card_title(grid, title, span);
    if (!caption.isEmpty()) {
        QLabel* label = make_label(caption, "caption");
        label->setWordWrap(true);
        place(grid, label, 1, 0, {14, 14, 0, caption_bottom}, {}, 1, span);
    }
}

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
    bind_entry(entry, value);
    place(parent, caption, row, 0, {14, 14, 8, 8}, Qt::AlignLeft | Qt::AlignVCenter);
    place(parent, entry, row, 1, {14, 14, 8, 8});
    return {caption, entry};
}

// ---- binding glue ----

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
    menu->on_pick = [&value](const std::string& choice) { value.set(choice); };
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
