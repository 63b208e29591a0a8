#include "batch_image_generator/ui/media_preview_card.h"

#include <QGridLayout>
#include <QHeaderView>
#include <QTabBar>
#include <QTabWidget>
#include <QTableView>

#include <utility>

#include "batch_image_generator/ui/card_layout.h"
#include "batch_image_generator/ui/preview_table_model.h"
#include "batch_image_generator/ui/results_view.h"

namespace tk::ui {
namespace {

constexpr int TABLE_ROW_HEIGHT = 30;
constexpr int TABLE_REQUESTED_ROWS = 14;

void name(QWidget* widget, const char* object_name) {
    widget->setObjectName(QString::fromLatin1(object_name));
}

// A table that asks for a height of a number of rows.
class PreviewTable : public QTableView {
  public:
    PreviewTable(int requested_rows, QWidget* parent)
        : QTableView(parent), requested_rows_(requested_rows) {}
    QSize sizeHint() const override {
        return {600, horizontalHeader()->sizeHint().height() + requested_rows_ * TABLE_ROW_HEIGHT};
    }
    QSize minimumSizeHint() const override {
        return {200, horizontalHeader()->sizeHint().height() + 2 * TABLE_ROW_HEIGHT};
    }

  private:
    int requested_rows_;
};

}  // namespace

MediaPreviewCard::MediaPreviewCard(QStyle* table_style, QWidget* parent) : QFrame(parent) {
    QFrame* card = this;
    QGridLayout* grid = setup_card(this, "plain", QStringLiteral("preview_card"));
    grid->setColumnStretch(0, 1);
    grid->setRowStretch(2, 1);
    add_card_heading(
        grid, QStringLiteral("Media Queue Preview"),
        QStringLiteral("Preview names, folders, dimensions, and mode before you spend credits."), 1,
        2);

    QFrame* container = make_card("table", QStringLiteral("preview_container"), card);
    QGridLayout* inner = card_grid(container);
    inner->setContentsMargins(6, 6, 4, 10);
    auto* table = new PreviewTable(TABLE_REQUESTED_ROWS, container);
    name(table, "preview_tree");
    if (table_style != nullptr) {
        table->setStyle(table_style);
    }
    preview_model_ = new PreviewTableModel(table);
    table->setModel(preview_model_);
    table->setShowGrid(false);
    table->setWordWrap(false);
    table->setTextElideMode(Qt::ElideRight);
    table->setFrameShape(QFrame::NoFrame);
    table->setSelectionBehavior(QAbstractItemView::SelectRows);
    table->setSelectionMode(QAbstractItemView::ExtendedSelection);
    table->setEditTriggers(QAbstractItemView::NoEditTriggers);
    table->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    table->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    table->setCornerButtonEnabled(false);
    // Tab leaves the table for the next control instead of walking its cells.
    table->setTabKeyNavigation(false);
    QHeaderView* rows = table->verticalHeader();
    rows->setVisible(false);
    rows->setSectionResizeMode(QHeaderView::Fixed);
    rows->setMinimumSectionSize(TABLE_ROW_HEIGHT);
    rows->setDefaultSectionSize(TABLE_ROW_HEIGHT);
    QHeaderView* headings = table->horizontalHeader();
    headings->setHighlightSections(false);
    headings->setSectionsClickable(true);
    headings->setStretchLastSection(false);
    headings->setMinimumSectionSize(40);
    for (std::size_t column = 0; column < PREVIEW_COLUMNS.size(); ++column) {
        const int section = static_cast<int>(column);
        headings->resizeSection(section, PREVIEW_COLUMNS[column].width);
        headings->setSectionResizeMode(section, PREVIEW_COLUMNS[column].stretches
                                                    ? QHeaderView::Stretch
                                                    : QHeaderView::Interactive);
    }
    inner->addWidget(table, 0, 0);

    // What the runs made in the output folder, in a tab beside the preview.
    QFrame* results = make_card("table", QStringLiteral("results_container"), card);
    QGridLayout* results_grid = card_grid(results);
    results_grid->setContentsMargins(6, 6, 4, 10);
    results_view_ = new ResultsView(results);
    results_grid->addWidget(results_view_, 0, 0);
    connect(results_view_, &ResultsView::action_failed, this, &MediaPreviewCard::action_failed);
    connect(results_view_, &ResultsView::recorded_failures_read, this,
            &MediaPreviewCard::recorded_failures_read);
    auto* tabs = new QTabWidget(card);
    name(tabs, "preview_tabs");
    tabs->setDocumentMode(true);
    tabs->tabBar()->setDrawBase(false);
    tabs->addTab(container, QStringLiteral("Preview"));
    tabs->addTab(results, QStringLiteral("Results"));
    place(grid, tabs, 2, 0, {14, 14, 4, 14});
}

void MediaPreviewCard::set_rows(std::vector<PreviewRow> rows, std::vector<bool> skipped) {
    preview_model_->set_rows(std::move(rows), std::move(skipped));
}

void MediaPreviewCard::show_output_folder(const std::filesystem::path& output_folder) {
    results_view_->show_output_folder(output_folder);
}

void MediaPreviewCard::add_result(const ResultEntry& entry) {
    results_view_->add_result(entry);
}

}  // namespace tk::ui
