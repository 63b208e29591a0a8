#pragma once
// The Korva Notes card: the title and body of the notes for the current settings.

#include <QFrame>

#include "batch_image_generator/ui/bound_value.h"

namespace tk::ui {

class ModelNotesCard : public QFrame {
    Q_OBJECT
  public:
    // Shows `title` and `body` as they change.
    ModelNotesCard(BoundText& title, BoundText& body, QWidget* parent = nullptr);
};

}  // namespace tk::ui
