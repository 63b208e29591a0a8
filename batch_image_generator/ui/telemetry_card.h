#pragma once
// The Run Telemetry card: Total, Completed, Failed, Current and the progress bar of a batch.

#include <QFrame>

#include <string>

#include "batch_image_generator/generator/view/run_view_state.h"

class QLabel;
class QProgressBar;

namespace tk::ui {

class TelemetryCard : public QFrame {
    Q_OBJECT
  public:
    explicit TelemetryCard(QWidget* parent = nullptr);

    // Shows the counters, the Current text (also as its tool tip) and the progress, a fraction
    // that is kept between 0 and 1.
    void show_run(const RunCounters& counters, const std::string& current, double progress);
    double progress_fraction() const;
    // The elapsed time and pace of the batch (run_timing_text), or "-".
    void show_timing(const std::string& text);

  private:
    QLabel* total_ = nullptr;
    QLabel* completed_ = nullptr;
    QLabel* failed_ = nullptr;
    QLabel* current_ = nullptr;
    QLabel* timing_ = nullptr;
    QProgressBar* progress_bar_ = nullptr;
};

}  // namespace tk::ui
