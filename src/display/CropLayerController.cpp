/*
 * Works out what one tile of the crop overlay paints. plan flips the crop into the overlay's y-up
 * space and rounds it to whole pixels, giving a shade with the crop cleared. While adjusting, it
 * adds a frame, thirds lines and corner marks whose stroke comes from lineWidth.
 */
#include "CropLayerController.h"

#include <algorithm>
#include <cmath>

namespace orvanta {

double CropLayerController::lineWidth(double viewUnitsPerUnit) {
    const float per = static_cast<float>(viewUnitsPerUnit);
    // Zero, negative or NaN scales fall back to 2; otherwise 0.5 points per unit gives 3 units,
    // and 2 points per unit gives 0.75, raised to 2.
    if (!(per > 0)) return 2;
    return std::max(1.5f / per, 2.0f);
}

CropOverlayPlan CropLayerController::plan(const Rect &tile, const Rect &bounds,
                                          double viewUnitsPerUnit) const {
    CropOverlayPlan p;
    const float H = static_cast<float>(bounds.height());
    const auto down = [](double v) { return std::floor(static_cast<float>(v)); };
    const float cx = down(cropArea_.origin.x), cy = down(cropArea_.origin.y);
    const float cw = down(cropArea_.size.width), ch = down(cropArea_.size.height);
    const auto nearest = [](float v) { return static_cast<double>(std::floor(v + 0.5f)); };
    // With bounds 1000 high, a crop at y 100 and 200 high starts at overlay y 700.
    const Rect crop(nearest(cx), nearest(H - cy - ch), nearest(cw), nearest(ch));
    // This also catches the (−1, −1, −1, −1) no-crop value.
    if (crop.size.width <= 1 || crop.size.height <= 1) return p;
    p.draws = true;
    p.shade = tile;
    p.punch = crop;
    if (!adjustable_) return p;
    p.adjusting = true;
    const float w = static_cast<float>(lineWidth(viewUnitsPerUnit));
    p.lineWidth = w;
    const Rect inside(w, w, static_cast<float>(bounds.width()) - 2 * w - 1, H - 2 * w - 1);
    Rect r = crop.intersection(inside);
    if (r.isNull()) return p;
    r = r.insetBy(-w / 2.0f, -w / 2.0f);
    p.frame = r;
    const double l = r.minX(), b = r.minY(), rw = r.width(), rh = r.height();
    for (double f : {0.33, 0.67}) {
        p.thirds.push_back({l + f * rw, b, 0, rh});
        p.thirds.push_back({l, b + f * rh, rw, 0});
    }
    const Rect g = r.insetBy(-w, -w);
    // Corner arms are 15 % of the shorter side of the frame grown by a further w, e.g. 45 for 400
    // × 300; the signs of dx and dy point each arm inward.
    const double c = 0.15 * std::min(g.width(), g.height());
    p.corners = {{g.minX(), g.minY(), c, c},
                 {g.maxX(), g.minY(), -c, c},
                 {g.minX(), g.maxY(), c, -c},
                 {g.maxX(), g.maxY(), -c, -c}};
    return p;
}

} // namespace orvanta
