#include "batch_image_generator/ui/output_dock_card.h"

#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

#include "batch_image_generator/ui/bindings.h"
#include "batch_image_generator/ui/buttons.h"
#include "batch_image_generator/ui/card_layout.h"
#include "batch_image_generator/ui/labels.h"

namespace tk::ui {

OutputDockCard::OutputDockCard(BoundText& output_folder, QWidget* parent) : QFrame(parent) {
    QGridLayout* grid = setup_card(this, "plain", QStringLiteral("output_dock_card"));
    grid->setColumnStretch(1, 1);
    add_card_heading(
        grid, QStringLiteral("Output Dock"),
        QStringLiteral("Where files land on disk. Category folders still nest inside this root."),
        3, 8);
    place(grid, make_label(QStringLiteral("Folder")), 2, 0, {14, 14, 0, 10},
          Qt::AlignLeft | Qt::AlignVCenter);
    auto* folder = new QLineEdit(this);
    folder->setObjectName(QStringLiteral("output_folder_entry"));
    bind_entry(folder, output_folder);
    place(grid, folder, 2, 1, {0, 14, 0, 10});
    QPushButton* browse = _make_secondary_button(this, QStringLiteral("Browse"),
                                                 [this] { emit browse_requested(); }, {0, 94});
    browse->setObjectName(QStringLiteral("browse_button"));
    place(grid, browse, 2, 2, {0, 14, 0, 10});
    QPushButton* open = _make_soft_button(this, QStringLiteral("Open Folder"),
                                          [this] { emit open_folder_requested(); }, {0, 94});
    open->setObjectName(QStringLiteral("open_folder_button"));
    place(grid, open, 3, 2, {0, 14, 0, 14});
}

}  // namespace tk::ui
