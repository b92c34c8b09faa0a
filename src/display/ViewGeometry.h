#pragma once
// Everything the image view computes without drawing: zoom, fit, the
// orientation transform, panning, crop dragging, the mouse modes and every
// conversion between view and image coordinates. The widget
// (ImageView.h) owns one and feeds it events; tests drive it directly.
//
// Spaces: view coordinates are the view's points with the origin at the
// bottom-left and y upwards (the widget flips Qt's y); layer coordinates are
// image pixels, origin bottom-left, y upwards; unflipped image coordinates
// are image pixels from the top-left, y downwards, and are what every point
// and rectangle exchanged with the document is in.
//
// Main thread only.

#include "platform/Geometry.h"

#include <optional>

namespace orvanta {

// x' = a·x + c·y + tx, y' = b·x + d·y + ty.
struct Affine {
    double a = 1, b = 0, c = 0, d = 1, tx = 0, ty = 0;
    Point map(Point p) const { return {a * p.x + c * p.y + tx, b * p.x + d * p.y + ty}; }
    Point inverted(Point p) const;
    Rect mapRect(const Rect &r) const;
    Rect invertedRect(const Rect &r) const;
};

// straighten: a drag draws a line that should be level or plumb.
enum class TrackingMode : unsigned { pan = 0, crop = 1, eyedropper = 2, straighten = 3 };

// What a press in crop mode takes hold of, in unflipped image terms (top is
// the smaller y): a corner, an edge, the inside (moves the crop), or
// nothing near (the nearest corner, as a press outside has always done).
enum class CropHandle {
    outside,
    inside,
    left,
    right,
    top,
    bottom,
    topLeft,
    topRight,
    bottomLeft,
    bottomRight
};

class ViewGeometry {
public:
    // The view's size in points and its backing pixels per point.
    void setViewSize(double width, double height);
    Size viewSize() const { return view_; }
    void setBackingScale(double scale);
    double backingScale() const { return backing_; }

    // A new or updated image of W × H pixels; the first one creates the
    // layers and is fitted. Returns true.
    bool setImage(double width, double height, int orientation);
    bool hasLayer() const { return hasLayer_; }
    Rect imageSize() const { return imageSize_; }

    void setOrientation(int code);
    int orientation() const { return orientation_; }

    double pixelScaleFactor() const;
    // z > 1 is rounded up to a whole number and capped at 8; 0 < z ≤ 1 is
    // kept; z < 0 re-applies the present zoom.
    void setPixelScaleFactor(float z);
    // Fits the image into the view, never beyond one image pixel per
    // backing pixel, and keeps it fitted (through resizes, turns and new
    // screens) until a zoom of the user's chooses another scale.
    void setScaleFactorToFit();
    bool isFitting() const { return fitting_; }

    // Layer → view: the orientation transform, then the layer's position.
    const Affine &transform() const { return transform_; }
    Point position() const { return position_; }
    Point layerToView(Point p) const;
    Point viewToLayer(Point p) const;

    Point viewPointFromImagePoint(Point unflipped) const;
    // With clip, (−1, −1) for a point outside the image.
    Point viewPointToUnflippedImage(Point view, bool clip) const;
    Rect viewRectFromImageRect(const Rect &unflipped) const;
    Rect viewRectToUnflippedImage(const Rect &view) const;
    Rect displayedImageRect() const;
    // The visible part of the image in layer coordinates.
    Rect activeArea() const;

    Point imageCenter() const { return imageCenter_; }
    void setImageCenter(Point p);
    void panImage(Point from, Point to);
    // One wheel step pans by 20 points per unit of delta.
    void scrollWheel(double deltaX, double deltaY);
    // Zooms to z keeping the image point under the view point where it is
    // (the pointer, for the wheel and double-click).
    void zoomAbout(Point view, float z);

    // The crop in unflipped image pixels; (−1, −1, −1, −1) means none.
    Rect cropArea() const { return cropArea_; }
    void setCropRect(const Rect &r);
    Rect savedCropRect() const { return savedCropRect_; }
    Rect cropPortInView() const { return cropPort_; }

    // Handles are this many view points wide, at every zoom.
    static constexpr double kCropHandleReach = 16;
    CropHandle cropHandleAt(Point view) const;

    // The crop's width over height as the picture is shown (turned), or
    // none for a free crop. Drags keep it; choosing one refits the crop.
    void setCropAspect(std::optional<double> shownRatio);
    std::optional<double> cropAspect() const { return aspect_; }
    // The largest crop of the ratio centred in the present crop (in the
    // image without one), rounded up as drags are; none without a ratio.
    std::optional<Rect> cropFittedToAspect() const;
    // Whether the picture is shown turned a quarter (width and height swap).
    bool showsTransposed() const { return orientation_ >= 5 && orientation_ <= 8; }

    TrackingMode trackingMode() const { return mode_; }
    // Returns the crop to report when entering crop mode proposes one.
    std::optional<Rect> setCursorTrackingMode(TrackingMode mode);

    // A press at a view point: in crop mode, picks the corner to drag.
    void mouseDown(Point view);
    // A drag from one view point to the next: moves the crop or pans.
    void mouseDragged(Point from, Point to);
    struct Release {
        std::optional<Rect> cropChanged;   // after a crop drag, rounded up
        std::optional<Point> eyedropperAt; // a click in eyedropper mode, unclipped
        // A line drawn in straighten mode: its ends in unflipped image pixels.
        std::optional<std::pair<Point, Point>> straightenLine;
    };
    Release mouseUp(Point view);
    void moveCrop(Point from, Point to);

    // Pointer tracking for the read-out.
    void pointerEntered(Point view);
    void pointerMoved(Point view) { cursor_ = view; }
    void pointerExited() { cursorInView_ = false; }
    // The line being drawn in straighten mode, in view points (from the
    // press to the pointer), while the button is down.
    std::optional<std::pair<Point, Point>> straightenLineInView() const;
    bool cursorIsInView() const { return cursorInView_; }
    // The pointer in unflipped image pixels, or (−1, −1) outside the view or
    // the image.
    Point getPixelUnrotatedLocation() const;

private:
    void updateLayerPosition();

    Size view_{0, 0};
    double backing_ = 1;
    bool hasLayer_ = false, noScaleYet_ = true, fitting_ = false;
    Rect imageSize_ = Rect(0, 0, 0, 0);
    int orientation_ = 1;
    Affine transform_;
    Point position_{0, 0};
    Point imageCenter_{0, 0};
    Rect cropArea_ = Rect(-1, -1, -1, -1), savedCropRect_ = Rect(-1, -1, -1, -1), cropPort_;
    TrackingMode mode_ = TrackingMode::pan;
    std::optional<Point> lineFrom_, lineTo_; // straighten mode's line, view points
    bool dragLeft_ = false, dragRight_ = false, dragTop_ = false, dragBottom_ = false;
    bool dragged_ = false, moving_ = false;
    std::optional<double> aspect_;
    // The ratio in unflipped pixels.
    std::optional<double> unflippedAspect() const;
    Point cursor_{0, 0};
    bool cursorInView_ = false;
};

} // namespace orvanta
