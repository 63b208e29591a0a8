#pragma once
// The rows of the Results view: one per recorded result, newest first, and which of them the
// filter and the search show.

#include <QAbstractListModel>
#include <QPixmap>
#include <QString>

#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "batch_image_generator/generator/records/run_records.h"
#include "batch_image_generator/ui/thumbnail_loader.h"

namespace tk::ui {

// Items are told apart by run and position; a run lists each position once.
using ResultKey = std::pair<std::string, int>;

enum class ResultState { image, clip, failed, missing };

// Which results are shown.
enum class ResultsFilter { all, succeeded, failed };

struct ResultRow {
    ResultKey key;
    ResultState state = ResultState::image;
    QString path;  // absolute
    QString filename;
    QString prompt;
    QString error;
    QString tool_tip;
    ThumbnailKey thumbnail;  // pictures only
};

// Builds the row of one entry recorded for `folder`; reads the file's state from disk (safe on
// a worker thread).
ResultRow make_result_row(const ResultEntry& entry, const std::filesystem::path& folder);

// True when `path` lies below `folder` (both absolute, links resolved).
bool inside_folder(const std::filesystem::path& path, const std::filesystem::path& folder);

// The rows of the view, newest first: all of them, and those that the filter and the search
// show. Thumbnails are asked for only when a tile is drawn.
class ResultsModel : public QAbstractListModel {
  public:
    // Data roles beyond Qt's (display: file name, decoration: thumbnail or icon, tool tip:
    // relative path, prompt and error, foreground: text colour).
    enum Role {
        PathRole = Qt::UserRole + 1,  // the file's absolute path
        StateRole,                    // "image", "clip", "failed" or "missing"
    };

    ResultsModel(ThumbnailLoader* loader, QObject* parent);
    ~ResultsModel() override;

    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;

    // The row shown at `index`, or nothing for an index of another model or out of range.
    const ResultRow* at(const QModelIndex& index) const;
    bool contains(const ResultKey& key) const { return keys_.contains(key); }

    // Replaces every row.
    void reset(std::vector<ResultRow> rows);
    // Adds one row at the top.
    void prepend(ResultRow row);
    // Shows the rows of `filter` whose file name or prompt holds `search` (ignoring case).
    void set_filter(ResultsFilter filter, const QString& search);

    int total() const { return static_cast<int>(rows_.size()); }
    int failed() const { return failed_; }

    // The rows whose keys are not in `keys`, in order.
    std::vector<ResultRow> rows_not_in(const std::set<ResultKey>& keys) const;

  private:
    struct Icons;

    QPixmap decoration(const ResultRow& row) const;
    const ResultRow& row_at(int shown_row) const;
    bool passes(const ResultRow& row) const;
    void select_shown();

    ThumbnailLoader* loader_;
    std::unique_ptr<const Icons> icons_;
    std::vector<ResultRow> rows_;
    std::vector<std::size_t> shown_;  // positions in rows_ of the rows shown, in order
    std::set<ResultKey> keys_;
    int failed_ = 0;
    ResultsFilter filter_ = ResultsFilter::all;
    QString search_;
};

}  // namespace tk::ui
