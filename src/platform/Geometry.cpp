/*
 * Rectangle arithmetic that first puts negative sizes right and treats the null and infinite
 * rectangles as special cases before any coordinate math, plus crop geometry for a turned picture
 * and a 3 × 3 projective map. Most Rect methods go through standardized(), so a rectangle of width
 * −4 behaves as one of width 4 whose origin sits 4 further left. The two largestInnerRect
 * overloads size a crop of fixed aspect: the one for a turned picture in closed form, the one for
 * a quadrilateral by a doubling search and then bisection on the height.
 */
#include "Geometry.h"

#include <algorithm>
#include <cstdio>

namespace orvanta {

// Compares fields exactly with infinite(), so a rectangle that is only nearly as large, or that
// was reached by arithmetic, does not count as infinite.
bool Rect::isInfinite() const {
    Rect inf = infinite();
    return origin == inf.origin && size == inf.size;
}

// A negative extent is flipped by moving the origin to the other edge: (10, 0, −4, 2) becomes (6,
// 0, 4, 2); null comes back in its canonical form.
Rect Rect::standardized() const {
    if (isNull()) return null();
    Rect r = *this;
    if (r.size.width < 0) {
        r.origin.x += r.size.width;
        r.size.width = -r.size.width;
    }
    if (r.size.height < 0) {
        r.origin.y += r.size.height;
        r.size.height = -r.size.height;
    }
    return r;
}

// These read the standardized rectangle so that they hold for negative sizes too; for null, whose
// origin is +infinity, minX and maxX are infinity.
double Rect::minX() const {
    return standardized().origin.x;
}
double Rect::minY() const {
    return standardized().origin.y;
}
double Rect::maxX() const {
    Rect r = standardized();
    return r.origin.x + r.size.width;
}
double Rect::maxY() const {
    Rect r = standardized();
    return r.origin.y + r.size.height;
}

// Null is checked before infinite, so null ∩ infinite is null. Example: (0,0,4,4) ∩ (2,2,4,4)
// gives x0 = 2, y0 = 2, x1 = 4, y1 = 4, so (2,2,2,2); (0,0,2,2) ∩ (2,0,2,2) has x1 == x0, which is
// not below it, so the result has width 0 and is not null.
Rect Rect::intersection(const Rect &other) const {
    if (isNull() || other.isNull()) return null();
    if (isInfinite()) return other.standardized();
    if (other.isInfinite()) return standardized();
    Rect a = standardized(), b = other.standardized();
    double x0 = std::max(a.origin.x, b.origin.x);
    double y0 = std::max(a.origin.y, b.origin.y);
    double x1 = std::min(a.origin.x + a.size.width, b.origin.x + b.size.width);
    double y1 = std::min(a.origin.y + a.size.height, b.origin.y + b.size.height);
    if (x1 < x0 || y1 < y0) return null();
    return Rect(x0, y0, x1 - x0, y1 - y0);
}

// Example: (0,0,1,1) ∪ (3,3,1,1) takes min origin (0,0) and max far corner (4,4), giving
// (0,0,4,4).
Rect Rect::unionWith(const Rect &other) const {
    if (isNull()) return other.standardized();
    if (other.isNull()) return standardized();
    if (isInfinite() || other.isInfinite()) return infinite();
    Rect a = standardized(), b = other.standardized();
    double x0 = std::min(a.origin.x, b.origin.x);
    double y0 = std::min(a.origin.y, b.origin.y);
    double x1 = std::max(a.origin.x + a.size.width, b.origin.x + b.size.width);
    double y1 = std::max(a.origin.y + a.size.height, b.origin.y + b.size.height);
    return Rect(x0, y0, x1 - x0, y1 - y0);
}

// Example: (0.5, 1.2, 2, 1) floors its origin to (0, 1) and ceils its far corner (2.5, 2.2) to (3,
// 3), giving (0, 1, 3, 2).
Rect Rect::integral() const {
    if (isNull() || isInfinite()) return *this;
    Rect r = standardized();
    double x0 = std::floor(r.origin.x), y0 = std::floor(r.origin.y);
    double x1 = std::ceil(r.origin.x + r.size.width), y1 = std::ceil(r.origin.y + r.size.height);
    return Rect(x0, y0, x1 - x0, y1 - y0);
}

// The result is standardized, so moving (10,0,−4,2) by (1,0) gives (7,0,4,2) and not a rectangle
// with width −4.
Rect Rect::offsetBy(double dx, double dy) const {
    if (isNull() || isInfinite()) return *this;
    Rect r = standardized();
    r.origin.x += dx;
    r.origin.y += dy;
    return r;
}

// Each side moves in by dx, so the width shrinks by 2·dx; a negative dx grows it. Below zero gives
// null, while exactly zero stays an empty rectangle of zero width.
Rect Rect::insetBy(double dx, double dy) const {
    if (isNull() || isInfinite()) return *this;
    Rect r = standardized();
    r.origin.x += dx;
    r.origin.y += dy;
    r.size.width -= 2 * dx;
    r.size.height -= 2 * dy;
    if (r.size.width < 0 || r.size.height < 0) return null();
    return r;
}

// Goes through isEmpty, so rectangles that only touch, whose intersection has zero width, do not
// intersect.
bool Rect::intersects(const Rect &other) const {
    return !intersection(other).isEmpty();
}

bool Rect::contains(Point p) const {
    if (isEmpty()) return false;
    Rect r = standardized();
    return p.x >= r.origin.x && p.x < r.origin.x + r.size.width && p.y >= r.origin.y &&
           p.y < r.origin.y + r.size.height;
}

// If adding other does not grow this rectangle, other lies inside it; this works for negative
// sizes because unionWith and equals both compare standardized forms.
bool Rect::contains(const Rect &other) const {
    if (isNull()) return false;
    return unionWith(other).equals(*this);
}

// Standardized comparison makes (10,0,−4,2) equal (6,0,4,2).
bool Rect::equals(const Rect &other) const {
    if (isNull() || other.isNull()) return isNull() && other.isNull();
    Rect a = standardized(), b = other.standardized();
    return a.origin == b.origin && a.size == b.size;
}

// Prints the fields as stored, so a negative size shows as negative.
std::string Rect::description() const {
    if (isNull()) return "{null}";
    if (isInfinite()) return "{infinite}";
    char buf[160];
    std::snprintf(buf, sizeof buf, "{{%g, %g}, {%g, %g}}", origin.x, origin.y, size.width, size.height);
    return buf;
}

// Each side of the picture projects onto each axis by |cos| and |sin|. Example: 4 × 2 turned by
// 90° has c = 0, s = 1, giving a 2 × 4 box.
Size rotatedBounds(Size picture, double angle) {
    const double c = std::fabs(std::cos(angle)), s = std::fabs(std::sin(angle));
    return {picture.width * c + picture.height * s, picture.width * s + picture.height * c};
}

Rect largestInnerRect(Size picture, double angle, double aspect) {
    if (!(picture.width > 0 && picture.height > 0 && aspect > 0)) return Rect::null();
    // A centred w × h fits when its corners, turned back, lie in the picture:
    // w·|cos| + h·|sin| ≤ W and w·|sin| + h·|cos| ≤ H, with h = w / aspect.
    const double c = std::fabs(std::cos(angle)), s = std::fabs(std::sin(angle));
    // Each of the two fit conditions is solved for w and the smaller wins. Example: picture 4 × 2,
    // angle 0, aspect 1 gives min(4/1, 2/1) = 2, h = 2, and a box of 4 × 2, so the result is (1,
    // 0, 2, 2).
    const double w = std::min(picture.width / (c + s / aspect), picture.height / (s + c / aspect));
    const double h = w / aspect;
    const Size box = rotatedBounds(picture, angle);
    return Rect((box.width - w) / 2, (box.height - h) / 2, w, h);
}

Point Projective::apply(Point p) const {
    // The third row gives the homogeneous weight; for an affine map (m[6] = m[7] = 0, m[8] = 1) it
    // is 1 and nothing is divided.
    const double w = m[6] * p.x + m[7] * p.y + m[8];
    return Point{(m[0] * p.x + m[1] * p.y + m[2]) / w, (m[3] * p.x + m[4] * p.y + m[5]) / w};
}

std::optional<Projective> Projective::inverse() const {
    const auto &a = m;
    // Determinant by cofactor expansion along the first row; the inverse is the adjugate divided
    // by it, and a non-finite or near-zero determinant gives no inverse.
    const double det = a[0] * (a[4] * a[8] - a[5] * a[7]) - a[1] * (a[3] * a[8] - a[5] * a[6]) +
                       a[2] * (a[3] * a[7] - a[4] * a[6]);
    if (!std::isfinite(det) || std::fabs(det) < 1e-12) return std::nullopt;
    Projective r;
    r.m = {(a[4] * a[8] - a[5] * a[7]) / det, (a[2] * a[7] - a[1] * a[8]) / det,
           (a[1] * a[5] - a[2] * a[4]) / det, (a[5] * a[6] - a[3] * a[8]) / det,
           (a[0] * a[8] - a[2] * a[6]) / det, (a[2] * a[3] - a[0] * a[5]) / det,
           (a[3] * a[7] - a[4] * a[6]) / det, (a[1] * a[6] - a[0] * a[7]) / det,
           (a[0] * a[4] - a[1] * a[3]) / det};
    return r;
}

// Plain matrix product this · first, row by row, so applying the result to (x, y, 1) applies first
// and then this.
Projective Projective::after(const Projective &first) const {
    Projective r;
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) {
            double v = 0;
            for (int k = 0; k < 3; ++k)
                v += m[3 * i + k] * first.m[3 * k + j];
            r.m[3 * i + j] = v;
        }
    return r;
}

