#include "batch_image_generator/ui/results_model.h"

#include <QDir>
#include <QFileInfo>
#include <QPainter>
#include <QPainterPath>
#include <QStringList>

#include "batch_image_generator/enums.h"
#include "batch_image_generator/generator/planning/naming.h"
#include "batch_image_generator/support/text.h"
#include "batch_image_generator/ui/theme.h"

namespace fs = std::filesystem;

namespace tk::ui {
namespace {

QString qt(const std::string& text) {
    return QString::fromStdString(text);
}

bool is_clip(const ResultEntry& entry, const fs::path& path) {
    if (entry.settings.generation_mode == GenerationMode::video) {
        return true;
    }
    const std::string extension = to_lower(path_to_utf8(path.extension()));
    return extension == ".mp4" || extension == ".webm" || extension == ".mov";
}

QString state_text(ResultState state) {
    switch (state) {
        case ResultState::image:
            return QStringLiteral("image");
        case ResultState::clip:
            return QStringLiteral("clip");
        case ResultState::failed:
            return QStringLiteral("failed");
        case ResultState::missing:
            return QStringLiteral("missing");
    }
    return {};
}

}  // namespace

ResultRow make_result_row(const ResultEntry& entry, const fs::path& folder) {
    ResultRow row;
    row.key = {entry.run_id, entry.index};
    const fs::path path = path_from_utf8(entry.output_path);
    row.path = qt(path_to_utf8(path));
    row.filename = qt(entry.filename.empty() ? path_to_utf8(path.filename()) : entry.filename);
    row.prompt = qt(entry.prompt);
    row.error = qt(entry.error);
    const fs::path relative = path.lexically_relative(folder);
    const bool inside = !relative.empty() && *relative.begin() != "..";
    QStringList tip;
    tip << QDir::toNativeSeparators(qt(path_to_utf8(inside ? relative : path)));
    tip << QStringLiteral("Prompt: ") + qt(entry.prompt);
    if (entry.status != EntryStatus::success) {
        row.state = ResultState::failed;
        tip << QStringLiteral("Error: ") + qt(entry.error);
    } else if (!QFileInfo(row.path).isFile()) {
        row.state = ResultState::missing;
        tip << QStringLiteral("Missing: the file is no longer on disk.");
    } else if (is_clip(entry, path)) {
        row.state = ResultState::clip;
    } else {
        row.state = ResultState::image;
        row.thumbnail = ThumbnailKey::of_file(row.path);
    }
    row.tool_tip = tip.join(QLatin1Char('\n'));
    return row;
}

bool inside_folder(const fs::path& path, const fs::path& folder) {
    const fs::path relative = path.lexically_relative(folder);
    return !folder.empty() && !relative.empty() && *relative.begin() != ".." &&
           relative != fs::path(".");
}

// The drawn icons of tiles without a thumbnail.
struct ResultsModel::Icons {
    QPixmap loading;
    QPixmap picture;  // an image the loader cannot read
    QPixmap clip;
    QPixmap failed;
    QPixmap missing;

    explicit Icons(int edge) {
        const auto draw = [edge](auto paint) {
            QPixmap pixmap(edge, edge);
            pixmap.fill(Qt::transparent);
            QPainter painter(&pixmap);
            painter.setRenderHint(QPainter::Antialiasing);
            paint(painter, QRectF(0.5, 0.5, edge - 1.0, edge - 1.0));
            return pixmap;
        };
        const Palette& p = PALETTE;
        const auto frame = [p](QPainter& painter, const QRectF& box, Qt::PenStyle style) {
            painter.setPen(QPen(palette_color(p.border), 1.0, style));
            painter.setBrush(palette_color(p.card_alt));
            painter.drawRoundedRect(box, 12, 12);
        };
        loading =
            draw([&](QPainter& painter, const QRectF& box) { frame(painter, box, Qt::SolidLine); });
        picture = draw([&](QPainter& painter, const QRectF& box) {
            frame(painter, box, Qt::SolidLine);
            const QPointF c = box.center();
            const double u = box.width() / 8;
            QPainterPath hills;
            hills.moveTo(c.x() - 2.5 * u, c.y() + 1.5 * u);
            hills.lineTo(c.x() - 0.8 * u, c.y() - 0.8 * u);
            hills.lineTo(c.x() + 0.4 * u, c.y() + 0.6 * u);
            hills.lineTo(c.x() + 1.2 * u, c.y() - 0.2 * u);
            hills.lineTo(c.x() + 2.5 * u, c.y() + 1.5 * u);
            hills.closeSubpath();
            painter.setPen(Qt::NoPen);
            painter.setBrush(palette_color(p.muted));
            painter.drawPath(hills);
            painter.drawEllipse(QPointF(c.x() + 1.4 * u, c.y() - 1.6 * u), 0.45 * u, 0.45 * u);
        });
        clip = draw([&](QPainter& painter, const QRectF& box) {
            frame(painter, box, Qt::SolidLine);
            const QPointF c = box.center();
            const double u = box.width() / 8;
            painter.setPen(Qt::NoPen);
            painter.setBrush(palette_color(p.accent));
            const QPointF play[] = {{c.x() - 1.0 * u, c.y() - 1.4 * u},
                                    {c.x() + 1.6 * u, c.y()},
                                    {c.x() - 1.0 * u, c.y() + 1.4 * u}};
            painter.drawPolygon(play, 3);
        });
        failed = draw([&](QPainter& painter, const QRectF& box) {
            frame(painter, box, Qt::SolidLine);
            const QPointF c = box.center();
            const double u = box.width() / 8;
            painter.setPen(QPen(palette_color(p.warning), u / 3, Qt::SolidLine, Qt::RoundCap));
            painter.setBrush(Qt::NoBrush);
            painter.drawEllipse(c, 1.8 * u, 1.8 * u);
            painter.drawLine(c + QPointF(-0.8 * u, -0.8 * u), c + QPointF(0.8 * u, 0.8 * u));
            painter.drawLine(c + QPointF(0.8 * u, -0.8 * u), c + QPointF(-0.8 * u, 0.8 * u));
        });
        missing = draw([&](QPainter& painter, const QRectF& box) {
            frame(painter, box, Qt::DashLine);
            QFont font = painter.font();
            font.setPixelSize(static_cast<int>(box.height() / 3));
            font.setBold(true);
            painter.setFont(font);
            painter.setPen(palette_color(p.muted));
            painter.drawText(box, Qt::AlignCenter, QStringLiteral("?"));
        });
    }
};

ResultsModel::ResultsModel(ThumbnailLoader* loader, QObject* parent)
    : QAbstractListModel(parent),
      loader_(loader),
      icons_(std::make_unique<const Icons>(loader->edge())) {
    connect(loader_, &ThumbnailLoader::ready, this, [this](const QString& path) {
        for (int i = 0; i < static_cast<int>(shown_.size()); ++i) {
            if (row_at(i).path == path) {
                emit dataChanged(index(i), index(i), {Qt::DecorationRole});
            }
        }
    });
}

ResultsModel::~ResultsModel() = default;

int ResultsModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : static_cast<int>(shown_.size());
}

