#pragma once
// The header card: the logo when there is one, the product texts, and the ENGINE and MODE
// switches.

#include <QFrame>
#include <QPixmap>

#include <optional>

#include "batch_image_generator/ui/bound_value.h"

namespace tk::ui {

class HeaderCard : public QFrame {
    Q_OBJECT
  public:
    // The switches show and edit `provider` and `generation_mode`.
    HeaderCard(const std::optional<QPixmap>& logo, BoundText& provider, BoundText& generation_mode,
               QWidget* parent = nullptr);
};

}  // namespace tk::ui
