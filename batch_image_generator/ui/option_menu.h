#pragma once
// A drop-down field whose choices and value are independent.

#include <QString>
#include <QWidget>

#include <string>
#include <vector>

class QMenu;

namespace tk::ui {

using Choices = std::vector<std::string>;

// It shows its value even when the value is not among its choices; setting new choices never
// changes the value. Picking a choice from its menu emits `picked`; the value stays as it is
// until it is set.
class OptionMenu : public QWidget {
    Q_OBJECT
  public:
    explicit OptionMenu(QWidget* parent = nullptr);

    void set_choices(Choices choices);
    const Choices& choices() const { return choices_; }
    void set_value(const std::string& value);
    const std::string& value() const { return value_; }
    // The drop-down list; rebuilt whenever the choices change.
    QMenu* menu() const { return menu_; }
    // Opens the drop-down list below the field without waiting for a choice.
    void open_menu();

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

  signals:
    // A choice was picked from the drop-down list.
    void picked(const QString& choice);

  protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void changeEvent(QEvent* event) override;

  private:
    void rebuild_menu();

    Choices choices_;
    std::string value_;
    QMenu* menu_ = nullptr;
    bool hovered_ = false;
};

}  // namespace tk::ui
