/*
 * Keeps the mapping between view points, the layer (image pixels, y up) and unflipped image pixels
 * (y down), and turns pointer input into pans, zooms, crop edits, eyedropper picks and straighten
 * lines. The mapping is transform_, holding the scale and orientation set by setPixelScaleFactor,
 * plus position_, which updateLayerPosition recomputes so that imageCenter_ lands at the view's
 * centre. Most changes of scale, size, centre or crop end in that call, which also refreshes
 * cropPort_. Until setImage sets hasLayer_, the conversions return their input unchanged. In fit
 * mode, changes of view size, backing scale or orientation refit the image instead of keeping the
 * scale.
 */
#include "ViewGeometry.h"

#include "platform/Log.h"

#include <algorithm>
#include <cmath>

namespace orvanta {

// Removes the translation, then solves the 2×2 system by Cramer's rule. A singular transform
// returns the point as given.
Point Affine::inverted(Point p) const {
    const double det = a * d - b * c;
    if (det == 0) return p;
    const double x = p.x - tx, y = p.y - ty;
    return {(d * x - c * y) / det, (-b * x + a * y) / det};
}

namespace {

// The axis-aligned box around the four mapped corners. A null rect passes through unmapped.
template <class F> Rect boundingBox(const Rect &r, F &&map) {
    if (r.isNull()) return r;
    const Point corners[4] = {map(Point{r.minX(), r.minY()}), map(Point{r.maxX(), r.minY()}),
                              map(Point{r.minX(), r.maxY()}), map(Point{r.maxX(), r.maxY()})};
    double x0 = corners[0].x, x1 = x0, y0 = corners[0].y, y1 = y0;
    for (const Point &c : corners) {
        x0 = std::min(x0, c.x), x1 = std::max(x1, c.x);
        y0 = std::min(y0, c.y), y1 = std::max(y1, c.y);
    }
    return Rect(x0, y0, x1 - x0, y1 - y0);
}

// True for the orientation codes setScaleFactorToFit logs: 2, 4, 5, 7, anything above 8 and
// anything below 0.
bool mirroredOrUnknown(int code) {
    return code == 2 || code == 4 || code == 5 || code == 7 || code > 8 || code < 0;
}

} // namespace

Rect Affine::mapRect(const Rect &r) const {
    return boundingBox(r, [this](Point p) { return map(p); });
}

Rect Affine::invertedRect(const Rect &r) const {
    return boundingBox(r, [this](Point p) { return inverted(p); });
}

void ViewGeometry::setViewSize(double width, double height) {
    view_ = Size{width, height};
    if (hasLayer_ && fitting_)
        setScaleFactorToFit();
    else if (hasLayer_)
        updateLayerPosition();
}

void ViewGeometry::setBackingScale(double scale) {
    // Zero, negative and NaN scales are ignored.
    if (!(scale > 0)) return;
    // Read before backing_ changes, so outside fit mode the same image-to-backing-pixel ratio is
    // applied again on the new screen.
    const double z = pixelScaleFactor();
    backing_ = scale;
    if (!hasLayer_) return;
    // Fitted to the new screen, or the same image pixels per backing pixel.
    if (fitting_)
        setScaleFactorToFit();
    else
        setPixelScaleFactor(static_cast<float>(z));
}

bool ViewGeometry::setImage(double width, double height, int orientation) {
    // The first image applies the crop that setCropRect saved before there was a layer.
    imageSize_ = Rect(0, 0, width, height);
    if (!hasLayer_) {
        hasLayer_ = true;
        cropArea_ = savedCropRect_;
    }
    setOrientation(orientation);
    // The image is fitted only while no scale has been set yet.
    if (noScaleYet_) setScaleFactorToFit();
    return true;
}

void ViewGeometry::setOrientation(int code) {
    orientation_ = code;
    // Outside fit mode, −1 rebuilds the transform at the present pixel scale for the new
    // orientation.
    if (fitting_)
        setScaleFactorToFit();
    else
        setPixelScaleFactor(-1);
}

double ViewGeometry::pixelScaleFactor() const {
    if (!hasLayer_) return 1;
    // Gives backing pixels per image pixel. A quarter turn moves the scale from a into b, hence
    // the larger of the two.
    return std::max(std::fabs(transform_.a), std::fabs(transform_.b)) * backing_;
}

void ViewGeometry::setPixelScaleFactor(float z) {
    // A negative z keeps the present scale and fit mode.
    if (z < 0)
        z = static_cast<float>(pixelScaleFactor());
    else
        fitting_ = false; // a scale of its own; fit sets itself again below
    // Above 1 the zoom rounds up to a whole factor capped at 8: 1.2 becomes 2 and 8.5 becomes 8.
    // Below 1 it stays fractional.
    if (z > 1) z = std::min(static_cast<float>(static_cast<int>(z + 0.99f)), 8.0f);
    // View points per image pixel: z = 2 on a backing scale of 2 gives s = 1.
    const float s = z / static_cast<float>(backing_);
    const double W = imageSize_.width(), H = imageSize_.height();
    Affine t;
    // Each rotation adds the translation that keeps the layer in the positive quadrant. For 3, the
    // half turn, the corner (W, H) maps to (0, 0).
    switch (orientation_) {
    case 0:
    case 1:
        t = {s, 0, 0, s, 0, 0};
        break;
    case 3:
        t = {-s, 0, 0, -s, s * W, s * H};
        break;
    case 6:
        t = {0, -s, s, 0, 0, s * W};
        break;
    case 8:
        t = {0, s, -s, 0, s * H, 0};
        break;
    default:
        logMessage("Invalid image rotate %i in %s", orientation_, "ImageView::setPixelScaleFactor");
        t = {s, 0, 0, s, 0, 0};
    }
    transform_ = t;
    updateLayerPosition();
}

void ViewGeometry::setScaleFactorToFit() {
    noScaleYet_ = false;
    const double W = imageSize_.width(), H = imageSize_.height();
    imageCenter_ = Point{W / 2, H / 2};
    // The view in backing pixels, swapped for the quarter-turn codes 6 and 8, where the image's
    // width runs along the view's height.
    float bw = static_cast<float>(view_.width * backing_), bh = static_cast<float>(view_.height * backing_);
    if (orientation_ == 6 || orientation_ == 8)
        std::swap(bw, bh);
    else if (mirroredOrUnknown(orientation_))
        logMessage("Invalid image rotate %i in %s", orientation_, "ImageView::setScaleFactorToFit");
    // An empty image keeps the old transform but no longer counts as awaiting its first scale.
    if (!(W > 0) || !(H > 0)) return;
    // The largest scale that fits both sides, capped at 1 so a small image is not enlarged. A
    // 4000×3000 image in 2000×1000 backing pixels gives min(0.5, 0.333) = 0.333.
    const float e = std::min(bw / static_cast<float>(W), bh / static_cast<float>(H));
    setPixelScaleFactor(std::min(e, 1.0f));
    // Set after the call, because the call cleared it.
    fitting_ = true;
}

Point ViewGeometry::layerToView(Point p) const {
    const Point t = transform_.map(p);
    return {t.x + position_.x, t.y + position_.y};
}

Point ViewGeometry::viewToLayer(Point p) const {
    return transform_.inverted(Point{p.x - position_.x, p.y - position_.y});
}

Point ViewGeometry::viewPointFromImagePoint(Point u) const {
    if (!hasLayer_) return u;
    // Image points are unflipped with y down, and the layer's y runs up, so y becomes height − y.
    return layerToView(Point{u.x, imageSize_.height() - u.y});
}

Point ViewGeometry::viewPointToUnflippedImage(Point v, bool clip) const {
    if (!hasLayer_) return v;
    const Point l = viewToLayer(v);
    const Point u{l.x, imageSize_.height() - l.y};
    // With clip, points off the image give (−1, −1). The right and bottom edges count as off the
    // image.
    if (clip && (u.x < 0 || u.y < 0 || u.x >= imageSize_.width() || u.y >= imageSize_.height()))
        return {-1, -1};
    return u;
}

Rect ViewGeometry::viewRectFromImageRect(const Rect &u) const {
    if (!hasLayer_) return u;
    // Flips the rectangle: its top edge u.minY becomes the layer's maxY.
    const Rect l(u.minX(), imageSize_.height() - u.minY() - u.height(), u.width(), u.height());
    return transform_.mapRect(l).offsetBy(position_.x, position_.y);
}

Rect ViewGeometry::viewRectToUnflippedImage(const Rect &v) const {
    if (!hasLayer_) return v;
    // Clipped to the image in layer space before flipping back, so a view rect off the image gives
    // a null rect.
    const Rect l = transform_.invertedRect(v.offsetBy(-position_.x, -position_.y)).intersection(imageSize_);
    if (l.isNull()) return l;
    return Rect(l.minX(), imageSize_.height() - l.minY() - l.height(), l.width(), l.height());
}

Rect ViewGeometry::displayedImageRect() const {
    return viewRectToUnflippedImage(Rect(0, 0, view_.width, view_.height));
}

Rect ViewGeometry::activeArea() const {
    if (!hasLayer_) return Rect::null();
    // The view's rectangle moved by −position_ and inverted: the part of the layer on screen,
    // clipped to the image, in the layer coordinates TiledLayer::refresh expects.
    return transform_.invertedRect(Rect(-position_.x, -position_.y, view_.width, view_.height))
        .intersection(imageSize_);
}

void ViewGeometry::setImageCenter(Point p) {
    imageCenter_ = p;
    updateLayerPosition();
}

void ViewGeometry::updateLayerPosition() {
    if (!hasLayer_) return;
    const Point v = viewPointFromImagePoint(imageCenter_);
    // position_ only translates, so one shift by the gap puts the centre exactly in place. If the
    // centre lands at (300, 200) in an 800×600 view, position_ gains (100, 100).
    position_ = Point{view_.width / 2 + position_.x - v.x, view_.height / 2 + position_.y - v.y};
    // The crop's view rectangle moves with the image.
    cropPort_ = viewRectFromImageRect(cropArea_);
}

void ViewGeometry::panImage(Point from, Point to) {
    // The centre moves by the image distance between the two pointer points, so the image follows
    // the pointer. The centre is clamped to the image's pixels.
    const Point a = viewPointToUnflippedImage(from, false), b = viewPointToUnflippedImage(to, false);
    imageCenter_.x = std::clamp(imageCenter_.x + (a.x - b.x), 0.0, std::max(0.0, imageSize_.width() - 1));
    imageCenter_.y = std::clamp(imageCenter_.y + (a.y - b.y), 0.0, std::max(0.0, imageSize_.height() - 1));
    updateLayerPosition();
}

void ViewGeometry::zoomAbout(Point view, float z) {
    if (!hasLayer_) return;
    // The image point under the pointer, before and after the new scale.
    const Point before = viewPointToUnflippedImage(view, false);
    setPixelScaleFactor(z);
    const Point after = viewPointToUnflippedImage(view, false);
    // The mapping is affine: one shift of the centre puts the point back.
    imageCenter_.x =
        std::clamp(imageCenter_.x + (before.x - after.x), 0.0, std::max(0.0, imageSize_.width() - 1));
    imageCenter_.y =
        std::clamp(imageCenter_.y + (before.y - after.y), 0.0, std::max(0.0, imageSize_.height() - 1));
    updateLayerPosition();
}

void ViewGeometry::scrollWheel(double deltaX, double deltaY) {
    const Point c{view_.width / 2, view_.height / 2};
    // Each wheel unit is 20 view points, and deltaY enters with the opposite sign to deltaX.
    panImage(c, Point{c.x + 20 * deltaX, c.y - 20 * deltaY});
}

void ViewGeometry::setCropRect(const Rect &r) {
    // Kept even without an image, so setImage can apply it later.
    savedCropRect_ = r;
    if (!hasLayer_) return;
    cropArea_ = r;
    updateLayerPosition();
}

std::optional<std::pair<Point, Point>> ViewGeometry::straightenLineInView() const {
    if (!lineFrom_ || !lineTo_) return std::nullopt;
    return std::make_pair(*lineFrom_, *lineTo_);
}

std::optional<Rect> ViewGeometry::setCursorTrackingMode(TrackingMode mode) {
    mode_ = mode;
    // Only entering crop mode with an image and no crop yet (negative width) makes a default: the
    // middle half of the displayed area, then fitted to any set ratio.
    if (mode != TrackingMode::crop || !hasLayer_ || cropArea_.size.width >= 0) return std::nullopt;
    const Rect d = displayedImageRect();
    if (d.isNull()) return std::nullopt;
    setCropRect(Rect(d.minX() + d.width() / 4, d.minY() + d.height() / 4, d.width() / 2, d.height() / 2));
    if (const auto fitted = cropFittedToAspect()) setCropRect(*fitted);
    const Rect c = cropArea_;
    // The returned rect rounds each value up in single precision. cropArea_ keeps the unrounded
    // values.
    const auto up = [](double v) { return static_cast<double>(std::ceil(static_cast<float>(v))); };
    return Rect(up(c.origin.x), up(c.origin.y), up(c.size.width), up(c.size.height));
}

CropHandle ViewGeometry::cropHandleAt(Point view) const {
    const Rect c = cropArea_;
    if (!hasLayer_ || c.size.width <= 0 || c.size.height <= 0) return CropHandle::outside;
    const Point p = viewPointToUnflippedImage(view, false);
    // View points per image pixel along x, so reach turns kCropHandleReach view points into image
    // pixels. The floor keeps the division finite.
    const double perPixel = std::max(std::fabs(transform_.a) + std::fabs(transform_.b), 1e-9);
    const double reach = kCropHandleReach / perPixel; // in image pixels
    const double x0 = c.minX(), x1 = c.maxX(), y0 = c.minY(), y1 = c.maxY();
    // Beyond reach outside any edge, nothing is hit.
    if (p.x < x0 - reach || p.x > x1 + reach || p.y < y0 - reach || p.y > y1 + reach)
        return CropHandle::outside;
    // A crop smaller than two reaches: the nearer edge of each pair.
    const bool left = std::fabs(p.x - x0) <= reach && std::fabs(p.x - x0) <= std::fabs(p.x - x1);
    const bool right = !left && std::fabs(p.x - x1) <= reach;
    const bool top = std::fabs(p.y - y0) <= reach && std::fabs(p.y - y0) <= std::fabs(p.y - y1);
    const bool bottom = !top && std::fabs(p.y - y1) <= reach;
    // Near a horizontal and a vertical edge at once makes a corner.
    if (top) return left ? CropHandle::topLeft : right ? CropHandle::topRight : CropHandle::top;
    if (bottom) return left ? CropHandle::bottomLeft : right ? CropHandle::bottomRight : CropHandle::bottom;
    if (left) return CropHandle::left;
    if (right) return CropHandle::right;
    return CropHandle::inside;
}

void ViewGeometry::mouseDown(Point view) {
    // Each press clears the last drag and line. In crop mode it chooses the edges the drag will
    // move.
    dragged_ = false;
    moving_ = false;
    lineFrom_.reset();
    lineTo_.reset();
    if (mode_ == TrackingMode::straighten) lineFrom_ = view;
    if (mode_ != TrackingMode::crop) return;
    const CropHandle h = cropHandleAt(view);
    if (h == CropHandle::outside) {
        // The nearest corner.
        const Point p = viewPointToUnflippedImage(view, false);
        const Rect c = cropArea_;
        const double x = c.origin.x, y = c.origin.y, w = c.size.width, hh = c.size.height;
        // Ties go to the left and top edges.
        dragLeft_ = std::fabs(x - p.x) <= std::fabs(x + w - p.x);
        dragRight_ = !dragLeft_;
        dragTop_ = std::fabs(y - p.y) <= std::fabs(y + hh - p.y);
        dragBottom_ = !dragTop_;
        return;
    }
    // inside moves the whole crop, while an edge or corner sets the flags moveCrop resizes by.
    moving_ = h == CropHandle::inside;
    dragLeft_ = h == CropHandle::left || h == CropHandle::topLeft || h == CropHandle::bottomLeft;
    dragRight_ = h == CropHandle::right || h == CropHandle::topRight || h == CropHandle::bottomRight;
    dragTop_ = h == CropHandle::top || h == CropHandle::topLeft || h == CropHandle::topRight;
    dragBottom_ = h == CropHandle::bottom || h == CropHandle::bottomLeft || h == CropHandle::bottomRight;
}

std::optional<double> ViewGeometry::unflippedAspect() const {
    if (!aspect_ || !(*aspect_ > 0)) return std::nullopt;
    // aspect_ is the ratio as shown, so it is inverted when showsTransposed() is true.
    return showsTransposed() ? 1 / *aspect_ : *aspect_;
}

void ViewGeometry::setCropAspect(std::optional<double> shownRatio) {
    aspect_ = shownRatio && *shownRatio > 0 && std::isfinite(*shownRatio) ? shownRatio : std::nullopt;
}

std::optional<Rect> ViewGeometry::cropFittedToAspect() const {
    const auto ratio = unflippedAspect();
    if (!ratio || !hasLayer_) return std::nullopt;
    // The largest rect of the ratio, centred in the crop, or in the whole image when there is no
    // crop.
    const Rect within = cropArea_.size.width > 0 && cropArea_.size.height > 0 ? cropArea_ : imageSize_;
    double w = within.width(), h = w / *ratio;
    if (h > within.height()) h = within.height(), w = h * *ratio;
    const double x = within.minX() + (within.width() - w) / 2, y = within.minY() + (within.height() - h) / 2;
    // Whole pixels inside the image, the ratio kept to a pixel.
    const double X = std::ceil(x), Y = std::ceil(y);
    // A 1000×800 area at ratio 1.5 gives w 1000 and h 666.67 at y 66.67, which becomes (0, 67,
    // 1000, 666).
    return Rect(X, Y, std::min(std::floor(w), imageSize_.width() - X),
                std::min(std::floor(h), imageSize_.height() - Y));
}

void ViewGeometry::mouseDragged(Point from, Point to) {
    dragged_ = true;
    if (mode_ == TrackingMode::straighten) {
        // Only the latest end point of the line is kept; from is not used here.
        lineTo_ = to;
        return;
    }
    if (mode_ == TrackingMode::crop)
        moveCrop(from, to);
    else
        panImage(from, to);
}

ViewGeometry::Release ViewGeometry::mouseUp(Point view) {
    Release r;
    // A finished crop drag is rounded up to whole pixels, saved and reported. A click without a
    // drag changes no crop.
    if (dragged_ && mode_ == TrackingMode::crop) {
        const auto up = [](double v) { return static_cast<double>(std::ceil(static_cast<float>(v))); };
        const Rect c = cropArea_;
        cropArea_ = Rect(up(c.origin.x), up(c.origin.y), up(c.size.width), up(c.size.height));
        savedCropRect_ = cropArea_;
        updateLayerPosition();
        r.cropChanged = cropArea_;
    } else if (!dragged_ && mode_ == TrackingMode::eyedropper) {
        // The eyedropper picks only on a click, and the point is not clipped to the image.
        r.eyedropperAt = viewPointToUnflippedImage(view, false);
    } else if (dragged_ && mode_ == TrackingMode::straighten && lineFrom_) {
        // lineFrom_ was stored in view points and is converted at release, so the line and its
        // 8-pixel minimum are in image pixels.
        const Point a = viewPointToUnflippedImage(*lineFrom_, false),
                    b = viewPointToUnflippedImage(view, false);
        // A slip of the hand is not a line.
        if (std::hypot(b.x - a.x, b.y - a.y) >= 8) r.straightenLine = std::make_pair(a, b);
    }
    lineFrom_.reset();
    lineTo_.reset();
    dragged_ = false;
    moving_ = false;
    return r;
}

void ViewGeometry::moveCrop(Point from, Point to) {
    const Point a = viewPointToUnflippedImage(from, false), b = viewPointToUnflippedImage(to, false);
    // Single precision, as the sums of the crop have always been made.
    const float dx = static_cast<float>(a.x - b.x), dy = static_cast<float>(a.y - b.y);
    float x = static_cast<float>(cropArea_.origin.x), y = static_cast<float>(cropArea_.origin.y);
    float w = static_cast<float>(cropArea_.size.width), h = static_cast<float>(cropArea_.size.height);
    const float W = static_cast<float>(imageSize_.width()), H = static_cast<float>(imageSize_.height());
    if (moving_) {
        // The whole crop, kept inside the image.
        x = std::clamp(x - dx, 0.0f, std::max(0.0f, W - w));
        y = std::clamp(y - dy, 0.0f, std::max(0.0f, H - h));
        cropArea_ = Rect(x, y, w, h);
        savedCropRect_ = cropArea_;
        // Only cropPort_ is refreshed, so the image does not move under the drag.
        cropPort_ = viewRectFromImageRect(cropArea_);
        return;
    }
    const float right = x + w, bottom = y + h;
    if (dragLeft_) {
        // A dragged edge keeps the opposite edge fixed and never makes the crop narrower than 100
        // image pixels. A left edge at x 200 of a 300-wide crop dragged 50 pixels left (dx 50)
        // gives w 350 and x 150.
        const float w2 = std::max(w + dx, 100.0f);
        x = x + w - w2;
        w = w2;
    }
    if (dragRight_) w = std::max(w - dx, 100.0f);
    if (dragTop_) {
        const float h2 = std::max(h + dy, 100.0f);
        y = y + h - h2;
        h = h2;
    }
    if (dragBottom_) h = std::max(h - dy, 100.0f);
    // Then clipped to the image, which can bring a side under 100 again.
    if (x < 0) w += x, x = 0;
    if (y < 0) h += y, y = 0;
    if (x + w > W) w = W - x;
    if (y + h > H) h = H - y;
    if (const auto ratio = unflippedAspect()) {
        const auto r = static_cast<float>(*ratio);
        const float oldY = static_cast<float>(cropArea_.origin.y);
        const float midX = static_cast<float>(cropArea_.origin.x + cropArea_.size.width / 2);
        const float midY = static_cast<float>(cropArea_.origin.y + cropArea_.size.height / 2);
        // The dragged dimension leads (the width for a corner); the other
        // follows from the side that stays, or about the middle for an edge.
        const bool byHeight = (dragTop_ || dragBottom_) && !dragLeft_ && !dragRight_;
        if (byHeight)
            w = h * r;
        else
            h = w / r;
        // The room along one axis: up to the fixed far edge when the start edge is dragged, from
        // the fixed start to the image's edge when the end edge is dragged, or twice the smaller
        // distance from the old middle to an image edge when neither is.
        const auto span = [](bool fromEnd, bool fromStart, float end, float start, float middle,
                             float limit) {
            return fromEnd ? end : fromStart ? limit - start : 2 * std::min(middle, limit - middle);
        };
        // The room each side has, and the crop shrunk (ratio kept) to fit it.
        const float roomW = span(dragLeft_, dragRight_, right, x, midX, W);
        const float roomH = span(dragTop_, dragBottom_, bottom, oldY, midY, H);
        // One factor for both sides keeps the ratio: 600 of room for a width of 800 gives 0.75.
        const float scale = std::min({1.0f, roomW / w, roomH / h});
        w *= scale, h *= scale;
        // Re-anchored to the fixed opposite edge, or centred on the old middle along an axis not
        // dragged.
        x = dragLeft_ ? right - w : dragRight_ ? x : midX - w / 2;
        y = dragTop_ ? bottom - h : dragBottom_ ? oldY : midY - h / 2;
    }
    cropArea_ = Rect(x, y, w, h);
    // Saved on each step so a later setImage restores the latest crop.
    savedCropRect_ = cropArea_;
    cropPort_ = viewRectFromImageRect(cropArea_);
}

void ViewGeometry::pointerEntered(Point view) {
    cursorInView_ = true;
    cursor_ = view;
}

Point ViewGeometry::getPixelUnrotatedLocation() const {
    // The image pixel under the last point passed to pointerEntered, or (−1, −1) off the view or
    // off the image.
    if (!cursorInView_) return {-1, -1};
    return viewPointToUnflippedImage(cursor_, true);
}

} // namespace orvanta
