/*
 * Wraps a HistogramUpdater in a widget: setImage hands each source and the current output size to
 * the updater, and the updater's completion callback lands in updateDone. updateDone copies the
 * finished 16-bit picture into a QImage, keeps the clipped shares and schedules a repaint.
 * paintEvent fills the widget with the palette's mid colour, draws the picture inset by one pixel
 * and writes the two shares in the top corners.
 */
#include "HistogramView.h"

#include <QFont>
#include <QPainter>
#include <QPointer>

namespace orvanta {

HistogramView::HistogramView(QWidget *parent) : QWidget(parent) {
    setAttribute(Qt::WA_OpaquePaintEvent);
    // The callback holds a QPointer, so a build that finishes after the view is destroyed does
    // nothing.
    QPointer<HistogramView> self(this);
    updater_ = HistogramUpdater::create([self] {
        if (self) self->updateDone();
    });
}

Size HistogramView::outputSize() const {
    const double dpr = devicePixelRatioF();
    // Less 2 for the one-pixel border that paintEvent leaves on each side; for example, a 200×100
    // widget at ratio 2 gives 398×198.
    return Size{std::floor(width() * dpr) - 2, std::floor(height() * dpr) - 2};
}

void HistogramView::setImage(std::shared_ptr<ImageBuffer> buffer) {
    updater_->setImage(std::move(buffer), outputSize());
}

void HistogramView::updateDone() {
    auto pic = updater_->picture();
    if (!pic) return;
    QImage img(pic->imageWidth, pic->imageHeight, QImage::Format_RGBX64);
    for (int y = 0; y < pic->imageHeight; ++y)
        std::memcpy(img.scanLine(y), pic->bufferU16ForRow(y), std::size_t(pic->imageWidth) * 8);
    // Tagged with the ratio so that drawImage maps the backing-sized picture onto logical pixels.
    img.setDevicePixelRatio(devicePixelRatioF());
    picture_ = std::move(img);
    clipped_ = updater_->clipped();
    update();
    emit pictureChanged();
}

void HistogramView::paintEvent(QPaintEvent *) {
    QPainter p(this);
    p.fillRect(rect(), palette().color(QPalette::Mid)); // the grid colour
    if (picture_.isNull()) return;
    p.drawImage(QRectF(rect()).adjusted(1, 1, -1, -1), picture_);
    QFont f = font();
    f.setPointSizeF(f.pointSizeF() * 0.8);
    p.setFont(f);
    const QRect text = rect().adjusted(4, 2, -4, -2);
    // In the marks' colours when there is any, else quietly.
    const auto draw = [&](double share, Qt::Alignment side, QColor mark) {
        p.setPen(share > 0 ? mark : QColor(150, 150, 150));
        p.drawText(text, int(side | Qt::AlignTop), QString::fromStdString(clippedShareText(share)));
    };
    draw(clipped_.shadows, Qt::AlignLeft, QColor(110, 150, 255));
    draw(clipped_.highlights, Qt::AlignRight, QColor(255, 90, 90));
}

} // namespace orvanta
