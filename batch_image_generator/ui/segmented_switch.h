#pragma once
// A row of exclusive segments bound to a text value.

#include <QString>
#include <QWidget>

#include <string>
#include <vector>

#include "batch_image_generator/ui/bound_value.h"

class QPushButton;

namespace tk::ui {

// The segment whose text equals the value is selected (none when the value matches no segment);
// clicking a segment writes its text.
class SegmentedSwitch : public QWidget {
    Q_OBJECT
  public:
    // `kind` selects the colours of the selected segment: "provider" or "mode".
    // Each segment button is named `object_name` + "_" + its text.
    SegmentedSwitch(const QString& object_name, const std::vector<std::string>& segments,
                    BoundText& value, const char* kind, QWidget* parent = nullptr);
    // The segment button showing `text`, or null.
    QPushButton* segment(const std::string& text) const;

  private:
    std::vector<QPushButton*> buttons_;
};

}  // namespace tk::ui