QVariant ResultsModel::data(const QModelIndex& index, int role) const {
    const ResultRow* row = at(index);
    if (row == nullptr) {
        return {};
    }
    switch (role) {
        case Qt::DisplayRole:
            return row->filename;
        case Qt::ToolTipRole:
            return row->tool_tip;
        case Qt::DecorationRole:
            return decoration(*row);
        case Qt::ForegroundRole:
            return palette_color(row->state == ResultState::failed    ? PALETTE.warning
                                 : row->state == ResultState::missing ? PALETTE.muted
                                                                      : PALETTE.ink);
        case PathRole:
            return row->path;
        case StateRole:
            return state_text(row->state);
        default:
            return {};
    }
}

const ResultRow* ResultsModel::at(const QModelIndex& index) const {
    if (!index.isValid() || index.model() != this || index.row() < 0 || index.row() >= rowCount()) {
        return nullptr;
    }
    return &row_at(index.row());
}

void ResultsModel::reset(std::vector<ResultRow> rows) {
    beginResetModel();
    rows_ = std::move(rows);
    keys_.clear();
    failed_ = 0;
    for (const ResultRow& row : rows_) {
        keys_.insert(row.key);
        failed_ += row.state == ResultState::failed ? 1 : 0;
    }
    select_shown();
    endResetModel();
}

void ResultsModel::prepend(ResultRow row) {
    keys_.insert(row.key);
    failed_ += row.state == ResultState::failed ? 1 : 0;
    const bool shown = passes(row);
    if (shown) {
        beginInsertRows({}, 0, 0);
    }
    rows_.insert(rows_.begin(), std::move(row));
    for (std::size_t& at : shown_) {
        ++at;
    }
    if (shown) {
        shown_.insert(shown_.begin(), 0);
        endInsertRows();
    }
}

void ResultsModel::set_filter(ResultsFilter filter, const QString& search) {
    beginResetModel();
    filter_ = filter;
    search_ = search.trimmed();
    select_shown();
    endResetModel();
}

std::vector<ResultRow> ResultsModel::rows_not_in(const std::set<ResultKey>& keys) const {
    std::vector<ResultRow> out;
    for (const ResultRow& row : rows_) {
        if (!keys.contains(row.key)) {
            out.push_back(row);
        }
    }
    return out;
}

QPixmap ResultsModel::decoration(const ResultRow& row) const {
    switch (row.state) {
        case ResultState::clip:
            return icons_->clip;
        case ResultState::failed:
            return icons_->failed;
        case ResultState::missing:
            return icons_->missing;
        case ResultState::image:
            break;
    }
    QPixmap thumbnail;
    switch (loader_->thumbnail(row.thumbnail, thumbnail)) {
        case ThumbnailLoader::State::ready:
            return thumbnail;
        case ThumbnailLoader::State::loading:
            return icons_->loading;
        case ThumbnailLoader::State::unreadable:
            break;
    }
    return icons_->picture;
}

const ResultRow& ResultsModel::row_at(int shown_row) const {
    return rows_[shown_[static_cast<std::size_t>(shown_row)]];
}

bool ResultsModel::passes(const ResultRow& row) const {
    const bool failed = row.state == ResultState::failed;
    if ((filter_ == ResultsFilter::succeeded && failed) ||
        (filter_ == ResultsFilter::failed && !failed)) {
        return false;
    }
    return search_.isEmpty() || row.filename.contains(search_, Qt::CaseInsensitive) ||
           row.prompt.contains(search_, Qt::CaseInsensitive);
}

void ResultsModel::select_shown() {
    shown_.clear();
    for (std::size_t i = 0; i < rows_.size(); ++i) {
        if (passes(rows_[i])) {
            shown_.push_back(i);
        }
    }
}

}  // namespace tk::ui
