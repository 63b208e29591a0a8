#include "batch_image_generator/ui/results_view.h"

#include <QApplication>
#include <QClipboard>
#include <QDir>
#include <QFileInfo>
#include <QKeyEvent>
#include <QMenu>
#include <QPersistentModelIndex>
#include <QScrollBar>
#include <QSet>

#include <algorithm>
#include <exception>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "batch_image_generator/generator/planning/naming.h"
#include "batch_image_generator/generator/records/recorded_entries.h"
#include "batch_image_generator/support/text.h"
#include "batch_image_generator/ui/app_paths.h"
#include "batch_image_generator/ui/results_delegate.h"
#include "batch_image_generator/ui/results_model.h"
#include "batch_image_generator/ui/thumbnail_loader.h"

namespace fs = std::filesystem;

namespace tk::ui {

ResultsView::ResultsView(QWidget* parent)
    : QListView(parent),
      loader_(new ThumbnailLoader(RESULT_THUMBNAIL_EDGE, this)),
      model_(new ResultsModel(loader_, this)) {
    setObjectName(QStringLiteral("results_view"));
    manifest_pool_.setMaxThreadCount(1);
    setModel(model_);
    setItemDelegate(new ResultTileDelegate(this));
    setViewMode(QListView::IconMode);
    setMovement(QListView::Static);
    setResizeMode(QListView::Adjust);
    setWrapping(true);
    setUniformItemSizes(true);
    setLayoutMode(QListView::Batched);
    setBatchSize(500);
    setGridSize({RESULT_TILE_WIDTH, RESULT_TILE_HEIGHT});
    setIconSize({RESULT_THUMBNAIL_EDGE, RESULT_THUMBNAIL_EDGE});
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
            rows->push_back(make_result_row(*entry, folder));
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
                std::set<ResultKey> keys;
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
    model_->prepend(make_result_row(entry, folder_));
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
    if (row->state == ResultState::failed) {
        return row->filename + QStringLiteral(" failed: ") + row->error;
    }
    if (row->state == ResultState::missing) {
        return row->filename + QStringLiteral(" is no longer on disk. Prompt: ") + row->prompt;
    }
    return row->filename + QStringLiteral(" - Prompt: ") + row->prompt;
}

void ResultsView::clear() {
    show_output_folder({});
}

void ResultsView::open_result(const QModelIndex& index) {
    const ResultRow* row = model_->at(index);
    if (row == nullptr || row->state == ResultState::failed) {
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
    const int columns = std::max(1, viewport()->width() / RESULT_TILE_WIDTH);
    const int height = viewport()->height();
    const int top = verticalScrollBar()->value();
    const int first = std::max(0, (top - height) / RESULT_TILE_HEIGHT) * columns;
    const int last = std::min(model_->rowCount() - 1,
                              ((top + 2 * height) / RESULT_TILE_HEIGHT + 1) * columns - 1);
    QSet<QString> keys;
    for (int row = first; row <= last; ++row) {
        const ResultRow* result = model_->at(model_->index(row));
        if (result != nullptr && result->state == ResultState::image) {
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
