#include "batch_image_generator/ui/media_preview_card.h"

#include <QFont>
#include <QFontMetrics>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QStyle>
#include <QTabBar>
#include <QTabWidget>
#include <QTableView>

#include <algorithm>
#include <cmath>
#include <string_view>
#include <utility>
#include <vector>

#include "batch_image_generator/ui/card_layout.h"
#include "batch_image_generator/ui/labels.h"
#include "batch_image_generator/ui/preview_table_model.h"
#include "batch_image_generator/ui/results_view.h"
#include "batch_image_generator/ui/segmented_switch.h"

namespace tk::ui {
namespace {

constexpr int TABLE_ROW_HEIGHT = 30;
constexpr int TABLE_REQUESTED_ROWS = 14;

void name(QWidget* widget, const char* object_name) {
    widget->setObjectName(QString::fromLatin1(object_name));
}

// A table that asks for a height of a number of rows, and whose columns fit its width: as wide
// as set in PREVIEW_COLUMNS when there is room (the Prompt column taking what is left), else every
// column narrowed in proportion, its text elided (the whole value is in the cell's tooltip).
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

    void fit_columns() {
        const int columns = model() == nullptr ? 0 : model()->columnCount();
        const int room = viewport()->width();
        if (columns == 0 || room <= 0) {
            return;
        }
        QHeaderView* headings = horizontalHeader();
        // The headings' font is set by the style sheet on their sections: semibold, 10 points.
        QFont heading_font = headings->font();
        heading_font.setPointSize(10);
        heading_font.setWeight(QFont::DemiBold);
        const QFontMetrics metrics(heading_font);
        const QFontMetrics cells = fontMetrics();
        std::vector<int> width(static_cast<std::size_t>(columns));
        std::vector<int> floor(width.size());
        std::vector<bool> long_text(width.size());
        int total = 0;
        for (int column = 0; column < columns; ++column) {
            const auto at = static_cast<std::size_t>(column);
            const PreviewColumn& preset =
                at < PREVIEW_COLUMNS.size() ? PREVIEW_COLUMNS[at] : INPUTS_COLUMN;
            width[at] = preset.width;
            total += preset.width;
            // Never narrower than its heading.
            const int heading =
                metrics.horizontalAdvance(model()->headerData(column, Qt::Horizontal).toString()) +
                HEADING_PADDING;
            const std::string_view key = preset.key;
            long_text[at] =
                key == "prompt" || key == "filename" || key == "category" || key == "inputs";
            // ... nor than its usual values.
            const char* usual = key == "mode"      ? "image"
                                : key == "size"    ? "1024x1024"
                                : key == "quality" ? "medium"
                                                   : "";
            const int value = cells.horizontalAdvance(QString::fromLatin1(usual)) + CELL_PADDING;
            floor[at] = std::max({heading, value, key == "prompt" || key == "filename" ? 120 : 0});
        }
        // Too narrow for the set widths: the columns of long texts give up width first,
        // then the others, each down to its floor, in proportion to what it can give.
        for (const bool giving_long_texts : {true, false}) {
            int can_give = 0;
            for (std::size_t at = 0; at < width.size(); ++at) {
                if (long_text[at] == giving_long_texts) {
                    can_give += std::max(0, width[at] - floor[at]);
                }
            }
            const int excess = total - room;
            if (excess <= 0 || can_give <= 0) {
                continue;
            }
            const int taken = std::min(excess, can_give);
            for (std::size_t at = 0; at < width.size(); ++at) {
                if (long_text[at] == giving_long_texts) {
                    const int cut = static_cast<int>(
                        std::ceil(static_cast<double>(std::max(0, width[at] - floor[at])) * taken /
                                  can_give));
                    width[at] -= cut;
                    total -= cut;
                }
            }
        }
        // Still too wide: every column narrowed alike, so that Filename and the rest stay in
        // view without a horizontal scroll.
        if (total > room) {
            for (int& each : width) {
                each = std::max(headings->minimumSectionSize(), each * room / total);
            }
        }
        // The Prompt column stretches over whatever is left.
        for (int column = 0; column < columns; ++column) {
            if (column != PROMPT_COLUMN) {
                headings->resizeSection(column, width[static_cast<std::size_t>(column)]);
            }
        }
    }

  protected:
    void resizeEvent(QResizeEvent* event) override {
        QTableView::resizeEvent(event);
        fit_columns();
    }

  private:
    static constexpr int PROMPT_COLUMN = 2;
    // A heading's blanks beside its text (the style's section padding and a little air).
    static constexpr int HEADING_PADDING = 16;
    // A cell's blanks beside its text.
    static constexpr int CELL_PADDING = 18;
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
    // The Inputs column comes and goes with the rows.
    connect(preview_model_, &QAbstractItemModel::modelReset, table,
            [table] { table->fit_columns(); });

