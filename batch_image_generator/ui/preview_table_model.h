#pragma once
// The rows of the preview table: a table model over the preview rows of the planner, replaced
// whole on every rebuild. Rows that a run with "skip what is done" leaves out are drawn in the
// muted colour and explain themselves in a tooltip; the prompt and file name cells show their
// whole text in a tooltip, since their columns often cut them off.

#include <QAbstractTableModel>

#include <array>
#include <vector>

#include "batch_image_generator/generator/planning/planning.h"

namespace tk::ui {

struct PreviewColumn {
    const char* key;  // key of the preview row
    int width;        // pixels
    bool stretches;   // takes the table's extra width
};

// The nine columns in order.
inline constexpr std::array<PreviewColumn, 9> PREVIEW_COLUMNS = {{
    {"row", 60, false},
    {"mode", 80, false},
    {"prompt", 420, true},
    {"category", 120, false},
    {"filename", 220, false},
    {"size", 120, false},
    {"seconds", 80, false},
    {"quality", 90, false},
    {"background", 110, false},
}};

// After them, when some row sets workflow inputs: the column "Inputs".
inline constexpr PreviewColumn INPUTS_COLUMN = {"inputs", 260, false};

inline constexpr const char* SKIPPED_ROW_TOOLTIP =
    "Already generated in this output folder; skipped when the batch runs.";

// A heading made from a column key: underscores become blanks and every word is capitalised.
QString heading_for_key(const char* key);

class PreviewTableModel : public QAbstractTableModel {
    Q_OBJECT
  public:
    using QAbstractTableModel::QAbstractTableModel;

    // Replaces every row (one model reset). `skipped` marks rows per index; missing marks are
    // false.
    void set_rows(std::vector<PreviewRow> rows, std::vector<bool> skipped = {});
    const std::vector<PreviewRow>& rows() const { return rows_; }
    bool is_skipped(int row) const;

    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation,
                        int role = Qt::DisplayRole) const override;

  private:
    std::vector<PreviewRow> rows_;
    std::vector<bool> skipped_;
    bool with_inputs_ = false;
};

}  // namespace tk::ui
