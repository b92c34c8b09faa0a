#pragma once
// A point curve as photographers draw it: points (x, y) in 0…1, joined by a
// monotone cubic (Fritsch–Carlson), so that a curve through rising points
// never falls between them and never overshoots a point; flat before the
// first point and after the last. Stored as text, "x1,y1;x2,y2;…" — the
// settings value, the presets' and the catalog's, and what `--set` takes.
// The empty text is the identity.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvanta {

class ToneCurve {
public:
    struct Point {
        double x, y;
        friend bool operator==(const Point &, const Point &) = default;
    };

    ToneCurve(); // the identity: (0, 0) and (1, 1)

    // A curve through points (any order; x and y within 0…1, no two with
    // the same x, at least two); none, with the reason in *why, otherwise.
    static std::optional<ToneCurve> through(std::vector<Point> points, std::string *why = nullptr);
    // The curve of a settings value; "" is the identity.
    static std::optional<ToneCurve> parse(std::string_view text, std::string *why = nullptr);

    // The settings value: each number with at most four decimals.
    std::string text() const;
    const std::vector<Point> &points() const { return points_; }
    // Whether the curve is y = x everywhere (its points all on the diagonal,
    // from 0 to 1).
    bool isIdentity() const;

    double operator()(double x) const;

private:
    std::vector<Point> points_;
    std::vector<double> slopes_; // at each point
    void makeSlopes();
};

} // namespace orvanta
