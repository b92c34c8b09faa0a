#pragma once
// The crop overlay: shade outside the crop, and while the crop is edited a
// frame, thirds lines and corner marks. What one overlay tile draws is
// worked out here without Qt (plan); the view paints the plan.
//
// Coordinates are overlay units (= image pixels), origin bottom-left, y up.
// Main thread only.

#include "platform/Geometry.h"

#include <vector>

namespace orvanta {

struct CropOverlayPlan {
    struct Segment {
        double x, y, dx, dy;
    };
    bool draws = false;           // false: nothing at all (no crop)
    Rect shade;                   // filled with (0, 0, 0, 0.7): the tile's frame
    Rect punch;                   // cleared
    bool adjusting = false;       // the rest only while editing
    double lineWidth = 0;         // w
    Rect frame;                   // stroked white with width w
    std::vector<Segment> thirds;  // (0.9, 0.9, 0.9, 0.7), width w / 2
    std::vector<Segment> corners; // open paths (x + dx, y) → (x, y) → (x, y + dy), white, width w
};

class CropLayerController {
public:
    // The crop in unflipped image pixels; (−1, −1, −1, −1) or a size of 1 or
    // less means no crop.
    Rect cropArea() const { return cropArea_; }
    void setCropArea(const Rect &r) { cropArea_ = r; }
    bool areAdjusting() const { return adjustable_; }
    void setForAdjusting(bool flag) { adjustable_ = flag; }
    bool showCropArea() const { return shown_; }
    void setShowCropArea(bool flag) { shown_ = flag; }

    // The line width for an overlay whose unit covers `viewUnitsPerUnit`
    // points on screen: 1.5 points, never thinner than 2 units.
    static double lineWidth(double viewUnitsPerUnit);

    // What the tile with frame `tile` draws, in an overlay of `bounds` (the
    // image extent).
    CropOverlayPlan plan(const Rect &tile, const Rect &bounds, double viewUnitsPerUnit) const;

private:
    Rect cropArea_ = Rect(-1, -1, -1, -1);
    bool adjustable_ = false, shown_ = true;
};

} // namespace orvanta
