#pragma once
// The Results view: a tile for every result recorded in the output folder - the picture's
// thumbnail, an icon for a clip, failures in the error colour - filled from manifest.json when the
// folder is shown and live as items finish. The rows are a ResultsModel (results_model.h), the
// tiles drawn by a ResultTileDelegate (results_delegate.h). Double-click opens a file; the context
// menu offers "Show in Folder" and "Copy Path".

#include <QListView>
#include <QString>
#include <QThreadPool>

#include <cstdint>
#include <filesystem>

#include "batch_image_generator/generator/records/run_records.h"
#include "batch_image_generator/ui/results_model.h"

namespace tk::ui {

class ThumbnailLoader;

class ResultsView : public QListView {
    Q_OBJECT
  public:
    // The model's data roles (results_model.h) and the filters.
    static constexpr int PathRole = ResultsModel::PathRole;
    static constexpr int StateRole = ResultsModel::StateRole;
    using Filter = ResultsFilter;

    explicit ResultsView(QWidget* parent = nullptr);
    ~ResultsView() override;

    // Shows the results that `output_folder`/manifest.json records, newest first. The manifest is
    // read on a worker thread (read-only, without the records' lock); until it arrives the view
    // shows only what add_result adds. An empty path shows nothing.
    void show_output_folder(const std::filesystem::path& output_folder);
    // Adds one finished item, success or failure, at the top - when its file lies in the shown
    // folder and the item is not listed yet.
    void add_result(const ResultEntry& entry);
    // Empties the view.
    void clear();
    // Shows the tiles of `filter` whose file name or prompt holds `search` (ignoring case; a
    // blank search holds everything).
    void set_filter(Filter filter, const QString& search);
    // How many results the folder has, and how many of them failed (whatever is shown).
    int total_count() const;
    int failed_count() const;
    // The line under the grid for a tile: its file name with the prompt, or with the error of
    // a failure.
    QString detail_text(const QModelIndex& index) const;
    // True while the shown folder's manifest is being read.
    bool is_loading() const { return loading_; }

    // The row actions. Opening a failed item does nothing; failures to open are reported
    // through action_failed.
    void open_result(const QModelIndex& index);
    void show_in_folder(const QModelIndex& index);
    void copy_path(const QModelIndex& index);

    const ThumbnailLoader& thumbnails() const { return *loader_; }

  signals:
    // An action failed: `title` names it ("Could not open file"), `message` says why.
    void action_failed(const QString& title, const QString& message);
    // The shown folder's records were read: `failures` items have a failure as their latest
    // result (latest_failures).
    void recorded_failures_read(int failures);
    // The tiles shown, the results in all and the failures among them changed.
    void counts_changed(int shown, int total, int failed);

  protected:
    void keyPressEvent(QKeyEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

  private:
    void show_context_menu(const QPoint& position);
    // Tells the loader which thumbnails are still wanted: those of the tiles in view and of a
    // screen above and below it. Reads queued for the others are dropped.
    void keep_thumbnails_near_view();

    ThumbnailLoader* loader_;
    ResultsModel* model_;
    QThreadPool manifest_pool_;
    std::filesystem::path folder_;
    std::uint64_t load_id_ = 0;
    bool loading_ = false;
};

}  // namespace tk::ui
