/*
 * Shows a tiled rendering on a QWidget. ViewGeometry holds zoom, orientation, crop and the mouse
 * modes, and three TiledLayer objects hold the tiles of the picture, of the crop overlay and of an
 * optional comparison rendering. markLocationChanged refreshes the layers for the view's active
 * area and passes dirty tiles to fetch. fetch converts them to the monitor's colours on the
 * TileFetcher and queues install back on the GUI thread. paintEvent draws whatever contents the
 * visible tiles hold at that moment. Mouse, wheel and enter events are turned into view
 * coordinates (y up) for ViewGeometry, and their results go out as signals.
 */
#include "ImageView.h"

#include "display/ClippingMarks.h"
#include "display/DisplayColor.h"
#include "display/MonitorProfile.h"
#include "input/BitmapReader.h"

#include <QCursor>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>
#include <QPointer>
#include <QTimer>
#include <QWheelEvent>
#include <QWindow>
#include <algorithm>
#include <thread>

namespace orvanta {

namespace {

// The three cursors of our own drawing, by name, with their hot spots.
QCursor cursorNamed(const char *name) {
    // Any name other than the eyedropper gets one of the two double arrows, 17 pixels square.
    const bool eyedropper = std::string_view(name) == "CursorEyedropper";
    QPixmap pm(eyedropper ? 22 : 17, eyedropper ? 22 : 17);
    pm.fill(Qt::transparent);
    QPainter p(&pm);
    p.setRenderHint(QPainter::Antialiasing);
    if (eyedropper) {
        // A pipette from the bottom-left tip (1, 20) up to the bulb.
        QPen outline(Qt::white, 4, Qt::SolidLine, Qt::RoundCap);
        QPen body(Qt::black, 2, Qt::SolidLine, Qt::RoundCap);
        for (const QPen &pen : {outline, body}) {
            p.setPen(pen);
            // The wide white stroke is drawn first and the narrow black one over it, so the
            // pipette shows on both light and dark backgrounds.
            p.drawLine(QPointF(1.5, 20.5), QPointF(13, 9));
        }
        p.setPen(QPen(Qt::white, 1.5));
        p.setBrush(Qt::black);
        p.drawEllipse(QPointF(16, 6), 4.5, 4.5);
        // The hot spot is at the pipette's tip.
        return QCursor(pm, 1, 20);
    }
    // A double arrow through the centre (8, 8).
    const bool nesw = std::string_view(name) == "CursorNESW";
    // In widget pixels (y down), NESW runs from bottom-left to top-right; any other name runs from
    // top-left to bottom-right.
    const QPointF a = nesw ? QPointF(2, 14) : QPointF(2, 2), b = nesw ? QPointF(14, 2) : QPointF(14, 14);
    for (const QPen &pen : {QPen(Qt::white, 4, Qt::SolidLine, Qt::RoundCap), QPen(Qt::black, 1.6)}) {
        p.setPen(pen);
        p.drawLine(a, b);
        // Each arrowhead is two strokes from the end, back along the shaft by a 3.5th of its
        // length and spread sideways by 0.6 of the normal n; for a=(2,2) and b=(14,14), d is about
        // (3.43, 3.43).
        const QPointF d = (b - a) / 3.5;
        const QPointF n(-d.y(), d.x());
        p.drawLine(a, a + d + n * 0.6), p.drawLine(a, a + d - n * 0.6);
        p.drawLine(b, b - d + n * 0.6), p.drawLine(b, b - d - n * 0.6);
    }
    return QCursor(pm, 8, 8);
}

QTransform affineToQt(const Affine &t, Point position) {
    // The linear part maps onto m11, m12, m21 and m22, and the view position is added to the
    // translation.
    return QTransform(t.a, t.b, t.c, t.d, t.tx + position.x, t.ty + position.y);
}

} // namespace

ImageView::ImageView(QWidget *parent)
    : QWidget(parent), image_(std::make_shared<TiledLayer>(true)),
      overlay_(std::make_shared<TiledLayer>(false)), compare_(std::make_shared<TiledLayer>(true)),
      fetcher_(std::make_unique<TileFetcher>(std::max(2u, std::thread::hardware_concurrency()))) {
    setMouseTracking(true);
    setAttribute(Qt::WA_OpaquePaintEvent);
    setAutoFillBackground(false);
    setFocusPolicy(Qt::StrongFocus);
    g_.setViewSize(width(), height());
    // The backing scale is set before any image arrives, so the first refresh uses the right
    // contents scale.
    syncBackingScale();
}

ImageView::~ImageView() {
    fetcher_.reset(); // no fetch touches this view from here on
}

void ImageView::showEvent(QShowEvent *e) {
    QWidget::showEvent(e);
    // The screenChanged connection is made only once, at the first show that has a window handle;
    // the flag stops later shows from adding duplicate connections.
    if (auto *w = window()->windowHandle(); w && !followingScreen_) {
        followingScreen_ = true;
        connect(w, &QWindow::screenChanged, this, [this](QScreen *) { followScreen(); });
    }
    // Also run on every show, so a window that moved while hidden picks up its screen's profile.
    followScreen();
}

void ImageView::followScreen() {
    auto monitor = monitorProfileForScreen(screen());
    // Compares shared_ptr identity (two nulls count as equal). monitorProfileForScreen returns the
    // same cached pointer for a screen, so a return to an already-seen screen with an unchanged
    // cache costs nothing.
    if (monitor == monitor_) return;
    monitor_ = std::move(monitor);
    // Every tile again, in the new screen's colours.
    if (auto engine = image_->image()) image_->setImage(engine);
    if (auto engine = compare_->image()) compare_->setImage(engine);
    markLocationChanged();
}

void ImageView::syncBackingScale() {
    const double dpr = devicePixelRatioF();
    // Returns early only when both the geometry and the image layer already use this ratio; the
    // overlay and comparison layers are set alongside the image layer below.
    if (dpr == g_.backingScale() && image_->contentsScale() == dpr) return;
    g_.setBackingScale(dpr);
    image_->setContentsScale(dpr);
    overlay_->setContentsScale(dpr);
    compare_->setContentsScale(dpr);
}

bool ImageView::setImage(std::shared_ptr<TiledEngine> engine, int orientation) {
    // A null engine leaves the view unchanged and returns false.
    if (!engine) return false;
    syncBackingScale();
    // View size and scale are brought up to date before g_.setImage, so the first image is fitted
    // to the real view.
    g_.setViewSize(width(), height());
    // The extent is read before the engine is moved into the layer.
    const Rect extent = engine->extent();
    image_->setImage(std::move(engine));
    overlay_->setBounds(extent);
    g_.setImage(extent.width(), extent.height(), orientation);
    // The crop controller follows the crop area that ViewGeometry derives for the new image.
    crop_.setCropArea(g_.cropArea());
    markLocationChanged();
    return true;
}

void ImageView::setOrientation(int code) {
    g_.setOrientation(code);
    markLocationChanged();
}

void ImageView::setPixelScaleFactor(float z) {
    g_.setPixelScaleFactor(z);
    markLocationChanged();
}

void ImageView::setScaleFactorToFit() {
    g_.setScaleFactorToFit();
    markLocationChanged();
}

void ImageView::setCursorTrackingMode(TrackingMode mode) {
    const auto proposed = g_.setCursorTrackingMode(mode);
    crop_.setCropArea(g_.cropArea());
    crop_.setForAdjusting(mode == TrackingMode::crop);
    // When the mode change yields a crop rectangle from ViewGeometry, it goes out as
    // cropRectChanged.
    if (proposed)
        emit cropRectChanged(proposed->origin.x, proposed->origin.y, proposed->size.width,
                             proposed->size.height);
    // The cursor is refreshed for the pointer's present position at once, without waiting for a
    // move.
    updateCursor(toView(mapFromGlobal(QCursor::pos())));
    update();
}

void ImageView::setShowsClipping(bool on) {
    // A repaint is enough, because paintTiles picks marked or plain bytes, and each tile already
    // holds both.
    if (on == showsClipping_) return;
    showsClipping_ = on;
    update();
}

void ImageView::setCropRect(const Rect &r) {
    g_.setCropRect(r);
    crop_.setCropArea(g_.cropArea());
    update();
}

Rect ImageView::activeTiledRect() const {
    const Rect a = image_->activeTileArea();
    if (a.isNull()) return a;
    const double H = image_->bounds().height();
    // The layer's tile area counts y from the bottom; it is flipped to top-down with the layer's
    // height. For example, H = 1000 and an area at y 100 with height 300 give y 600.
    return Rect(a.minX(), H - a.minY() - a.height(), a.width(), a.height());
}

bool ImageView::isSettled() const {
    // False with no image, or before any refresh has found visible tiles.
    if (!g_.hasLayer() || visible_.empty()) return false;
    for (const auto &t : visible_)
        if (!t->hasContents() || t->contentsAreThumbnail || t->contentIsDirty || t->fetchQueued) return false;
    return true;
}

void ImageView::markLocationChanged() {
    // Before the first image there is no layer and nothing to refresh.
    if (!g_.hasLayer()) return;
    const Rect area = g_.activeArea();
    const Affine &t = g_.transform();
    // Each refresh gets the active area and the transform's a and b; only its display list is
    // kept.
    visible_ = image_->refresh(area, t.a, t.b).display;
    overlayVisible_ = overlay_->refresh(area, t.a, t.b).display;
    // Only tiles marked dirty are fetched; clean tiles keep their contents.
    for (const auto &tile : visible_)
        if (tile->contentIsDirty) fetch(image_, tile);
    // Cleared first so that, with no comparison engine, paintEvent and compareSettled find no
    // comparison tiles.
    compareVisible_.clear();
    if (compare_->image()) {
        compareVisible_ = compare_->refresh(area, t.a, t.b).display;
        for (const auto &tile : compareVisible_)
            if (tile->contentIsDirty) fetch(compare_, tile);
    }
    update();
}

void ImageView::fetch(const std::shared_ptr<TiledLayer> &layer, const std::shared_ptr<TileSublayer> &tile) {
    // fetchQueued is swapped to true atomically, so a tile that is already queued gets no second
    // job; the running job's loop picks up the new dirty mark instead.
    if (!layer->image() || tile->fetchQueued.exchange(true)) return;
    fetchesStarted_.fetch_add(1);
    // monitor_ is captured by value, so a screen change during the job does not switch profiles
    // halfway through a tile.
    fetcher_->submit([this, layer, tile, monitor = monitor_] {
        for (;;) {
            // The dirty flag is cleared before rendering, so a mark set during the render makes
            // this loop run again.
            while (tile->contentIsDirty.exchange(false)) {
                TileResult r = layer->imageTile(*tile);
                auto pixels =
                    r.bitmap ? DisplayColor::shared().convert(*r.bitmap, r.profile, monitor) : nullptr;
                // Marked whether shown or not: the indicators then turn on
                // and off without a fetch.
                if (pixels) markClipping(*r.bitmap->image(), *pixels);
                if (pixels) {
                    // Pixels reach the GUI thread through a queued call; tile->contents is written
                    // there, in install, and not on the fetch thread.
                    QMetaObject::invokeMethod(
                        this, [this, tile, pixels, thumb = r.isThumbnail] { install(tile, pixels, thumb); },
                        Qt::QueuedConnection);
                } else {
                    // Nothing ready yet: ask again in 5 ms while the tile
                    // stays in view.
                    QMetaObject::invokeMethod(
                        this,
                        [this, layer, tile] {
                            // The retry is posted to the GUI thread first, so that the timer
                            // starts on the thread that owns this.
                            QTimer::singleShot(5, this, [this, layer, tile] {
                                // A tile that left the view in the meantime is not retried.
                                if (!tile->shown) return;
                                tile->contentIsDirty = true;
                                fetch(layer, tile);
                            });
                        },
                        Qt::QueuedConnection);
                }
            }
            // Cleared before the final check: a mark set after the loop's last exchange is caught
            // by the check below, or by a new fetch from the main thread, which now sees false.
            tile->fetchQueued = false;
            // A mark that came after the last look gets its fetch here,
            // unless the main thread has queued one already.
            if (!tile->contentIsDirty || tile->fetchQueued.exchange(true)) return;
        }
    });
}

void ImageView::install(const std::shared_ptr<TileSublayer> &tile, std::shared_ptr<const TilePixels> pixels,
                        bool thumbnail) {
    tile->contents = std::move(pixels);
    // A thumbnail keeps the tile unsettled for isSettled and is drawn smoothed in paintTiles.
    tile->contentsAreThumbnail = thumbnail;
    if (!tile->shown) tile->freeVRAM(); // scrolled away meanwhile
    update();
    emit tilesInstalled();
}

QTransform ImageView::layerToWidget() const {
    // Layer (y up) → view (y up) → widget (y down).
    const QTransform t = affineToQt(g_.transform(), g_.position()) * QTransform(1, 0, 0, -1, 0, height());
    // Moved to whole device pixels (by less than half of one): a picture
    // centred in a view of odd size sits half a pixel off the grid, where
    // the painter rounds the two tiles on either side of an edge apart and
    // the black behind them shows as a line along every tile edge.
    const double dpr = devicePixelRatioF();
    // Only the translation is rounded, to the device-pixel grid; for example, dx 100.25 at ratio 2
    // becomes round(200.5)/2 = 100.5.
    return QTransform(t.m11(), t.m12(), t.m21(), t.m22(), std::round(t.dx() * dpr) / dpr,
                      std::round(t.dy() * dpr) / dpr);
}

QTransform ImageView::unflippedToWidget() const {
    const double H = g_.imageSize().height();
    // Image y is first flipped within the image height, so tiles placed in unflipped image pixels
    // (y down) pass through layerToWidget correctly.
    return QTransform(1, 0, 0, -1, 0, H) * layerToWidget();
}

void ImageView::paintEvent(QPaintEvent *) {
    // Rechecked on every paint, so the tiles and the geometry follow the current device pixel
    // ratio.
    syncBackingScale();
    QPainter p(this);
    // A mid-dark neutral grey around the picture: tones are judged against
    // it, as against a print's surround, not against black.
    p.fillRect(rect(), QColor(58, 58, 58));
    if (!g_.hasLayer()) return;
    p.setTransform(unflippedToWidget());
    if (!compare_->image()) {
        paintTiles(p, visible_);
    } else {
        // The snapshot left of the line, the present picture right of it.
        const double x = splitX();
        p.save();
        p.resetTransform(); // the clip in widget coordinates
        p.setClipRect(QRectF(0, 0, x, height()));
        // The tile transform goes back only after the clip is set, because setClipRect uses the
        // transform in effect when it is called.
        p.setTransform(unflippedToWidget());
        paintTiles(p, compareVisible_);
        p.restore();
        p.save();
        p.resetTransform();
        p.setClipRect(QRectF(x, 0, width() - x, height()));
        p.setTransform(unflippedToWidget());
        paintTiles(p, visible_);
        p.restore();
        p.save();
        p.resetTransform();
        p.setPen(QPen(QColor(255, 255, 255, 220), 1));
        // Offset by half a pixel so that the one-pixel line covers one pixel column rather than
        // straddling two.
        p.drawLine(QPointF(x + 0.5, 0), QPointF(x + 0.5, height()));
        p.setBrush(QColor(255, 255, 255, 220));
        p.drawEllipse(QPointF(x + 0.5, height() / 2.0), 5, 5);
        // What each side is, in its top corner.
        QFont f = font();
        f.setPointSizeF(f.pointSizeF() * 0.9);
        p.setFont(f);
        const QFontMetrics fm(f);
        const auto tag = [&](const QString &text, double at, bool rightOf) {
            // Left of the line the box ends 6 pixels before it, and right of the line it starts 6
            // pixels after it; 8 pixels of padding widen the box around the text.
            const QRectF box(rightOf ? at + 6 : at - 6 - fm.horizontalAdvance(text) - 8, 6,
                             fm.horizontalAdvance(text) + 8, fm.height() + 2);
            p.fillRect(box, QColor(0, 0, 0, 150));
            p.setPen(Qt::white);
            p.drawText(box, Qt::AlignCenter, text);
        };
        tag(compareLabel_, x, false);
        tag(tr("Now"), x, true);
        p.restore();
        p.setTransform(unflippedToWidget());
    }

    if (const auto line = g_.straightenLineInView()) {
        // The line being drawn, dark under light so that it shows on any picture.
        p.save();
        p.resetTransform();
        p.setRenderHint(QPainter::Antialiasing);
        // View coordinates have y up, so each end is flipped within the widget height.
        const QPointF a(line->first.x, height() - line->first.y),
            b(line->second.x, height() - line->second.y);
        p.setPen(QPen(QColor(0, 0, 0, 160), 3));
        p.drawLine(a, b);
        p.setPen(QPen(QColor(255, 255, 255, 230), 1));
        p.drawLine(a, b);
        p.restore();
    }
    // Nothing more is drawn while the controller hides the crop area.
    if (!crop_.showCropArea()) return;
    const Affine &a = g_.transform();
    // The larger of |a| and |b|, so the scale is still found under a quarter turn, where a is
    // zero.
    const double unitsPerPixel = std::max(std::fabs(a.a), std::fabs(a.b)); // view points per image pixel
    const Rect bounds = overlay_->bounds();
    // Overlay tile frames are in layer coordinates, so they use layerToWidget without the
    // image-height flip.
    p.setTransform(layerToWidget());
    p.setRenderHint(QPainter::Antialiasing);
    for (const auto &t : overlayVisible_) {
        const CropOverlayPlan plan = crop_.plan(t->frame, bounds, unitsPerPixel);
        if (!plan.draws) break; // the same for every tile
        t->drawn = true;
        const QRectF frame(t->frame.origin.x, t->frame.origin.y, t->frame.size.width, t->frame.size.height);
        p.save();
        // Each tile paints only inside its own frame, using the punch and the lines that its plan
        // gives for that frame.
        p.setClipRect(frame);
        QPainterPath shade;
        shade.addRect(frame);
        QPainterPath punch;
        punch.addRect(
            QRectF(plan.punch.origin.x, plan.punch.origin.y, plan.punch.size.width, plan.punch.size.height));
        // Without antialiasing: the shades of neighbouring tiles meet at
        // fractional edges, where partial coverages would leave light seams.
        p.setRenderHint(QPainter::Antialiasing, false);
        // The shade is the frame minus the punch, so the 70 % black darkens only the area outside
        // the crop.
        p.fillPath(shade.subtracted(punch), QColor::fromRgbF(0, 0, 0, 0.7f));
        p.setRenderHint(QPainter::Antialiasing, true);
        // The frame, the thirds and the corner brackets are drawn only while the crop is being
        // adjusted.
        if (plan.adjusting) {
            const double w = plan.lineWidth;
            p.setBrush(Qt::NoBrush);
            p.setPen(QPen(Qt::white, w, Qt::SolidLine, Qt::SquareCap, Qt::MiterJoin));
            p.drawRect(QRectF(plan.frame.origin.x, plan.frame.origin.y, plan.frame.size.width,
                              plan.frame.size.height));
            // The thirds use half the frame's line width and are translucent.
            p.setPen(QPen(QColor::fromRgbF(0.9f, 0.9f, 0.9f, 0.7f), w / 2));
            for (const auto &s : plan.thirds)
                p.drawLine(QPointF(s.x, s.y), QPointF(s.x + s.dx, s.y + s.dy));
            p.setPen(QPen(Qt::white, w, Qt::SolidLine, Qt::SquareCap, Qt::MiterJoin));
            for (const auto &c : plan.corners) {
                // Each corner bracket is an L: a horizontal arm of dx to the corner, then a
                // vertical arm of dy.
                const QPointF pts[3] = {{c.x + c.dx, c.y}, {c.x, c.y}, {c.x, c.y + c.dy}};
                p.drawPolyline(pts, 3);
            }
        }
        p.restore();
    }
}

void ImageView::paintTiles(QPainter &p, const std::vector<std::shared_ptr<TileSublayer>> &tiles) {
    for (const auto &t : tiles) {
        // Tiles not yet delivered are skipped, leaving the grey background.
        if (!t->contents) continue;
        const TilePixels &px = *t->contents;
        // The marked bytes are used only when markClipping has filled them.
        const auto &bytes = showsClipping_ && !px.marked.empty() ? px.marked : px.rgbx;
        // The QImage wraps the tile's bytes without copying them, at 4 bytes per pixel with packed
        // rows; it lives only for this draw, while the tile's contents are held.
        const QImage img(bytes.data(), px.width, px.height, px.width * 4, QImage::Format_RGBX8888);
        // Real tiles magnified pixel by pixel; a thumbnail stand-in smooth.
        p.setRenderHint(QPainter::SmoothPixmapTransform, t->contentsAreThumbnail);
        p.drawImage(QRectF(t->unflipped.origin.x, t->unflipped.origin.y, t->unflipped.size.width,
                           t->unflipped.size.height),
                    img);
    }
}

void ImageView::setCompareImage(std::shared_ptr<TiledEngine> engine, const QString &label) {
    // The label is stored even when the comparison ends.
    compareLabel_ = label;
    if (!engine) {
        // With no engine, the comparison tiles are dropped at once and only a repaint follows,
        // without a refresh.
        compare_->setImage(nullptr);
        compareVisible_.clear();
        update();
        return;
    }
    syncBackingScale();
    compare_->setImage(std::move(engine));
    markLocationChanged();
}

void ImageView::setSplit(double fraction) {
    // Clamped so that splitX stays between 0 and the widget width.
    split_ = std::clamp(fraction, 0.0, 1.0);
    update();
}

bool ImageView::compareSettled() const {
    // False when not comparing, or when no comparison tiles are visible.
    if (!compare_->image() || compareVisible_.empty()) return false;
    for (const auto &t : compareVisible_)
        if (!t->hasContents() || t->contentsAreThumbnail || t->contentIsDirty || t->fetchQueued) return false;
    return true;
}

void ImageView::resizeEvent(QResizeEvent *) {
    syncBackingScale();
    g_.setViewSize(width(), height());
    markLocationChanged();
}

void ImageView::mousePressEvent(QMouseEvent *e) {
    // Only the plain left button acts here; Alt-clicks are ignored.
    if (e->button() != Qt::LeftButton || (e->modifiers() & Qt::AltModifier)) return;
    if (compare_->image() && g_.trackingMode() == TrackingMode::pan &&
        std::fabs(e->position().x() - splitX()) <= 6) {
        draggingSplit_ = true;
        return;
    }
    pressed_ = true;
    // lastDrag_ holds the previous view point, so each drag step knows both its start and its end.
    lastDrag_ = toView(e->position());
    g_.mouseDown(lastDrag_);
}

void ImageView::mouseMoveEvent(QMouseEvent *e) {
    if (draggingSplit_) {
        // A zero width puts the line in the centre.
        setSplit(width() > 0 ? e->position().x() / width() : 0.5);
        return;
    }
    const Point v = toView(e->position());
    // Tells ViewGeometry about the pointer when no enter event reached it.
    if (!g_.cursorIsInView()) g_.pointerEntered(v);
    g_.pointerMoved(v);
    if (pressed_ && (e->buttons() & Qt::LeftButton)) {
        g_.mouseDragged(lastDrag_, v);
        lastDrag_ = v;
        // A crop drag updates only the overlay and a straighten drag only the line; any other mode
        // moves the picture and needs a tile refresh.
        if (g_.trackingMode() == TrackingMode::crop) {
            crop_.setCropArea(g_.cropArea());
            update();
        } else if (g_.trackingMode() == TrackingMode::straighten) {
            update();
        } else {
            markLocationChanged();
        }
        return;
    }
    // The cursor changes only when no drag is in progress.
    updateCursor(v);
}

void ImageView::mouseReleaseEvent(QMouseEvent *e) {
    if (draggingSplit_ && e->button() == Qt::LeftButton) {
        draggingSplit_ = false;
        return;
    }
    if (!pressed_ || e->button() != Qt::LeftButton) return;
    pressed_ = false;
    // mouseUp reports what the gesture produced; each of its results is handled on its own and may
    // be absent.
    const auto r = g_.mouseUp(toView(e->position()));
    if (r.cropChanged) {
        crop_.setCropArea(g_.cropArea());
        update();
        emit cropRectChanged(r.cropChanged->origin.x, r.cropChanged->origin.y, r.cropChanged->size.width,
                             r.cropChanged->size.height);
    }
    if (r.eyedropperAt) emit eyedropperWasClicked(r.eyedropperAt->x, r.eyedropperAt->y);
    if (g_.trackingMode() == TrackingMode::straighten) update(); // the line goes
    if (r.straightenLine)
        emit straightenLineDrawn(r.straightenLine->first.x, r.straightenLine->first.y,
                                 r.straightenLine->second.x, r.straightenLine->second.y);
}

void ImageView::wheelEvent(QWheelEvent *e) {
    // A mouse wheel zooms about the pointer; with Ctrl, or a touchpad's
    // two-finger scroll (pixel deltas), it pans.
    const bool pans = (e->modifiers() & Qt::ControlModifier) || !e->pixelDelta().isNull();
    // A mouse wheel with only a horizontal turn falls through to scrolling.
    if (!pans && e->angleDelta().y() != 0) {
        emit wheelZoomRequested(e->angleDelta().y() > 0, e->position());
        e->accept();
        return;
    }
    // Lines of the wheel as the platform's deltas; a touchpad's pixels too.
    QPointF d = e->angleDelta() / 120.0;
    if (!e->pixelDelta().isNull()) d = QPointF(e->pixelDelta()) / 20.0;
    g_.scrollWheel(d.x(), d.y());
    markLocationChanged();
    e->accept();
}

void ImageView::mouseDoubleClickEvent(QMouseEvent *e) {
    // Double-clicks in other modes or with other buttons go to the base class.
    if (g_.trackingMode() == TrackingMode::pan && e->button() == Qt::LeftButton) {
        emit fitOrActualSizeRequested(e->position());
        e->accept();
        return;
    }
    QWidget::mouseDoubleClickEvent(e);
}

void ImageView::zoomAbout(QPointF widget, float z) {
    g_.zoomAbout(toView(widget), z);
    markLocationChanged();
}

void ImageView::enterEvent(QEnterEvent *e) {
    g_.pointerEntered(toView(e->position()));
    // Takes keyboard focus on entering.
    setFocus(Qt::MouseFocusReason);
}

void ImageView::leaveEvent(QEvent *) {
    g_.pointerExited();
}

void ImageView::updateCursor(Point v) {
    // Built once, on first use, and shared by every view.
    static const QCursor eyedropper = cursorNamed("CursorEyedropper"), nesw = cursorNamed("CursorNESW"),
                         nwse = cursorNamed("CursorNWSE");
    switch (g_.trackingMode()) {
    case TrackingMode::pan: {
        const double x = v.x; // view x is the widget's
        // The split cursor appears in the same 6-pixel band that mousePressEvent grabs.
        setCursor(compare_->image() && std::fabs(x - splitX()) <= 6 ? Qt::SplitHCursor : Qt::ArrowCursor);
        return;
    }
    case TrackingMode::eyedropper:
        setCursor(eyedropper);
        return;
    case TrackingMode::straighten:
        setCursor(Qt::CrossCursor);
        return;
    case TrackingMode::crop:
        break;
    }
    const CropHandle h = g_.cropHandleAt(v);
    if (h == CropHandle::outside) return setCursor(Qt::CrossCursor);
    if (h == CropHandle::inside) return setCursor(Qt::SizeAllCursor);
    // Which way the handle points on screen, whatever the turn.
    const Rect c = g_.cropArea();
    // The handle's point in image pixels: x at the crop's left, right or middle, and y at its top,
    // bottom or middle.
    const double hx =
        h == CropHandle::left || h == CropHandle::topLeft || h == CropHandle::bottomLeft      ? c.minX()
        : h == CropHandle::right || h == CropHandle::topRight || h == CropHandle::bottomRight ? c.maxX()
                                                                                              : c.midX();
    const double hy = h == CropHandle::top || h == CropHandle::topLeft || h == CropHandle::topRight ? c.minY()
                      : h == CropHandle::bottom || h == CropHandle::bottomLeft || h == CropHandle::bottomRight
                          ? c.maxY()
                          : c.midY();
    // Mapped through the view's rotation, so the cursor follows the direction the handle has on
    // screen.
    const Point at = g_.viewPointFromImagePoint(Point{hx, hy});
    const Point mid = g_.viewPointFromImagePoint(Point{c.midX(), c.midY()});
    const double dx = at.x - mid.x, dy = at.y - mid.y; // view y is up
    const bool corner = hx != c.midX() && hy != c.midY();
    // With y up, dx·dy > 0 means the handle lies top-right or bottom-left of the centre, which is
    // the NESW diagonal.
    if (corner) return setCursor(dx * dy > 0 ? nesw : nwse);
    // For an edge, the cursor follows whichever screen axis the handle lies along from the centre.
    setCursor(std::fabs(dx) > std::fabs(dy) ? Qt::SizeHorCursor : Qt::SizeVerCursor);
}

} // namespace orvanta
