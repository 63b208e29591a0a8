#pragma once
// A plain-text label that wraps its words at a fixed line width.

#include <QLabel>

namespace tk::ui {

// Lines break at `wrap_width` pixels at most (narrower when the label's space is narrower); the
// label asks for no more width than its longest line needs.
class WrapLabel : public QLabel {
  public:
    WrapLabel(const QString& text, int wrap_width, QWidget* parent);

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;
    // Lines never get longer than the wrap width, also when the label is given more room.
    int heightForWidth(int width) const override;

  private:
    int wrap_width_;
};

}  // namespace tk::ui
