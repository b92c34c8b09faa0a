#pragma once
// How the browser's grid draws a cell: the thumbnail fitted, whole and
// centred, into a square box of the thumbnail size, whatever its shape, and
// under it the file name on one line, elided in the middle (a camera's names
// differ at their end; the tool tip holds the whole name). Every cell is the
// same size, so a portrait picture never covers its name and cells do not
// grow with what they hold.

#include <QStyledItemDelegate>

namespace orvanta {

class ThumbnailDelegate : public QStyledItemDelegate {
public:
    ThumbnailDelegate(int thumbnailSize, QObject *parent)
        : QStyledItemDelegate(parent), size_(thumbnailSize) {}

    void paint(QPainter *painter, const QStyleOptionViewItem &option,
               const QModelIndex &index) const override;
    QSize sizeHint(const QStyleOptionViewItem &option, const QModelIndex &index) const override;

    // The name as the cell shows it in width pixels of that font.
    static QString shownName(const QString &name, const QFontMetrics &metrics, int width);
    // Where the picture goes in a cell.
    QRect pictureBox(const QRect &cell) const;

private:
    int size_;
};

} // namespace orvanta
