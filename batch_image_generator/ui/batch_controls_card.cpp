#include "batch_image_generator/ui/batch_controls_card.h"

#include <QCheckBox>
#include <QGridLayout>
#include <QLabel>
#include <QPushButton>
#include <QSignalBlocker>
#include <QSpinBox>

#include "batch_image_generator/generator/planning/settings_rules.h"
#include "batch_image_generator/generator/planning/workflow_values.h"
#include "batch_image_generator/generator/records/pending_batch.h"
#include "batch_image_generator/generator/run/request_gate.h"
#include "batch_image_generator/support/files.h"
#include "batch_image_generator/support/text.h"
#include "batch_image_generator/ui/bindings.h"
#include "batch_image_generator/ui/buttons.h"
#include "batch_image_generator/ui/card_layout.h"
#include "batch_image_generator/ui/labels.h"

namespace tk::ui {

BatchControlsCard::BatchControlsCard(BoundFlag& skip_done, BoundValue<int>& results_per_prompt,
                                     BoundText& provider, BoundText& generation_mode,
                                     BoundText& output_folder, QWidget* parent)
    : QFrame(parent),
      provider_(provider),
      generation_mode_(generation_mode),
      output_folder_(output_folder) {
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

    openai_batch_checkbox_ =
        new QCheckBox(QStringLiteral("Half-price batch (results within 24 h)"), this);
    openai_batch_checkbox_->setObjectName(QStringLiteral("openai_batch_checkbox"));
    openai_batch_checkbox_->setCursor(Qt::PointingHandCursor);
    openai_batch_checkbox_->setToolTip(
        QStringLiteral("OpenAI image runs: the requests go through OpenAI's Batch API at half "
                       "the price, with results within 24 hours. Closing the window loses "
                       "nothing: the results are collected from the output folder later."));
    place(grid, openai_batch_checkbox_, 7, 0, {14, 14, 8, 14}, Qt::AlignLeft | Qt::AlignVCenter, 1,
          2);
    pending_label_ = make_label(QString());
    pending_label_->setObjectName(QStringLiteral("pending_batches_label"));
    pending_label_->setWordWrap(true);
    place(grid, pending_label_, 8, 0, {14, 7, 8, 14}, Qt::AlignLeft | Qt::AlignVCenter);
    collect_button_ = _make_secondary_button(this, QStringLiteral("Collect Batches"),
                                             [this] { emit collect_requested(); });
    collect_button_->setObjectName(QStringLiteral("collect_batches_button"));
    place(grid, collect_button_, 8, 1, {7, 14, 8, 14});
    provider_.add_handler([this] { update_openai_batch_offer(); });
    generation_mode_.add_handler([this] { update_openai_batch_offer(); });
    output_folder_.add_handler([this] { refresh_pending_batches(); });
    update_openai_batch_offer();
    refresh_pending_batches();
}

void BatchControlsCard::update_openai_batch_offer() {
    const bool offered = normalize_provider(provider_.get()) == Provider::openai &&
                         normalize_generation_mode(generation_mode_.get()) == GenerationMode::image;
    openai_batch_checkbox_->setEnabled(offered);
}

bool BatchControlsCard::openai_batch() const {
    return openai_batch_checkbox_->isEnabled() && openai_batch_checkbox_->isChecked();
}

void BatchControlsCard::refresh_pending_batches() {
    const std::string folder = trim(output_folder_.get());
    const std::size_t pending =
        folder.empty() ? 0 : find_pending_batches(path_from_utf8(folder)).size();
    pending_label_->setText(QString::fromStdString(std::to_string(pending) +
                                                   " half-price batch run(s) here wait to "
                                                   "be collected."));
    pending_label_->setVisible(pending > 0);
    collect_button_->setVisible(pending > 0);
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
