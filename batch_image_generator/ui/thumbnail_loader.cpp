#include "batch_image_generator/ui/thumbnail_loader.h"

#include <QDateTime>
#include <QFileInfo>
#include <QImage>
#include <QImageReader>
#include <QPainter>

#include <algorithm>
#include <utility>

namespace tk::ui {
namespace {

constexpr int CACHE_KILOBYTES = 64 * 1024;
constexpr int READ_THREADS = 2;

// Runs on a worker thread: QImage and QPainter on an image are safe there, QPixmap is not.
QImage read_thumbnail(const QString& path, int edge) {
    QImageReader reader(path);
    reader.setAutoTransform(true);
    const QSize full = reader.size();
    if (full.isValid() && (full.width() > edge || full.height() > edge)) {
        // Decoders that can scale while decoding (JPEG) then skip most of the work.
        reader.setScaledSize(full.scaled(edge, edge, Qt::KeepAspectRatio));
    }
    QImage image = reader.read();
    if (image.isNull()) {
        return {};
    }
    if (image.width() > edge || image.height() > edge) {
        image = image.scaled(edge, edge, Qt::KeepAspectRatio, Qt::SmoothTransformation);
    }
    QImage square(edge, edge, QImage::Format_ARGB32_Premultiplied);
    square.fill(Qt::transparent);
    QPainter painter(&square);
    painter.drawImage((edge - image.width()) / 2, (edge - image.height()) / 2, image);
    painter.end();
    return square;
}

}  // namespace

ThumbnailKey ThumbnailKey::of_file(const QString& path) {
    const QFileInfo info(path);
    return {path, info.lastModified().toMSecsSinceEpoch(), info.size()};
}

QString ThumbnailKey::text() const {
    return path + QLatin1Char('|') + QString::number(modified_ms) + QLatin1Char('|') +
           QString::number(size);
}

ThumbnailLoader::ThumbnailLoader(int edge, QObject* parent)
    : QObject(parent), edge_(edge), cache_(CACHE_KILOBYTES) {
    pool_.setMaxThreadCount(READ_THREADS);
}

ThumbnailLoader::~ThumbnailLoader() {
    pool_.clear();
    pool_.waitForDone();
}

ThumbnailLoader::State ThumbnailLoader::thumbnail(const ThumbnailKey& key, QPixmap& out) {
    const QString text = key.text();
    if (const QPixmap* cached = cache_.object(text)) {
        out = *cached;
        return State::ready;
    }
    if (unreadable_.contains(text)) {
        return State::unreadable;
    }
    if (!pending_.contains(text)) {
        pending_.insert(text);
        ++reads_started_;
        const QString path = key.path;
        const int edge = edge_;
        // Later requests get a higher priority: what is in view now goes first.
        pool_.start(
            [this, text, path, edge] {
                // A tile scrolled away while its read waited: drop it unread.
                const bool dropped = !wanted(text);
                QImage image;
                if (!dropped) {
                    image = read_thumbnail(path, edge);
                    ++files_read_;
                }
                // Delivered on the loader's thread; the destructor waits for this task, and
                // events still queued for a destroyed loader are dropped with it.
                QMetaObject::invokeMethod(
                    this,
                    [this, text, path, image, dropped] { finish(text, path, image, dropped); },
                    Qt::QueuedConnection);
            },
            reads_started_);
    }
    return State::loading;
}

void ThumbnailLoader::keep_only(QSet<QString> keys) {
    const std::lock_guard lock(wanted_mutex_);
    all_wanted_ = false;
    wanted_ = std::move(keys);
}

bool ThumbnailLoader::wanted(const QString& key) {
    const std::lock_guard lock(wanted_mutex_);
    return all_wanted_ || wanted_.contains(key);
}

void ThumbnailLoader::finish(const QString& key, const QString& path, const QImage& image,
                             bool dropped) {
    pending_.remove(key);
    if (dropped) {
        // Asked for again when its tile is drawn again: at once when it came back into view
        // while its read waited.
        ++reads_dropped_;
        if (wanted(key)) {
            emit ready(path);
        }
        return;
    }
    if (image.isNull()) {
        unreadable_.insert(key);
    } else {
        const int kilobytes = std::max(1, static_cast<int>(image.sizeInBytes() / 1024));
        cache_.insert(key, new QPixmap(QPixmap::fromImage(image)), kilobytes);
    }
    emit ready(path);
}

}  // namespace tk::ui
