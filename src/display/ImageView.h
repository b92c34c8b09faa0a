#pragma once
// ImageView: the image view of a document window. Paints
// the tile grid of the rendered image (TiledLayer.h) and above it the crop
// overlay; zoom, orientation, panning, the mouse modes and every coordinate
// conversion come from ViewGeometry (ViewGeometry.h).
//
// Threads: everything here runs on the GUI thread, except the tile fetches,
// which run on the view's TileFetcher and touch only their tile's dirty and
// queued flags and the engine; their results are installed on the GUI
// thread. The destructor stops the fetcher before anything else goes.

#include "display/CropLayerController.h"
#include "display/TileFetcher.h"
#include "display/TiledLayer.h"
#include "display/ViewGeometry.h"

#include <QWidget>
#include <atomic>
#include <cmath>
#include <memory>

namespace orvanta {

class IccProfile;

class ImageView : public QWidget {
    Q_OBJECT
public:
    explicit ImageView(QWidget *parent = nullptr);
    ~ImageView() override;

    // A new or updated rendering: the first one is fitted; later ones keep
    // zoom and centre, and their tiles are fetched again (the stale pixels
    // stay until the new ones arrive).
    bool setImage(std::shared_ptr<TiledEngine> engine, int orientation);
    void setOrientation(int code);
    int orientation() const { return g_.orientation(); }

    double pixelScaleFactor() const { return g_.pixelScaleFactor(); }
    void setPixelScaleFactor(float z);
    void setScaleFactorToFit();
    // Zooms keeping the picture under the widget point where it is.
    void zoomAbout(QPointF widget, float z);

    // A second rendering of the same picture (a snapshot's settings) shown
    // left of a split line, the present one right of it; null ends the
    // comparison. The line is dragged with the mouse in the pan mode.
    void setCompareImage(std::shared_ptr<TiledEngine> engine, const QString &label = {});
    bool comparing() const { return compare_->image() != nullptr; }
    // Where the line is, as a fraction of the view's width.
    void setSplit(double fraction);
    double split() const { return split_; }
    bool compareSettled() const;

    // Clipped highlights in red, crushed shadows in blue (ClippingMarks.h).
    void setShowsClipping(bool on);
    bool showsClipping() const { return showsClipping_; }

    void setCursorTrackingMode(TrackingMode mode);
    TrackingMode cursorTrackingMode() const { return g_.trackingMode(); }
    void setCropRect(const Rect &unflipped);
    // The crop's shown width over height (none: free); see ViewGeometry.h.
    void setCropAspect(std::optional<double> shownRatio) { g_.setCropAspect(shownRatio); }
    Rect cropRect() const { return g_.cropArea(); }

    Point getPixelUnrotatedLocation() const { return g_.getPixelUnrotatedLocation(); }
    Rect displayedImageRect() const { return g_.displayedImageRect(); }
    // The tiles shown at the last refresh, in unflipped image pixels.
    Rect activeTiledRect() const;

    // For tests and benchmarks: every visible tile holds pixels of a real
    // render (no thumbnail substitute) and no fetch is waiting.
    bool isSettled() const;
    std::size_t fetchesStarted() const { return fetchesStarted_.load(); }
    const ViewGeometry &geometryModel() const { return g_; }

signals:
    // The wheel turned over the picture (a mouse's, not a touchpad's
    // scroll, and without Ctrl, which pans): in or out about that point.
    void wheelZoomRequested(bool in, QPointF at);
    // A double-click in the pan mode: fit or 100 % about that point.
    void fitOrActualSizeRequested(QPointF at);
    void eyedropperWasClicked(double x, double y);
    void cropRectChanged(double x, double y, double width, double height);
    // A line drawn in straighten mode, its ends in unflipped image pixels.
    void straightenLineDrawn(double x0, double y0, double x1, double y1);
    // Tiles were installed (a repaint follows).
    void tilesInstalled();

protected:
    void paintEvent(QPaintEvent *) override;
    void resizeEvent(QResizeEvent *) override;
    void mousePressEvent(QMouseEvent *) override;
    void mouseDoubleClickEvent(QMouseEvent *) override;
    void mouseMoveEvent(QMouseEvent *) override;
    void mouseReleaseEvent(QMouseEvent *) override;
    void wheelEvent(QWheelEvent *) override;
    void enterEvent(QEnterEvent *) override;
    void showEvent(QShowEvent *) override;
    void leaveEvent(QEvent *) override;

private:
    void syncBackingScale();
    // The profile of the screen the window is on; tiles converted again
    // when it changes.
    void followScreen();
    void markLocationChanged();
    void fetch(const std::shared_ptr<TiledLayer> &layer, const std::shared_ptr<TileSublayer> &tile);
    void install(const std::shared_ptr<TileSublayer> &tile, std::shared_ptr<const TilePixels> pixels,
                 bool thumbnail);
    void paintTiles(QPainter &p, const std::vector<std::shared_ptr<TileSublayer>> &tiles);
    double splitX() const { return std::round(width() * split_); }
    void updateCursor(Point view);
    Point toView(QPointF widget) const { return Point{widget.x(), height() - widget.y()}; }
    QTransform layerToWidget() const;
    QTransform unflippedToWidget() const;

    ViewGeometry g_;
    std::shared_ptr<TiledLayer> image_, overlay_, compare_;
    CropLayerController crop_;
    std::unique_ptr<TileFetcher> fetcher_;
    std::vector<std::shared_ptr<TileSublayer>> visible_, overlayVisible_, compareVisible_;
    double split_ = 0.5;
    bool draggingSplit_ = false;
    QString compareLabel_;
    bool pressed_ = false;
    bool showsClipping_ = false;
    bool followingScreen_ = false;
    std::shared_ptr<IccProfile> monitor_; // null until shown: DisplayColor's default
    Point lastDrag_{0, 0};
    std::atomic<std::size_t> fetchesStarted_{0};
};

} // namespace orvanta
