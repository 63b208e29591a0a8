#include "batch_image_generator/ui/header_card.h"

#include <QGridLayout>
#include <QLabel>

#include "batch_image_generator/generator/planning/option_lists.h"
#include "batch_image_generator/ui/card_layout.h"
#include "batch_image_generator/ui/labels.h"
#include "batch_image_generator/ui/segmented_switch.h"

namespace tk::ui {

HeaderCard::HeaderCard(const std::optional<QPixmap>& logo_image, BoundText& provider,
                       BoundText& generation_mode, QWidget* parent)
    : QFrame(parent) {
    QGridLayout* grid = setup_card(this, "header", QStringLiteral("header_card"));
    grid->setColumnStretch(0, 1);
    grid->setColumnStretch(1, 0);

    auto* title_block = new QWidget(this);
    title_block->setObjectName(QStringLiteral("header_title_block"));
    title_block->setProperty("transparent", true);
    auto* titles = new QGridLayout(title_block);
    titles->setContentsMargins(0, 0, 0, 0);
    titles->setSpacing(0);
    int text_column = 0;
    if (logo_image) {
        auto* logo = new QLabel(title_block);
        logo->setObjectName(QStringLiteral("header_logo"));
        logo->setPixmap(*logo_image);
        place(titles, logo, 0, 0, {0, 18, 0, 0}, Qt::AlignLeft | Qt::AlignVCenter, 3, 1);
        text_column = 1;
    }
    titles->setColumnStretch(text_column, 1);
    QLabel* brand = make_label(QStringLiteral("TESSALINE KORVANTA"), "brand", title_block);
    brand->setObjectName(QStringLiteral("header_brand_label"));
    place(titles, brand, 0, text_column, {}, Qt::AlignLeft);
    // Wraps only when the window is too narrow for one line.
    QLabel* headline =
        make_wrapped_label(QStringLiteral("Korva image and video runs with command-deck control."),
                           "headline", 100000, title_block);
    headline->setObjectName(QStringLiteral("header_headline_label"));
    place(titles, headline, 1, text_column, {0, 0, 4, 0}, Qt::AlignLeft);
    QLabel* tagline = make_label(
        QStringLiteral("Prompt queues in. Clean folders, manifests, logs, and retries out."),
        "tagline", title_block);
    tagline->setObjectName(QStringLiteral("header_tagline_label"));
    place(titles, tagline, 2, text_column, {0, 0, 6, 0}, Qt::AlignLeft);
    place(grid, title_block, 0, 0, {18, 18, 16, 16}, Qt::AlignLeft | Qt::AlignVCenter);

    auto* controls = new QWidget(this);
    controls->setObjectName(QStringLiteral("header_control_block"));
    controls->setProperty("transparent", true);
    auto* control_grid = new QGridLayout(controls);
    control_grid->setContentsMargins(0, 0, 0, 0);
    control_grid->setSpacing(0);
    place(control_grid, make_label(QStringLiteral("ENGINE"), "switch_caption", controls), 0, 0,
          {0, 0, 0, 6}, Qt::AlignRight);
    auto* engine_switch = new SegmentedSwitch(QStringLiteral("provider_segmented"), PROVIDERS,
                                              provider, "provider", controls);
    engine_switch->setFixedWidth(220);
    place(control_grid, engine_switch, 1, 0, {0, 0, 0, 12}, Qt::AlignRight);
    place(control_grid, make_label(QStringLiteral("MODE"), "switch_caption", controls), 2, 0,
          {0, 0, 0, 6}, Qt::AlignRight);
    auto* mode_switch = new SegmentedSwitch(QStringLiteral("mode_segmented"), GENERATION_MODES,
                                            generation_mode, "mode", controls);
    mode_switch->setFixedWidth(220);
    place(control_grid, mode_switch, 3, 0, {}, Qt::AlignRight);
    place(grid, controls, 0, 1, {18, 18, 16, 16}, Qt::AlignRight | Qt::AlignVCenter);
}

}  // namespace tk::ui
