#pragma once
// HistogramView: the live RGB histogram of a document window, with the shares
// of clipped highlights and crushed shadows. Hands each new
// source (the engine's thumbnail of the rendering) to a HistogramUpdater,
// which builds on the shared queue with the newest source winning, and
// draws the finished picture at the view's backing size. GUI thread only;
// the picture comes back through the platform's main queue.

#include "display/HistogramBuilder.h"

#include <QImage>
#include <QWidget>

namespace orvanta {

class HistogramView : public QWidget {
    Q_OBJECT
public:
    explicit HistogramView(QWidget *parent = nullptr);

    void setImage(std::shared_ptr<ImageBuffer> buffer);
    // The picture size a build started now would get: backing pixels less 2.
    Size outputSize() const;
    const QImage &picture() const { return picture_; }
    // The shares of the picture's pixels clipped, shown in its top corners
    // (shadows left, highlights right).
    ClippedShares clipped() const { return clipped_; }
    int buildsDone() const { return updater_->buildsDone(); }

signals:
    void pictureChanged();

protected:
    void paintEvent(QPaintEvent *) override;

private:
    void updateDone();

    std::shared_ptr<HistogramUpdater> updater_;
    QImage picture_;
    ClippedShares clipped_;
};

} // namespace orvanta
