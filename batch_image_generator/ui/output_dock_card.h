#pragma once
// The Output Dock card: the output folder entry with Browse and Open Folder.

#include <QFrame>

#include "batch_image_generator/ui/bound_value.h"

namespace tk::ui {

class OutputDockCard : public QFrame {
    Q_OBJECT
  public:
    // The entry shows and edits `output_folder`.
    explicit OutputDockCard(BoundText& output_folder, QWidget* parent = nullptr);

  signals:
    void browse_requested();
    void open_folder_requested();
};

}  // namespace tk::ui
