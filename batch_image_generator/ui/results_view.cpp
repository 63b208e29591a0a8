#include "batch_image_generator/ui/results_view.h"

#include <QAbstractListModel>
#include <QApplication>
#include <QClipboard>
#include <QDir>
#include <QFileInfo>
#include <QKeyEvent>
#include <QMenu>
#include <QPainter>
#include <QPainterPath>
#include <QPersistentModelIndex>
#include <QPixmap>
#include <QScrollBar>
#include <QStyledItemDelegate>

#include <algorithm>
#include <exception>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "batch_image_generator/enums.h"
#include "batch_image_generator/generator/planning/naming.h"
#include "batch_image_generator/generator/records/recorded_entries.h"
#include "batch_image_generator/support/text.h"
#include "batch_image_generator/ui/app_paths.h"
#include "batch_image_generator/ui/theme.h"
#include "batch_image_generator/ui/thumbnail_loader.h"

namespace fs = std::filesystem;

namespace tk::ui {
namespace {

constexpr int THUMBNAIL_EDGE = 112;
constexpr int TILE_WIDTH = 140;
constexpr int TILE_HEIGHT = 152;
constexpr int TILE_MARGIN = 4;

QString qt(const std::string& text) {
    return QString::fromStdString(text);
}

// Items are told apart by run and position; a run lists each position once.
using RowKey = std::pair<std::string, int>;

enum class RowState { image, clip, failed, missing };

struct ResultRow {
    RowKey key;
    RowState state = RowState::image;
    QString path;  // absolute
    QString filename;
    QString prompt;
    QString error;
    QString tool_tip;
    ThumbnailKey thumbnail;  // pictures only
};

bool is_clip(const ResultEntry& entry, const fs::path& path) {
    if (entry.settings.generation_mode == GenerationMode::video) {
        return true;
    }
    const std::string extension = to_lower(path_to_utf8(path.extension()));
    return extension == ".mp4" || extension == ".webm" || extension == ".mov";
}

// Builds the row of one entry; reads the file's state from disk (safe on a worker thread).
ResultRow make_row(const ResultEntry& entry, const fs::path& folder) {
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
        row.state = RowState::failed;
        tip << QStringLiteral("Error: ") + qt(entry.error);
    } else if (!QFileInfo(row.path).isFile()) {
        row.state = RowState::missing;
        tip << QStringLiteral("Missing: the file is no longer on disk.");
    } else if (is_clip(entry, path)) {
        row.state = RowState::clip;
    } else {
        row.state = RowState::image;
        row.thumbnail = ThumbnailKey::of_file(row.path);
    }
    row.tool_tip = tip.join(QLatin1Char('\n'));
    return row;
}

// True when `path` lies below `folder` (both absolute, links resolved).
bool inside_folder(const fs::path& path, const fs::path& folder) {
    const fs::path relative = path.lexically_relative(folder);
    return !folder.empty() && !relative.empty() && *relative.begin() != ".." &&
           relative != fs::path(".");
}

// The drawn icons of tiles without a thumbnail.
struct TileIcons {
    QPixmap loading;
    QPixmap picture;  // an image the loader cannot read
    QPixmap clip;
    QPixmap failed;
    QPixmap missing;

