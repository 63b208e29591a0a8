#pragma once
// How the Results view draws a tile, and the tile's measures.

#include <QStyledItemDelegate>

namespace tk::ui {

inline constexpr int RESULT_THUMBNAIL_EDGE = 112;
inline constexpr int RESULT_TILE_WIDTH = 140;
inline constexpr int RESULT_TILE_HEIGHT = 152;

// Draws a tile: the picture or icon on top, the file name below, a failure framed in the error
// colour. Every tile has the same size, so laying out thousands of them reads no data.
class ResultTileDelegate : public QStyledItemDelegate {
  public:
    using QStyledItemDelegate::QStyledItemDelegate;

    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    void paint(QPainter* painter, const QStyleOptionViewItem& option,
               const QModelIndex& index) const override;
};

}  // namespace tk::ui
