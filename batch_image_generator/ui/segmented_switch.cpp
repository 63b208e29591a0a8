#include "batch_image_generator/ui/segmented_switch.h"

#include <QHBoxLayout>
#include <QPushButton>
#include <QVariant>

#include "batch_image_generator/ui/key_button.h"

namespace tk::ui {
namespace {

QString qt(const std::string& text) {
    return QString::fromStdString(text);
}

}  // namespace

SegmentedSwitch::SegmentedSwitch(const QString& object_name,
                                 const std::vector<std::string>& segments, BoundText& value,
                                 const char* kind, QWidget* parent)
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

}  // namespace tk::ui
