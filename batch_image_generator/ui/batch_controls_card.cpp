#include "batch_image_generator/ui/batch_controls_card.h"

#include <QCheckBox>
#include <QGridLayout>
#include <QLabel>
#include <QPushButton>
#include <QSignalBlocker>
#include <QSpinBox>

#include "batch_image_generator/generator/planning/workflow_values.h"
#include "batch_image_generator/generator/run/request_gate.h"
#include "batch_image_generator/ui/bindings.h"
#include "batch_image_generator/ui/buttons.h"
#include "batch_image_generator/ui/card_layout.h"
#include "batch_image_generator/ui/labels.h"

namespace tk::ui {

BatchControlsCard::BatchControlsCard(BoundFlag& skip_done, BoundValue<int>& results_per_prompt,
                                     QWidget* parent)
    : QFrame(parent) {
    QGridLayout* grid = setup_card(this, "plain", QStringLiteral("batch_controls_card"));
    grid->setColumnStretch(0, 1);
    grid->setColumnStretch(1, 1);
    add_card_heading(grid, QStringLiteral("Batch Controls"),
                     QStringLiteral("Retry keeps the same settings and only requeues failed "
                                    "prompts from the last run."),
                     2, 8);
    generate_button_ = _make_primary_button(this, QStringLiteral("Run / Generate"),
                                            [this] { emit run_requested(); });
    generate_button_->setObjectName(QStringLiteral("generate_button"));
    generate_button_->setToolTip(run_button_tooltip());
    place(grid, generate_button_, 2, 0, {14, 7, 0, 8});
    retry_button_ = _make_secondary_button(this, QStringLiteral("Retry Failed"),
                                           [this] { emit retry_requested(); });
    retry_button_->setObjectName(QStringLiteral("retry_button"));
    retry_button_->setToolTip(QStringLiteral(
        "Run the failed prompts again: those of the last batch, or after a restart those the "
        "output folder's records hold"));
    place(grid, retry_button_, 2, 1, {7, 14, 0, 8});
    stop_button_ =
        _make_secondary_button(this, QStringLiteral("Stop"), [this] { emit stop_requested(); });
    stop_button_->setObjectName(QStringLiteral("stop_button"));
    stop_button_->setToolTip(stop_button_tooltip());
    place(grid, stop_button_, 3, 0, {14, 7, 0, 14});
    clear_button_ =
        _make_soft_button(this, QStringLiteral("Clear"), [this] { emit clear_requested(); });
    clear_button_->setObjectName(QStringLiteral("clear_button"));
    place(grid, clear_button_, 3, 1, {7, 14, 0, 14});
    auto* skip_done_checkbox =
        new QCheckBox(QStringLiteral("Skip prompts already generated here"), this);
    skip_done_checkbox->setObjectName(QStringLiteral("skip_done_checkbox"));
    skip_done_checkbox->setCursor(Qt::PointingHandCursor);
    bind_check_box(skip_done_checkbox, skip_done);
    place(grid, skip_done_checkbox, 4, 0, {14, 14, 0, 14}, Qt::AlignLeft | Qt::AlignVCenter, 1, 2);
    QLabel* parallel_label = make_label(QStringLiteral("Parallel requests"));
    place(grid, parallel_label, 5, 0, {14, 7, 0, 14}, Qt::AlignLeft | Qt::AlignVCenter);
    parallel_requests_spin_ = new QSpinBox(this);
    parallel_requests_spin_->setObjectName(QStringLiteral("parallel_requests_spin"));
    parallel_requests_spin_->setRange(1, MAX_PARALLEL_REQUESTS);
    parallel_requests_spin_->setValue(1);
    parallel_requests_spin_->setToolTip(
        QStringLiteral("OpenAI requests sent at once (1 = one after another). ComfyUI batches "
                       "always run one at a time."));
    parallel_label->setBuddy(parallel_requests_spin_);
    place(grid, parallel_requests_spin_, 5, 1, {7, 14, 0, 14});
    QLabel* per_prompt_label = make_label(QStringLiteral("Results per prompt"));
    place(grid, per_prompt_label, 6, 0, {14, 7, 8, 14}, Qt::AlignLeft | Qt::AlignVCenter);
    auto* per_prompt_spin = new QSpinBox(this);
    per_prompt_spin->setObjectName(QStringLiteral("results_per_prompt_spin"));
    per_prompt_spin->setRange(MIN_RESULTS_PER_PROMPT, MAX_RESULTS_PER_PROMPT);
    per_prompt_spin->setToolTip(
        QStringLiteral("Each prompt runs this many times, each result under its own file name "
                       "(with a ComfyUI seed choice, each with its own seed)."));
    per_prompt_label->setBuddy(per_prompt_spin);
    results_per_prompt.add_view([per_prompt_spin](const int& value) {
        const QSignalBlocker hold(per_prompt_spin);
        per_prompt_spin->setValue(value);
    });
    connect(per_prompt_spin, &QSpinBox::valueChanged, this, [&results_per_prompt](int value) {
        if (value != results_per_prompt.get()) {
            results_per_prompt.set(value);
        }
    });
    place(grid, per_prompt_spin, 6, 1, {7, 14, 8, 14});
}

void BatchControlsCard::set_allowed(bool can_start, bool can_retry, bool can_stop, bool can_clear) {
    generate_button_->setEnabled(can_start);
    retry_button_->setEnabled(can_retry);
    stop_button_->setEnabled(can_stop);
    clear_button_->setEnabled(can_clear);
}

int BatchControlsCard::parallel_requests() const {
    return parallel_requests_spin_->value();
}

void BatchControlsCard::set_checking(bool checking) {
    generate_button_->setText(checking ? QStringLiteral("Checking\u2026")
                                       : QStringLiteral("Run / Generate"));
}

}  // namespace tk::ui
