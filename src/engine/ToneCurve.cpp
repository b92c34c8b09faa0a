/*
 * Holds a point curve as its points sorted by x plus a slope at each point, and evaluates it piece
 * by piece as a cubic Hermite. parse splits settings text into x,y pairs and hands them to
 * through, which checks and sorts them and then calls makeSlopes. Every curve, the default
 * identity included, has its slopes before it is evaluated, and text writes the points back in the
 * form parse reads.
 */
#include "ToneCurve.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace orvanta {

ToneCurve::ToneCurve() : points_{{0, 0}, {1, 1}} {
    makeSlopes();
}

std::optional<ToneCurve> ToneCurve::through(std::vector<Point> points, std::string *why) {
    auto fail = [why](const char *reason) -> std::optional<ToneCurve> {
        if (why) *why = reason;
        return std::nullopt;
    };
    if (points.size() < 2) return fail("a curve needs at least two points");
    // Bad values are rejected before sorting, because a NaN x would break the ordering the sort
    // relies on.
    for (const Point &p : points)
        if (!std::isfinite(p.x) || !std::isfinite(p.y) || p.x < 0 || p.x > 1 || p.y < 0 || p.y > 1)
            return fail("a curve's points lie within 0…1");
    std::sort(points.begin(), points.end(), [](const Point &a, const Point &b) { return a.x < b.x; });
    // After sorting, equal x values sit side by side, so one pass over neighbours finds them. A
    // gap under 1e-6 counts as equal, because makeSlopes divides by each gap.
    for (std::size_t i = 1; i < points.size(); ++i)
        if (points[i].x - points[i - 1].x < 1e-6) return fail("two points of a curve have the same x");
    ToneCurve c;
    c.points_ = std::move(points);
    c.makeSlopes();
    return c;
}

std::optional<ToneCurve> ToneCurve::parse(std::string_view text, std::string *why) {
    std::vector<Point> points;
    std::string s(text);
    if (s.find_first_not_of(" \t") == std::string::npos) return ToneCurve();
    std::size_t at = 0;
    // The loop runs once past the last ';', so a trailing ';' yields an empty pair, and that pair
    // fails. For example "0,0;1,1;" is refused, while "0,0;1,1" stops once end reaches the text's
    // end and at passes it.
    while (at <= s.size()) {
        std::size_t end = s.find(';', at);
        if (end == std::string::npos) end = s.size();
        const std::string pair = s.substr(at, end - at);
        const char *p = pair.c_str();
        char *stop = nullptr;
        // strtod skips leading whitespace. After x, only spaces (not tabs) may come before the
        // comma, and after y only spaces may follow before the end.
        const double x = std::strtod(p, &stop);
        bool good = stop != p;
        double y = 0;
        if (good) {
            while (*stop == ' ')
                ++stop;
            good = *stop == ',';
            if (good) {
                const char *q = stop + 1;
                y = std::strtod(q, &stop);
                good = stop != q;
                while (good && *stop == ' ')
                    ++stop;
                good = good && *stop == '\0';
            }
        }
        if (!good) {
            if (why) *why = "a curve is written x1,y1;x2,y2;… (\"" + pair + "\" is not a point)";
            return std::nullopt;
        }
        points.push_back({x, y});
        at = end + 1;
    }
    return through(std::move(points), why);
}

std::string ToneCurve::text() const {
    std::string out;
    auto number = [](double v) {
        char buf[32];
        std::snprintf(buf, sizeof buf, "%.4f", v);
        std::string s = buf;
        s.erase(s.find_last_not_of('0') + 1); // "0.5000" → "0.5", "1.0000" → "1."
        if (s.back() == '.') s.pop_back();
        return s;
    };
    for (const Point &p : points_) {
        if (!out.empty()) out += ';';
        out += number(p.x) + ',' + number(p.y);
    }
    return out;
}

bool ToneCurve::isIdentity() const {
    if (points_.front().x > 0 || points_.back().x < 1) return false;
    return std::all_of(points_.begin(), points_.end(), [](const Point &p) { return p.x == p.y; });
}

void ToneCurve::makeSlopes() {
    // Fritsch–Carlson: secant slopes, their mean at inner points, zero where
    // the data turns, then limited so that each piece stays monotone.
    const std::size_t n = points_.size();
    // n is at least two here, because through and the constructor ensure it, so secant[0] and
    // secant[n − 2] exist.
    std::vector<double> secant(n - 1);
    for (std::size_t i = 0; i + 1 < n; ++i)
        secant[i] = (points_[i + 1].y - points_[i].y) / (points_[i + 1].x - points_[i].x);
    slopes_.assign(n, 0);
    slopes_[0] = secant[0];
    slopes_[n - 1] = secant[n - 2];
    for (std::size_t i = 1; i + 1 < n; ++i)
        slopes_[i] = secant[i - 1] * secant[i] <= 0 ? 0 : (secant[i - 1] + secant[i]) / 2;
    for (std::size_t i = 0; i + 1 < n; ++i) {
        if (secant[i] == 0) {
            slopes_[i] = slopes_[i + 1] = 0;
            continue;
        }
        // Example: (0,0),(0.5,0.9),(1,1) gives secants 1.8 and 0.2 and slopes 1.8, 1 and 0.2. On
        // the second piece a = 5, b = 1 and h = 26 > 9, so both slopes are scaled by 3/√26 ≈ 0.59,
        // to 0.59 and 0.12. Scaling only shrinks a slope, so a piece already checked stays within
        // the limit when the next piece cuts its right slope.
        const double a = slopes_[i] / secant[i], b = slopes_[i + 1] / secant[i];
        const double h = a * a + b * b;
        if (h > 9) {
            const double t = 3 / std::sqrt(h);
            slopes_[i] = t * a * secant[i];
            slopes_[i + 1] = t * b * secant[i];
        }
    }
}

double ToneCurve::operator()(double x) const {
    // Outside the first and last x the curve is flat. Inside, upper_bound finds the first point to
    // the right of x, so i names the piece that holds x and never runs past the end.
    if (x <= points_.front().x) return points_.front().y;
    if (x >= points_.back().x) return points_.back().y;
    const auto upper =
        std::upper_bound(points_.begin(), points_.end(), x, [](double v, const Point &p) { return v < p.x; });
    const std::size_t i = static_cast<std::size_t>(upper - points_.begin()) - 1;
    const Point &p0 = points_[i], &p1 = points_[i + 1];
    const double h = p1.x - p0.x, t = (x - p0.x) / h;
    const double t2 = t * t, t3 = t2 * t;
    const double y = (2 * t3 - 3 * t2 + 1) * p0.y + (t3 - 2 * t2 + t) * h * slopes_[i] +
                     (-2 * t3 + 3 * t2) * p1.y + (t3 - t2) * h * slopes_[i + 1];
    // Each piece stays between its two end values, so the clamp only absorbs rounding.
    return std::clamp(y, 0.0, 1.0);
}

} // namespace orvanta
