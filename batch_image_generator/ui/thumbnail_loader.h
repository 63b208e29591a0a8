#pragma once
// Thumbnails of image files: read and scaled on worker threads, kept in a bounded cache.

#include <QCache>
#include <QObject>
#include <QPixmap>
#include <QSet>
#include <QString>
#include <QThreadPool>

#include <atomic>
#include <mutex>

namespace tk::ui {

// One version of a file: its path with the modification time and size seen when it was listed.
// A file replaced since then has another key and gets a fresh thumbnail.
struct ThumbnailKey {
    QString path;
    qint64 modified_ms = 0;
    qint64 size = 0;
    // Reads the file's time and size now.
    static ThumbnailKey of_file(const QString& path);
    QString text() const;
};

class ThumbnailLoader : public QObject {
    Q_OBJECT
  public:
    // Thumbnails are `edge` by `edge` pixels: the image scaled down to fit (never up), centred on
    // a transparent square.
    explicit ThumbnailLoader(int edge, QObject* parent = nullptr);
    // Drops the reads not yet started and waits for those under way.
    ~ThumbnailLoader() override;

    enum class State { loading, ready, unreadable };
    // The thumbnail of `key` in `out` when it is loaded. Otherwise the first call starts reading
    // it and `ready` is emitted once it is done; the answer is then "loading". The reads asked
    // for last are done first, so the items in view come before those scrolled past.
    State thumbnail(const ThumbnailKey& key, QPixmap& out);

    // Only the thumbnails of `keys` (ThumbnailKey::text) are still wanted: a read queued for
    // any other is dropped when its turn comes, unread, and asked for again if its tile comes
    // back into view. Until the first call every read is wanted.
    void keep_only(QSet<QString> keys);

    int edge() const { return edge_; }
    // How many reads have been asked for so far (queued, under way or done).
    int reads_started() const { return reads_started_; }
    // How many files have been decoded (or found unreadable), and how many queued reads were
    // dropped unread because their tiles had scrolled away.
    int files_read() const { return files_read_.load(); }
    int reads_dropped() const { return reads_dropped_; }

  signals:
    // A thumbnail was read (or found unreadable).
    void ready(const QString& path);

  private:
    // True when the read of `key` is still wanted (called on the reading threads).
    bool wanted(const QString& key);
    void finish(const QString& key, const QString& path, const QImage& image, bool dropped);

    int edge_;
    QThreadPool pool_;
    QCache<QString, QPixmap> cache_;  // cost in kilobytes
    QSet<QString> pending_;
    QSet<QString> unreadable_;
    int reads_started_ = 0;
    int reads_dropped_ = 0;
    std::atomic<int> files_read_{0};
    // The keys kept by keep_only, read by the reading threads under the mutex.
    std::mutex wanted_mutex_;
    bool all_wanted_ = true;
    QSet<QString> wanted_;
};

}  // namespace tk::ui