    // What the runs made in the output folder, in a tab beside the preview.
    QFrame* results = make_card("table", QStringLiteral("results_container"), card);
    QGridLayout* results_grid = card_grid(results);
    results_grid->setContentsMargins(6, 6, 4, 10);
    results_view_ = new ResultsView(results);
    // Above the tiles: how many there are, a search on file names and prompts, and the
    // All / Succeeded / Failed filter. Below them: the selected tile's file, prompt or error,
    // readable without pointing at it.
    auto* toolbar = new QWidget(results);
    toolbar->setProperty("transparent", true);
    auto* toolbar_row = new QHBoxLayout(toolbar);
    toolbar_row->setContentsMargins(4, 0, 4, 6);
    toolbar_row->setSpacing(10);
    auto* count = make_label(QStringLiteral("0 result(s), 0 failed"), "source", toolbar);
    name(count, "results_count_label");
    toolbar_row->addWidget(count, 1);
    auto* search = new QLineEdit(toolbar);
    name(search, "results_search_entry");
    search->setPlaceholderText(QStringLiteral("Search file names and prompts"));
    search->setClearButtonEnabled(true);
    search->setMinimumWidth(160);
    search->setMaximumWidth(280);
    toolbar_row->addWidget(search, 1);
    auto* filter =
        new SegmentedSwitch(QStringLiteral("results_filter"), {"All", "Succeeded", "Failed"},
                            results_filter_, "provider", toolbar);
    toolbar_row->addWidget(filter);
    results_grid->addWidget(toolbar, 0, 0);
    results_grid->addWidget(results_view_, 1, 0);
    results_grid->setRowStretch(1, 1);
    auto* detail = make_label(QString(), "source", results);
    name(detail, "results_detail_label");
    detail->setWordWrap(true);
    detail->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    detail->setContentsMargins(4, 6, 4, 0);
    results_grid->addWidget(detail, 2, 0);

    const auto apply_filter = [this, search] {
        const std::string& chosen = results_filter_.get();
        results_view_->set_filter(chosen == "Failed"      ? ResultsView::Filter::failed
                                  : chosen == "Succeeded" ? ResultsView::Filter::succeeded
                                                          : ResultsView::Filter::all,
                                  search->text());
    };
    results_filter_.add_handler(apply_filter);
    connect(search, &QLineEdit::textChanged, this, apply_filter);
    connect(results_view_, &ResultsView::counts_changed, this,
            [count](int shown, int total, int failed) {
                const QString failures = QString::number(failed) + QStringLiteral(" failed");
                count->setText(shown == total
                                   ? QStringLiteral("%1 result(s), %2").arg(total).arg(failures)
                                   : QStringLiteral("%1 of %2 result(s) shown, %3")
                                         .arg(shown)
                                         .arg(total)
                                         .arg(failures));
            });
    const auto show_detail = [this, detail] {
        const QModelIndex current = results_view_->currentIndex();
        const QString text = results_view_->detail_text(current);
        detail->setText(text);
        const bool failed =
            current.data(ResultsView::StateRole).toString() == QLatin1String("failed");
        detail->setProperty("failed", failed);
        detail->style()->unpolish(detail);
        detail->style()->polish(detail);
    };
    connect(results_view_->selectionModel(), &QItemSelectionModel::currentChanged, this,
            show_detail);
    connect(results_view_->model(), &QAbstractItemModel::modelReset, this, show_detail);
    connect(results_view_, &ResultsView::action_failed, this, &MediaPreviewCard::action_failed);
    connect(results_view_, &ResultsView::recorded_failures_read, this,
            &MediaPreviewCard::recorded_failures_read);
    auto* tabs = new QTabWidget(card);
    name(tabs, "preview_tabs");
    tabs->setDocumentMode(true);
    tabs->tabBar()->setDrawBase(false);
    tabs->addTab(container, QStringLiteral("Preview"));
    tabs->addTab(results, QStringLiteral("Results"));
    name(tabs->tabBar(), "preview_tab_bar");
    // Tab follows the page: the tab bar, then what its tab shows.
    QWidget::setTabOrder(tabs->tabBar(), table);
    QWidget::setTabOrder(table, search);
    QWidget::setTabOrder(search, filter->segment("All"));
    QWidget::setTabOrder(filter->segment("All"), filter->segment("Succeeded"));
    QWidget::setTabOrder(filter->segment("Succeeded"), filter->segment("Failed"));
    QWidget::setTabOrder(filter->segment("Failed"), results_view_);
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
