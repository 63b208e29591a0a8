#include "batch_image_generator/ui/preview_table_model.h"

#include <QBrush>

#include <algorithm>

#include "batch_image_generator/ui/theme.h"

namespace tk::ui {
namespace {

constexpr int ROW_COLUMN = 0;

const std::string& cell(const PreviewRow& row, int column) {
    static const std::string none = "-";
    switch (column) {
        case 0:
            return row.row;
        case 1:
            return row.mode;
        case 2:
            return row.prompt;
        case 3:
            return row.category;
        case 4:
            return row.filename;
        case 5:
            return row.size;
        case 6:
            return row.seconds;
        case 7:
            return row.quality;
        case 8:
            return row.background;
        default:
            return row.inputs.empty() ? none : row.inputs;
    }
}

}  // namespace

QString heading_for_key(const char* key) {
    const QStringList words = QString::fromLatin1(key).split(QLatin1Char('_'));
    QStringList headed;
    for (const QString& word : words) {
        headed << (word.isEmpty() ? word : word.left(1).toUpper() + word.mid(1).toLower());
    }
    return headed.join(QLatin1Char(' '));
}

void PreviewTableModel::set_rows(std::vector<PreviewRow> rows, std::vector<bool> skipped) {
    beginResetModel();
    rows_ = std::move(rows);
    skipped_ = std::move(skipped);
    with_inputs_ = std::any_of(rows_.begin(), rows_.end(),
                               [](const PreviewRow& row) { return !row.inputs.empty(); });
    endResetModel();
}

bool PreviewTableModel::is_skipped(int row) const {
    return row >= 0 && static_cast<std::size_t>(row) < skipped_.size() &&
           skipped_[static_cast<std::size_t>(row)];
}

int PreviewTableModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : static_cast<int>(rows_.size());
}

int PreviewTableModel::columnCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : static_cast<int>(PREVIEW_COLUMNS.size()) + (with_inputs_ ? 1 : 0);
}

QVariant PreviewTableModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() >= rowCount()) {
        return {};
    }
    switch (role) {
        case Qt::DisplayRole:
            return QString::fromStdString(
                cell(rows_[static_cast<std::size_t>(index.row())], index.column()));
        case Qt::ForegroundRole:
            if (is_skipped(index.row())) {
                return QBrush(palette_color(PALETTE.muted));
            }
            return {};
        case Qt::ToolTipRole: {
            // Narrowed to the table's width, a column cuts its text off: the tooltip has it
            // whole.
            QString text;
            if (index.column() != ROW_COLUMN) {
                text = QString::fromStdString(
                    cell(rows_[static_cast<std::size_t>(index.row())], index.column()));
            }
            if (is_skipped(index.row())) {
                text += (text.isEmpty() ? QString() : QStringLiteral("\n\n")) +
                        QString::fromLatin1(SKIPPED_ROW_TOOLTIP);
            }
            if (text.isEmpty()) {
                return {};
            }
            return text;
        }
        default:
            return {};
    }
}

QVariant PreviewTableModel::headerData(int section, Qt::Orientation orientation, int role) const {
    if (orientation != Qt::Horizontal || section < 0 || section >= columnCount()) {
        return {};
    }
    if (role == Qt::DisplayRole) {
        return heading_for_key(section < static_cast<int>(PREVIEW_COLUMNS.size())
                                   ? PREVIEW_COLUMNS[static_cast<std::size_t>(section)].key
                                   : INPUTS_COLUMN.key);
    }
    if (role == Qt::TextAlignmentRole) {
        return QVariant::fromValue(Qt::Alignment(Qt::AlignLeft | Qt::AlignVCenter));
    }
    return {};
}

}  // namespace tk::ui
