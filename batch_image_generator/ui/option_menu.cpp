#include "batch_image_generator/ui/option_menu.h"

#include <QColor>
#include <QEnterEvent>
#include <QFontMetrics>
#include <QKeyEvent>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>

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

}  // namespace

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
        connect(action, &QAction::triggered, this, [this, choice] { emit picked(qt(choice)); });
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

}  // namespace tk::ui