Rect largestInnerRect(const std::array<Point, 4> &quad, Point centre, double aspect) {
    // Inside a convex quadrilateral: on the same side of all four edges.
    auto inside = [&](Point p) {
        // Only a consistent side is required, so corners listed either way round work; a cross
        // product within 1e-9 of zero means on the edge and counts as inside.
        int sign = 0;
        for (int i = 0; i < 4; ++i) {
            const Point a = quad[i], b = quad[(i + 1) % 4];
            const double cross = (b.x - a.x) * (p.y - a.y) - (b.y - a.y) * (p.x - a.x);
            const int s = cross > 1e-9 ? 1 : cross < -1e-9 ? -1 : 0;
            if (s != 0 && sign != 0 && s != sign) return false;
            if (s != 0) sign = s;
        }
        return true;
    };
    // A non-positive or NaN aspect also fails the test here.
    if (!(aspect > 0) || !inside(centre)) return Rect::null();
    auto fits = [&](double h) {
        const double w = h * aspect;
        return inside({centre.x - w / 2, centre.y - h / 2}) && inside({centre.x + w / 2, centre.y - h / 2}) &&
               inside({centre.x + w / 2, centre.y + h / 2}) && inside({centre.x - w / 2, centre.y + h / 2});
    };
    // Doubling keeps lo a height that fits and hi one that does not, capped at 1e9; then 60
    // halvings narrow the gap. Example: if heights up to 3 fit, 1 and 2 fit and 4 does not, so lo
    // = 2, hi = 4, and bisection closes on 3.
    double lo = 0, hi = 1;
    while (fits(hi) && hi < 1e9)
        lo = hi, hi *= 2;
    for (int i = 0; i < 60; ++i) {
        const double mid = (lo + hi) / 2;
        (fits(mid) ? lo : hi) = mid;
    }
    // lo always fits, since it starts at 0, so the rectangle lies inside the quadrilateral, and
    // may have height 0.
    const double h = lo, w = h * aspect;
    return Rect(centre.x - w / 2, centre.y - h / 2, w, h);
}

} // namespace orvanta
