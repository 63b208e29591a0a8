#pragma once
// Thumbnails of image files: read and scaled on worker threads, kept in a bounded cache.

#include <QCache>
#include <QObject>
#include <QPixmap>
#include <QSet>
#include <QString>
#include <QThreadPool>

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

    int edge() const { return edge_; }
    // How many files have been read so far, or are being read.
    int reads_started() const { return reads_started_; }

  signals:
    // A thumbnail was read (or found unreadable).
    void ready(const QString& path);

  private:
    void finish(const QString& key, const QString& path, const QImage& image);

    int edge_;
    QThreadPool pool_;
    QCache<QString, QPixmap> cache_;  // cost in kilobytes
    QSet<QString> pending_;
    QSet<QString> unreadable_;
    int reads_started_ = 0;
};

}  // namespace tk::ui
