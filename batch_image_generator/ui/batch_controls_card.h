#pragma once
// The Batch Controls card: Run / Generate, Retry Failed, Stop and Clear, "Skip prompts already
// generated here" and the number of parallel requests.

#include <QFrame>

#include "batch_image_generator/ui/bound_value.h"

class QPushButton;
class QSpinBox;

namespace tk::ui {

class BatchControlsCard : public QFrame {
    Q_OBJECT
  public:
    // The check box shows and edits `skip_done`.
    BatchControlsCard(BoundFlag& skip_done, BoundValue<int>& results_per_prompt,
                      QWidget* parent = nullptr);

    void set_allowed(bool can_start, bool can_retry, bool can_stop, bool can_clear);
    // While the batch is checked against the service before it starts, Run says so.
    void set_checking(bool checking);
    // How many OpenAI requests a batch keeps in flight; read when a batch starts.
    int parallel_requests() const;

  signals:
    void run_requested();
    void retry_requested();
    void stop_requested();
    void clear_requested();

  private:
    QPushButton* generate_button_ = nullptr;
    QPushButton* retry_button_ = nullptr;
    QPushButton* stop_button_ = nullptr;
    QPushButton* clear_button_ = nullptr;
    QSpinBox* parallel_requests_spin_ = nullptr;
};

}  // namespace tk::ui
