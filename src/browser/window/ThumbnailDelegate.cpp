/*
 * Paints each cell of the thumbnail grid as a fixed-size tile: pictureBox places a square of the
 * thumbnail size centred across the cell and kMargin below its top, paint fits the image or icon
 * into that square and writes the elided name under it, and sizeHint returns one size for every
 * index. For a thumbnail size of 128 and a 12-pixel-high font, every cell asks for 152 × 158
 * pixels.
 */
#include "ThumbnailDelegate.h"

#include <QApplication>
#include <QIcon>
#include <QImage>
#include <QPainter>

namespace orvanta {

namespace {
constexpr int kMargin = 6;
} // namespace

QString ThumbnailDelegate::shownName(const QString &name, const QFontMetrics &metrics, int width) {
    return metrics.elidedText(name, Qt::ElideMiddle, width);
}

QRect ThumbnailDelegate::pictureBox(const QRect &cell) const {
    // For a cell 152 pixels wide and size_ 128, the box starts (152 − 128) / 2 = 12 pixels in.
    return QRect(cell.x() + (cell.width() - size_) / 2, cell.y() + kMargin, size_, size_);
}

QSize ThumbnailDelegate::sizeHint(const QStyleOptionViewItem &option, const QModelIndex &) const {
    return QSize(size_ + 4 * kMargin, size_ + 3 * kMargin + option.fontMetrics.height());
}

void ThumbnailDelegate::paint(QPainter *p, const QStyleOptionViewItem &option,
                              const QModelIndex &index) const {
    p->save();
    const QRect cell = option.rect;
    const bool selected = option.state & QStyle::State_Selected;
    // Inset by one pixel so that neighbouring selected cells stay visibly apart.
    if (selected) p->fillRect(cell.adjusted(1, 1, -1, -1), option.palette.highlight());

    const QRect box = pictureBox(cell);
    const QVariant decoration = index.data(Qt::DecorationRole);
    if (decoration.typeId() == QMetaType::QImage) {
        const QImage image = decoration.value<QImage>();
        if (!image.isNull()) {
            // Fitted whole: never larger than it is, never cut.
            QSize shown = image.size();
            // Only a picture larger than the box is shrunk; a 400 × 300 image in a 128 box becomes
            // 128 × 96, while a 100 × 80 one stays at its own size.
            if (shown.width() > box.width() || shown.height() > box.height())
                shown.scale(box.size(), Qt::KeepAspectRatio);
            // Centred in both directions: the 128 × 96 picture sits (128 − 96) / 2 = 16 pixels
            // below the top of the box.
            const QRect target(box.x() + (box.width() - shown.width()) / 2,
                               box.y() + (box.height() - shown.height()) / 2, shown.width(), shown.height());
            // Smoothing is only needed when the picture is scaled.
            p->setRenderHint(QPainter::SmoothPixmapTransform, shown != image.size());
            p->drawImage(target, image);
        }
    } else if (decoration.canConvert<QIcon>()) {
        // An icon takes a square half as wide as the box, centred on the box's centre.
        const int side = box.width() / 2;
        const QRect iconBox(box.center().x() - side / 2, box.center().y() - side / 2, side, side);
        decoration.value<QIcon>().paint(p, iconBox);
    }

    // The name's line begins kMargin below the box and is as wide as the cell less a margin on
    // each side.
    const QRect text(cell.x() + kMargin, box.bottom() + kMargin, cell.width() - 2 * kMargin,
                     option.fontMetrics.height());
    p->setPen(option.palette.color(selected ? QPalette::HighlightedText : QPalette::Text));
    p->setFont(option.font);
    p->drawText(text, Qt::AlignHCenter | Qt::AlignVCenter,
                shownName(index.data(Qt::DisplayRole).toString(), option.fontMetrics, text.width()));
    p->restore();
}

} // namespace orvanta
