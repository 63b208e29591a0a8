#pragma once
// The Batch Controls card: Run / Generate, Retry Failed, Stop and Clear, "Skip prompts already
// generated here", the number of parallel requests, and "Half-price batch (results within
// 24 h)" for OpenAI image runs with the line that tells of half-price batches the output folder
// still waits for, and its "Collect Batches" button.

#include <QFrame>

#include "batch_image_generator/ui/bound_value.h"

class QCheckBox;
class QLabel;
class QPushButton;
class QSpinBox;

namespace tk::ui {

class BatchControlsCard : public QFrame {
    Q_OBJECT
  public:
    // The check box shows and edits `skip_done`. The half-price check box is offered while
    // `provider` is OpenAI and `generation_mode` image; `output_folder` is watched for pending
    // half-price batches.
    BatchControlsCard(BoundFlag& skip_done, BoundValue<int>& results_per_prompt,
                      BoundText& provider, BoundText& generation_mode, BoundText& output_folder,
                      QWidget* parent = nullptr);

    void set_allowed(bool can_start, bool can_retry, bool can_stop, bool can_clear);
    // While the batch is checked against the service before it starts, Run says so.
    void set_checking(bool checking);
    // How many OpenAI requests a batch keeps in flight; read when a batch starts.
    int parallel_requests() const;
    // Whether the batch goes as half-price OpenAI batches (checked, and offered).
    bool openai_batch() const;
    // Looks again for half-price batches the output folder waits for (after a run, say).
    void refresh_pending_batches();

  signals:
    void run_requested();
    void retry_requested();
    void stop_requested();
    void clear_requested();
    void collect_requested();

  private:
    QPushButton* generate_button_ = nullptr;
    QPushButton* retry_button_ = nullptr;
    QPushButton* stop_button_ = nullptr;
    QPushButton* clear_button_ = nullptr;
    QSpinBox* parallel_requests_spin_ = nullptr;
    QCheckBox* openai_batch_checkbox_ = nullptr;
    QLabel* pending_label_ = nullptr;
    QPushButton* collect_button_ = nullptr;
    BoundText& provider_;
    BoundText& generation_mode_;
    BoundText& output_folder_;
    void update_openai_batch_offer();
};

}  // namespace tk::ui
