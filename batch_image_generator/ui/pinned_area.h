#pragma once
// Where the pinned run cards (Command Deck and Run Telemetry) sit.

#include <QScrollArea>

namespace tk::ui {

// As tall as the cards it holds, and scrolled when the user drags the boundary below it up.
class PinnedArea : public QScrollArea {
  public:
    explicit PinnedArea(QWidget* parent = nullptr);
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;
};

}  // namespace tk::ui
