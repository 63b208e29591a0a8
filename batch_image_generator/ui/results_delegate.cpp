#include "batch_image_generator/ui/results_delegate.h"

#include <QPainter>
#include <QPixmap>

#include "batch_image_generator/ui/results_model.h"
#include "batch_image_generator/ui/theme.h"

namespace tk::ui {
namespace {

constexpr int TILE_MARGIN = 4;

}  // namespace

QSize ResultTileDelegate::sizeHint(const QStyleOptionViewItem&, const QModelIndex&) const {
    return {RESULT_TILE_WIDTH, RESULT_TILE_HEIGHT};
}

void ResultTileDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option,
                               const QModelIndex& index) const {
    painter->save();
    painter->setRenderHint(QPainter::Antialiasing);
    const QRectF tile =
        QRectF(option.rect).adjusted(TILE_MARGIN, TILE_MARGIN, -TILE_MARGIN, -TILE_MARGIN);
    const bool selected = option.state.testFlag(QStyle::State_Selected);
    const bool failed = index.data(ResultsModel::StateRole).toString() == QLatin1String("failed");
    if (selected || failed) {
        painter->setPen(failed ? QPen(palette_color(PALETTE.warning), 1.5) : Qt::NoPen);
        painter->setBrush(selected ? palette_color(PALETTE.accent_soft) : Qt::transparent);
        painter->drawRoundedRect(tile.adjusted(0.75, 0.75, -0.75, -0.75), 10, 10);
    }
    const QPixmap picture = index.data(Qt::DecorationRole).value<QPixmap>();
    const QRect picture_rect(option.rect.left() + (option.rect.width() - RESULT_THUMBNAIL_EDGE) / 2,
                             static_cast<int>(tile.top()) + 6, RESULT_THUMBNAIL_EDGE,
                             RESULT_THUMBNAIL_EDGE);
    painter->drawPixmap(picture_rect, picture);
    const QFontMetrics metrics(option.font);
    const QRect text_rect(static_cast<int>(tile.left()) + 6, picture_rect.bottom() + 5,
                          static_cast<int>(tile.width()) - 12, metrics.height() + 2);
    painter->setFont(option.font);
    painter->setPen(index.data(Qt::ForegroundRole).value<QColor>());
    painter->drawText(text_rect, Qt::AlignHCenter | Qt::AlignVCenter,
                      metrics.elidedText(index.data(Qt::DisplayRole).toString(), Qt::ElideMiddle,
                                         text_rect.width()));
    painter->restore();
}

}  // namespace tk::ui
