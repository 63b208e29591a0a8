#pragma once
// The Media Queue Preview card: the preview table of the loaded prompts and, in a tab beside
// it, the results recorded in the output folder.

#include <QFrame>
#include <QString>

#include <filesystem>
#include <vector>

#include "batch_image_generator/generator/planning/planning.h"
#include "batch_image_generator/generator/records/manifest.h"
#include "batch_image_generator/ui/bound_value.h"

class QStyle;

namespace tk::ui {

class PreviewTableModel;
class ResultsView;

class MediaPreviewCard : public QFrame {
    Q_OBJECT
  public:
    // `table_style`, when not null, is the look of the preview table.
    explicit MediaPreviewCard(QStyle* table_style, QWidget* parent = nullptr);

    // Shows `rows`; a row marked in `skipped` is shown as left out.
    void set_rows(std::vector<PreviewRow> rows, std::vector<bool> skipped = {});
    // The Results tab shows what is recorded in `output_folder` (nothing for an empty path).
    void show_output_folder(const std::filesystem::path& output_folder);
    void add_result(const ResultEntry& entry);

  signals:
    // An action of the Results tab failed.
    void action_failed(const QString& title, const QString& message);
    // The Results tab read the output folder's records (ResultsView::recorded_failures_read).
    void recorded_failures_read(int failures);

  private:
    PreviewTableModel* preview_model_ = nullptr;
    ResultsView* results_view_ = nullptr;
    // The Results filter: "All", "Succeeded" or "Failed".
    BoundText results_filter_{"All"};
};

}  // namespace tk::ui