    explicit TileIcons(int edge) {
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

QString state_text(RowState state) {
    switch (state) {
        case RowState::image:
            return QStringLiteral("image");
        case RowState::clip:
            return QStringLiteral("clip");
        case RowState::failed:
            return QStringLiteral("failed");
        case RowState::missing:
            return QStringLiteral("missing");
    }
    return {};
}

// Draws a tile: the picture or icon on top, the file name below, a failure framed in the error
// colour. Every tile has the same size, so laying out thousands of them reads no data.
class TileDelegate : public QStyledItemDelegate {
  public:
    using QStyledItemDelegate::QStyledItemDelegate;

    QSize sizeHint(const QStyleOptionViewItem&, const QModelIndex&) const override {
        return {TILE_WIDTH, TILE_HEIGHT};
    }

    void paint(QPainter* painter, const QStyleOptionViewItem& option,
               const QModelIndex& index) const override {
        painter->save();
        painter->setRenderHint(QPainter::Antialiasing);
        const QRectF tile =
            QRectF(option.rect).adjusted(TILE_MARGIN, TILE_MARGIN, -TILE_MARGIN, -TILE_MARGIN);
        const bool selected = option.state.testFlag(QStyle::State_Selected);
        const bool failed =
            index.data(ResultsView::StateRole).toString() == QLatin1String("failed");
        if (selected || failed) {
            painter->setPen(failed ? QPen(palette_color(PALETTE.warning), 1.5) : Qt::NoPen);
            painter->setBrush(selected ? palette_color(PALETTE.accent_soft) : Qt::transparent);
            painter->drawRoundedRect(tile.adjusted(0.75, 0.75, -0.75, -0.75), 10, 10);
        }
        const QPixmap picture = index.data(Qt::DecorationRole).value<QPixmap>();
        const QRect picture_rect(option.rect.left() + (option.rect.width() - THUMBNAIL_EDGE) / 2,
                                 static_cast<int>(tile.top()) + 6, THUMBNAIL_EDGE, THUMBNAIL_EDGE);
        painter->drawPixmap(picture_rect, picture);
        const QFontMetrics metrics(option.font);
        const QRect text_rect(static_cast<int>(tile.left()) + 6, picture_rect.bottom() + 5,
                              static_cast<int>(tile.width()) - 12, metrics.height() + 2);
        painter->setFont(option.font);
        painter->setPen(index.data(Qt::ForegroundRole).value<QColor>());
        painter->drawText(text_rect, Qt::AlignHCenter | Qt::AlignVCenter,
                          metrics.elidedText(index.data(Qt::DisplayRole).toString(),
                                             Qt::ElideMiddle, text_rect.width()));
        painter->restore();
    }
};

}  // namespace

// The rows of the view, newest first: all of them, and those that the filter and the search
// show. Thumbnails are asked for only when a tile is drawn.
class ResultsModel : public QAbstractListModel {
  public:
    ResultsModel(ThumbnailLoader* loader, QObject* parent)
        : QAbstractListModel(parent), loader_(loader), icons_(loader->edge()) {
        connect(loader_, &ThumbnailLoader::ready, this, [this](const QString& path) {
            for (int i = 0; i < static_cast<int>(shown_.size()); ++i) {
                if (row_at(i).path == path) {
                    emit dataChanged(index(i), index(i), {Qt::DecorationRole});
                }
            }
        });
    }

    int rowCount(const QModelIndex& parent = {}) const override {
        return parent.isValid() ? 0 : static_cast<int>(shown_.size());
    }

    QVariant data(const QModelIndex& index, int role) const override {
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
                return palette_color(row->state == RowState::failed    ? PALETTE.warning
                                     : row->state == RowState::missing ? PALETTE.muted
                                                                       : PALETTE.ink);
            case ResultsView::PathRole:
                return row->path;
            case ResultsView::StateRole:
                return state_text(row->state);
            default:
                return {};
        }
    }

    const ResultRow* at(const QModelIndex& index) const {
        if (!index.isValid() || index.model() != this || index.row() < 0 ||
            index.row() >= rowCount()) {
            return nullptr;
        }
        return &row_at(index.row());
    }

    bool contains(const RowKey& key) const { return keys_.contains(key); }

    void reset(std::vector<ResultRow> rows) {
        beginResetModel();
        rows_ = std::move(rows);
        keys_.clear();
        failed_ = 0;
        for (const ResultRow& row : rows_) {
            keys_.insert(row.key);
            failed_ += row.state == RowState::failed ? 1 : 0;
        }
        select_shown();
        endResetModel();
    }

