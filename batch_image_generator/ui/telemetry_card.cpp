#include "batch_image_generator/ui/telemetry_card.h"

#include <QGridLayout>
#include <QLabel>
#include <QProgressBar>

#include <algorithm>
#include <cmath>

#include "batch_image_generator/ui/card_layout.h"
#include "batch_image_generator/ui/labels.h"

namespace tk::ui {
namespace {

constexpr int PROGRESS_STEPS = 1000;

}  // namespace

TelemetryCard::TelemetryCard(QWidget* parent) : QFrame(parent) {
    QGridLayout* grid = setup_card(this, "plain", QStringLiteral("telemetry_card"));
    // Total, Completed and Failed side by side, Current and Time below them, then the progress
    // bar: the card stays short enough to be pinned in view with the Command Deck.
    for (int column : {1, 3, 5}) {
        grid->setColumnStretch(column, 1);
    }
    add_card_heading(grid, QStringLiteral("Run Telemetry"),
                     QStringLiteral("Live counters and current item status while the batch runs."),
                     6, 8);
    const auto add_counter = [grid](const char* caption, const char* object_name,
                                    const char* initial, int row, int column, int value_span) {
        place(grid, make_label(QString::fromLatin1(caption), "counter_caption"), row, column,
              {14, 8, 6, 6}, Qt::AlignLeft | Qt::AlignVCenter);
        QLabel* value = make_label(QString::fromLatin1(initial));
        value->setObjectName(QString::fromLatin1(object_name));
        value->setMinimumWidth(40);
        place(grid, value, row, column + 1, {0, 14, 6, 6}, {}, 1, value_span);
        return value;
    };
    total_ = add_counter("Total", "total_value_label", "0", 2, 0, 1);
    completed_ = add_counter("Completed", "completed_value_label", "0", 2, 2, 1);
    failed_ = add_counter("Failed", "failed_value_label", "0", 2, 4, 1);
    current_ = add_counter("Current", "current_item_label", "-", 3, 0, 5);
    current_->setToolTip(QStringLiteral("-"));
    // A long file name or status is cut at the card's edge instead of widening the column.
    current_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    timing_ = add_counter("Time", "run_timing_label", "-", 4, 0, 5);
    timing_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    progress_bar_ = new QProgressBar(this);
    progress_bar_->setObjectName(QStringLiteral("progress_bar"));
    progress_bar_->setRange(0, PROGRESS_STEPS);
    progress_bar_->setTextVisible(false);
    progress_bar_->setFixedHeight(8);
    progress_bar_->setValue(0);
    place(grid, progress_bar_, 5, 0, {14, 14, 8, 14}, {}, 1, 6);
}

void TelemetryCard::show_run(const RunCounters& counters, const std::string& current,
                             double progress) {
    total_->setText(QString::number(counters.total));
    completed_->setText(QString::number(counters.completed));
    failed_->setText(QString::number(counters.failed));
    const QString current_text = QString::fromStdString(current);
    current_->setText(current_text);
    current_->setToolTip(current_text);
    const double bounded = std::clamp(progress, 0.0, 1.0);
    progress_bar_->setValue(static_cast<int>(std::lround(bounded * PROGRESS_STEPS)));
}

void TelemetryCard::show_timing(const std::string& text) {
    const QString shown = QString::fromStdString(text);
    if (timing_->text() != shown) {
        timing_->setText(shown);
        timing_->setToolTip(shown);
    }
}

double TelemetryCard::progress_fraction() const {
    return static_cast<double>(progress_bar_->value()) / PROGRESS_STEPS;
}

}  // namespace tk::ui
