#pragma once
// A keyboard push button with a least width.

#include "batch_image_generator/ui/key_button.h"

namespace tk::ui {

// Never narrower than `min_width`, nor than its label needs.
class KindButton : public KeyButton {
  public:
    KindButton(const QString& text, int min_width, QWidget* parent);

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

  private:
    int min_width_;
};

}  // namespace tk::ui