    void prepend(ResultRow row) {
        keys_.insert(row.key);
        failed_ += row.state == RowState::failed ? 1 : 0;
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

    // Shows the rows of `filter` whose file name or prompt holds `search` (ignoring case).
    void set_filter(ResultsView::Filter filter, const QString& search) {
        beginResetModel();
        filter_ = filter;
        search_ = search.trimmed();
        select_shown();
        endResetModel();
    }

    int total() const { return static_cast<int>(rows_.size()); }
    int failed() const { return failed_; }

    // Takes the rows whose keys are not in `keys`, in order.
    std::vector<ResultRow> rows_not_in(const std::set<RowKey>& keys) const {
        std::vector<ResultRow> out;
        for (const ResultRow& row : rows_) {
            if (!keys.contains(row.key)) {
                out.push_back(row);
            }
        }
        return out;
    }

  private:
    QPixmap decoration(const ResultRow& row) const {
        switch (row.state) {
            case RowState::clip:
                return icons_.clip;
            case RowState::failed:
                return icons_.failed;
            case RowState::missing:
                return icons_.missing;
            case RowState::image:
                break;
        }
        QPixmap thumbnail;
        switch (loader_->thumbnail(row.thumbnail, thumbnail)) {
            case ThumbnailLoader::State::ready:
                return thumbnail;
            case ThumbnailLoader::State::loading:
                return icons_.loading;
            case ThumbnailLoader::State::unreadable:
                break;
        }
        return icons_.picture;
    }

    const ResultRow& row_at(int shown_row) const {
        return rows_[shown_[static_cast<std::size_t>(shown_row)]];
    }

    bool passes(const ResultRow& row) const {
        const bool failed = row.state == RowState::failed;
        if ((filter_ == ResultsView::Filter::succeeded && failed) ||
            (filter_ == ResultsView::Filter::failed && !failed)) {
            return false;
        }
        return search_.isEmpty() || row.filename.contains(search_, Qt::CaseInsensitive) ||
               row.prompt.contains(search_, Qt::CaseInsensitive);
    }

    void select_shown() {
        shown_.clear();
        for (std::size_t i = 0; i < rows_.size(); ++i) {
            if (passes(rows_[i])) {
                shown_.push_back(i);
            }
        }
    }

    ThumbnailLoader* loader_;
    TileIcons icons_;
    std::vector<ResultRow> rows_;
    std::vector<std::size_t> shown_;  // positions in rows_ of the rows shown, in order
    std::set<RowKey> keys_;
    int failed_ = 0;
    ResultsView::Filter filter_ = ResultsView::Filter::all;
    QString search_;
};

ResultsView::ResultsView(QWidget* parent)
    : QListView(parent),
      loader_(new ThumbnailLoader(THUMBNAIL_EDGE, this)),
      model_(new ResultsModel(loader_, this)) {
    setObjectName(QStringLiteral("results_view"));
    manifest_pool_.setMaxThreadCount(1);
    setModel(model_);
    setItemDelegate(new TileDelegate(this));
    setViewMode(QListView::IconMode);
    setMovement(QListView::Static);
    setResizeMode(QListView::Adjust);
    setWrapping(true);
    setUniformItemSizes(true);
    setLayoutMode(QListView::Batched);
    setBatchSize(500);
    setGridSize({TILE_WIDTH, TILE_HEIGHT});
    setIconSize({THUMBNAIL_EDGE, THUMBNAIL_EDGE});
    setSpacing(0);
    setFrameShape(QFrame::NoFrame);
    setSelectionMode(QAbstractItemView::SingleSelection);
    setEditTriggers(QAbstractItemView::NoEditTriggers);
    setDragEnabled(false);
    setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    setContextMenuPolicy(Qt::CustomContextMenu);
    connect(verticalScrollBar(), &QScrollBar::valueChanged, this,
            [this] { keep_thumbnails_near_view(); });
    const auto model_changed = [this] {
        keep_thumbnails_near_view();
        emit counts_changed(model_->rowCount(), model_->total(), model_->failed());
    };
    connect(model_, &QAbstractItemModel::modelReset, this, model_changed);
    connect(model_, &QAbstractItemModel::rowsInserted, this, model_changed);
    connect(this, &QAbstractItemView::doubleClicked, this,
            [this](const QModelIndex& index) { open_result(index); });
    connect(this, &QWidget::customContextMenuRequested, this,
            [this](const QPoint& position) { show_context_menu(position); });
}

ResultsView::~ResultsView() {
    // The manifest read may still run; it delivers to this object, so wait for it here.
    manifest_pool_.clear();
    manifest_pool_.waitForDone();
}

void ResultsView::show_output_folder(const fs::path& output_folder) {
    const std::uint64_t load = ++load_id_;
    model_->reset({});
    manifest_pool_.clear();
    if (output_folder.empty()) {
        folder_.clear();
        loading_ = false;
        emit recorded_failures_read(0);
        return;
    }
    folder_ = resolve_record_path(output_folder);
    loading_ = true;
    manifest_pool_.start([this, load, folder = folder_] {
        auto rows = std::make_shared<std::vector<ResultRow>>();
        const std::vector<ResultEntry> entries = read_recorded_entries(folder);
        const int failures = static_cast<int>(latest_failures(entries).size());
        rows->reserve(entries.size());
        for (auto entry = entries.rbegin(); entry != entries.rend(); ++entry) {
            rows->push_back(make_row(*entry, folder));
        }
        QMetaObject::invokeMethod(
            this,
            [this, load, rows, failures] {
                if (load != load_id_) {
                    return;  // another folder was chosen meanwhile
                }
                emit recorded_failures_read(failures);
                loading_ = false;
                // Items that finished while the manifest was read and are not in it yet stay
                // on top.
                std::set<RowKey> keys;
                for (const ResultRow& row : *rows) {
                    keys.insert(row.key);
                }
                std::vector<ResultRow> merged = model_->rows_not_in(keys);
                merged.insert(merged.end(), std::make_move_iterator(rows->begin()),
                              std::make_move_iterator(rows->end()));
                model_->reset(std::move(merged));
            },
            Qt::QueuedConnection);
    });
}

void ResultsView::add_result(const ResultEntry& entry) {
    const fs::path path = path_from_utf8(entry.output_path);
    if (!inside_folder(path, folder_) || model_->contains({entry.run_id, entry.index})) {
        return;
    }
    const int shown = model_->rowCount();
    model_->prepend(make_row(entry, folder_));
    if (model_->rowCount() == shown) {
        // Left out by the filter or the search: only the counts change.
        emit counts_changed(model_->rowCount(), model_->total(), model_->failed());
    }
}

void ResultsView::set_filter(Filter filter, const QString& search) {
    model_->set_filter(filter, search);
}

int ResultsView::total_count() const {
    return model_->total();
}

int ResultsView::failed_count() const {
    return model_->failed();
}

QString ResultsView::detail_text(const QModelIndex& index) const {
    const ResultRow* row = model_->at(index);
    if (row == nullptr) {
        return {};
    }
    if (row->state == RowState::failed) {
        return row->filename + QStringLiteral(" failed: ") + row->error;
    }
    if (row->state == RowState::missing) {
        return row->filename + QStringLiteral(" is no longer on disk. Prompt: ") + row->prompt;
    }
    return row->filename + QStringLiteral(" - Prompt: ") + row->prompt;
}

void ResultsView::clear() {
    show_output_folder({});
}

void ResultsView::open_result(const QModelIndex& index) {
    const ResultRow* row = model_->at(index);
    if (row == nullptr || row->state == RowState::failed) {
        return;
    }
    const QString title = QStringLiteral("Could not open file");
    if (!QFileInfo(row->path).isFile()) {
        emit action_failed(
            title, QDir::toNativeSeparators(row->path) + QStringLiteral(" is no longer on disk."));
        return;
    }
    try {
        open_path_in_system_app(path_from_utf8(row->path.toStdString()));
    } catch (const std::exception& error) {
        emit action_failed(title, QString::fromStdString(error.what()));
    }
}

void ResultsView::show_in_folder(const QModelIndex& index) {
    const ResultRow* row = model_->at(index);
    if (row == nullptr) {
        return;
    }
    const QString title = QStringLiteral("Could not open folder");
    const QString folder = QFileInfo(row->path).absolutePath();
    if (!QFileInfo(folder).isDir()) {
        emit action_failed(
            title, QDir::toNativeSeparators(folder) + QStringLiteral(" is no longer on disk."));
        return;
    }
    try {
        open_path_in_system_app(path_from_utf8(folder.toStdString()));
    } catch (const std::exception& error) {
        emit action_failed(title, QString::fromStdString(error.what()));
    }
}

void ResultsView::copy_path(const QModelIndex& index) {
    if (const ResultRow* row = model_->at(index)) {
        QApplication::clipboard()->setText(QDir::toNativeSeparators(row->path));
    }
}

void ResultsView::keyPressEvent(QKeyEvent* event) {
    if ((event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) &&
        currentIndex().isValid()) {
        open_result(currentIndex());
        return;
    }
    QListView::keyPressEvent(event);
}

void ResultsView::resizeEvent(QResizeEvent* event) {
    QListView::resizeEvent(event);
    keep_thumbnails_near_view();
}

void ResultsView::keep_thumbnails_near_view() {
    // Every tile has the grid's size, so the rows near the view follow from the scroll
    // position alone.
    const int columns = std::max(1, viewport()->width() / TILE_WIDTH);
    const int height = viewport()->height();
    const int top = verticalScrollBar()->value();
    const int first = std::max(0, (top - height) / TILE_HEIGHT) * columns;
    const int last =
        std::min(model_->rowCount() - 1, ((top + 2 * height) / TILE_HEIGHT + 1) * columns - 1);
    QSet<QString> keys;
    for (int row = first; row <= last; ++row) {
        const ResultRow* result = model_->at(model_->index(row));
        if (result != nullptr && result->state == RowState::image) {
            keys.insert(result->thumbnail.text());
        }
    }
    loader_->keep_only(std::move(keys));
}

void ResultsView::show_context_menu(const QPoint& position) {
    const QPersistentModelIndex index(indexAt(position));
    if (!index.isValid()) {
        return;
    }
    auto* menu = new QMenu(this);
    menu->setObjectName(QStringLiteral("results_context_menu"));
    menu->setAttribute(Qt::WA_DeleteOnClose);
    // The row may be gone when an action is picked (a reload); the index then is invalid.
    menu->addAction(QStringLiteral("Show in Folder"), this,
                    [this, index] { show_in_folder(index); });
    menu->addAction(QStringLiteral("Copy Path"), this, [this, index] { copy_path(index); });
    menu->popup(viewport()->mapToGlobal(position));
}

}  // namespace tk::ui
