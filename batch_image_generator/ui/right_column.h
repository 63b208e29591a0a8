#pragma once
// The right column's scrolled part: the cards below the pinned run cards.

#include <QScrollArea>

namespace tk::ui {

// A vertically scrollable stack that is never narrower than its cards need. A control that
// takes the focus inside it is scrolled into view, whichever way the focus came (Tab, a label's
// mnemonic, a click on a half-hidden control).
class RightColumn : public QScrollArea {
  public:
    explicit RightColumn(QWidget* parent = nullptr);

    // Wide enough for every card, the hidden dock included, so that switching the engine does
    // not move the columns; tall enough to show a few rows of settings.
    QSize minimumSizeHint() const override;

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
};

}  // namespace tk::ui
