#pragma once
// A layout for a row of buttons and one trailing widget that wraps onto new lines.

#include <QLayout>
#include <QList>

namespace tk::ui {

// The buttons keep their own sizes, `gap` pixels apart, and continue on a new line when the row
// is too narrow; the trailing widget takes the rest of the last line, or a full line of its own
// when it does not fit.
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

}  // namespace tk::ui
